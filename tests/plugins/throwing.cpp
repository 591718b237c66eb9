// Both exports fail with a C++ exception; the request export stores a reply
// first.

#include <orvel/plugin.h>

#include <stdexcept>

OV_EXPORT const ov_char16* GetHtml(const char*, const char*, const void*) {
  throw std::runtime_error("page plug-in failed");
}

OV_EXPORT void ovGetReponse(OvConnection, OvString, OvString* replyText) {
  static const ov_char16 kPartial[] = {'p', 'a', 'r', 't', 'i', 'a', 'l'};
  *replyText = ovStringAlloc(kPartial, 7);
  throw std::logic_error("request plug-in failed");
}
