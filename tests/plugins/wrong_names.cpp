// Exports whose names differ from the real ones only in letter case or
// spelling; the host must find neither.

#include <orvel/plugin.h>

static const ov_char16 kPage[] = {'x', 0};

OV_EXPORT const ov_char16* gethtml(const char*, const char*, const void*) { return kPage; }

OV_EXPORT void ovGetResponse(OvConnection, OvString, OvString* replyText) {
  *replyText = ovStringAlloc(kPage, 1);
}
