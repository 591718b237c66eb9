// Fills a content-type table from an arbitrary system table (mime.types
// layout) and looks up a few extensions, among them the input's own words.
// Every lookup must give a content type, which always holds a "/".

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>

#include "fuzz/scratch_file.h"
#include "server/mime_types_list.h"

namespace {

constexpr std::string_view kExtensions[] = {".html", ".HTM", ".txt", ".", "", ".unknown-ext"};
constexpr std::string_view kBlanks = " \t\r\n";

// The system table's file, named once per process and removed after each
// input, since libFuzzer may end the process without running exit handlers.
const std::string& TablePath() {
  static const std::string path = orvel::fuzz::MakeScratchName("/tmp/orvel-mime-fuzz-XXXXXX");
  return path;
}

// The word starting at or after `from`, and where the text after it begins.
std::string_view NextWord(std::string_view text, size_t& from) {
  size_t start = text.find_first_not_of(kBlanks, from);
  if (start == std::string_view::npos) {
    from = text.size();
    return {};
  }
  size_t end = text.find_first_of(kBlanks, start);
  if (end == std::string_view::npos) end = text.size();
  from = end;
  return text.substr(start, end - start);
}

void Expect(const std::string& type) {
  if (type.find('/') == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  orvel::fuzz::WriteScratchFile(TablePath(), input);

  orvel::server::MimeTypeTable list;
  list.SetOSTypesFile(TablePath());
  list.SetMimeTypeSrc(orvel::server::MimeTypeSource::kSystemTable);
  for (std::string_view ext : kExtensions) Expect(list.ContentTypeOfExt(ext));

  size_t from = 0;
  const std::string first(NextWord(input, from));
  const std::string second(NextWord(input, from));
  Expect(list.ContentTypeOfExt(first));
  Expect(list.ContentTypeOfExt("." + second));
  Expect(list.ContentTypeOfFile(input));
  ::unlink(TablePath().c_str());
  return 0;
}
