// A page plug-in whose page depends on its app name, so that one library,
// copied under several names, serves every page-text case of the tests.
// Any other name gets a page describing the arguments it was called with.

#include <orvel/plugin.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<ov_char16> page;

const ov_char16* Page(std::u16string_view text) {
  page.assign(text.begin(), text.end());
  page.push_back(0);
  return page.data();
}

void AppendAscii(std::u16string& out, const char* text) {
  if (text == nullptr) {
    out += u"(null)";
    return;
  }
  for (const char* c = text; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
}

}  // namespace

OV_EXPORT const ov_char16* GetHtml(const char* appFolder, const char* appName, const void* reserved) {
  const std::string_view name = appName != nullptr ? appName : "";
  if (name == "lf") return Page(u"<p>\none\n");
  if (name == "crlf") return Page(u"<p>\r\none\r\n");
  if (name == "lfcr") return Page(u"<p>\n\rone");
  // U+00E9, U+20AC, U+1F600 and an unpaired high surrogate.
  if (name == "nonascii") return Page(u"caf\u00e9 \u20ac \U0001F600 \xD800!");
  if (name == "null") return nullptr;
  if (name == "empty") return Page(u"");

  unsigned char zeros[4] = {1, 1, 1, 1};
  std::memcpy(zeros, reserved, sizeof zeros);
  const bool reserved_empty = zeros[0] == 0 && zeros[1] == 0 && zeros[2] == 0 && zeros[3] == 0;
  std::u16string text = u"folder=";
  AppendAscii(text, appFolder);
  text += u";name=";
  AppendAscii(text, appName);
  text += reserved_empty ? u";reserved=empty" : u";reserved=set";
  return Page(text);
}
