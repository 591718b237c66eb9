/*
 * A request plug-in in C that shows when it is loaded: its constructor and
 * destructor append "load" and "unload" lines to the file named by the
 * environment variable ORVEL_TEST_LOAD_LOG, and it replies with the number
 * of calls since it was loaded and the connection handle it got, so a
 * library kept loaded between calls would answer "2".
 */

#include <orvel/plugin.h>
#include <stdio.h>

static unsigned calls;

static void AppendToLog(const char *line) {
  const char *path = getenv("ORVEL_TEST_LOAD_LOG");
  FILE *log;
  if (path == NULL) return;
  log = fopen(path, "a");
  if (log == NULL) return;
  fputs(line, log);
  fclose(log);
}

__attribute__((constructor)) static void Loaded(void) { AppendToLog("load\n"); }
__attribute__((destructor)) static void Unloaded(void) { AppendToLog("unload\n"); }

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString *replyText) {
  char text[64];
  ov_char16 units[64];
  int length;
  int i;
  (void)requestJson;
  ++calls;
  length = snprintf(text, sizeof text, "%u %p", calls, connection);
  if (length < 0) return;
  for (i = 0; i < length; ++i) units[i] = (ov_char16)(unsigned char)text[i];
  *replyText = ovStringAlloc(units, (uint32_t)length);
}
