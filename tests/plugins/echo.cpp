// Replies with the request it received. It stores a first reply and replaces
// it, as the contract allows, to show that only the last one reaches the host.

#include <orvel/plugin.h>

OV_EXPORT void ovGetReponse(OvConnection, OvString requestJson, OvString* replyText) {
  static const ov_char16 kDraft[] = {'d', 'r', 'a', 'f', 't'};
  *replyText = ovStringAlloc(kDraft, 5);
  ovStringFree(*replyText);
  *replyText = ovStringAlloc(requestJson, ovStringLength(requestJson));
}
