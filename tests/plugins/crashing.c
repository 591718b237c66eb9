/*
 * Both exports write through a null pointer, as a faulty plug-in might. The
 * pointer is read from a volatile object, so that the compiler cannot see it
 * is null and put a trap of its own in place of the write, and the sanitizers
 * leave the write alone, so that a sanitizer build crashes the same way.
 */

#include <orvel/plugin.h>
#include <stddef.h>

static int *volatile nowhere = NULL;

__attribute__((no_sanitize("address", "undefined"))) static void WriteThroughNull(void) { *nowhere = 1; }

OV_EXPORT const ov_char16 *GetHtml(const char *appFolder, const char *appName, const void *reserved) {
  (void)appFolder;
  (void)appName;
  (void)reserved;
  WriteThroughNull();
  return NULL;
}

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString *replyText) {
  (void)connection;
  (void)requestJson;
  (void)replyText;
  WriteThroughNull();
}
