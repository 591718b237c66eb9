/*
 * A plug-in that fails on request, in every way a plug-in can take its
 * process down or hold it: the request plug-in takes the value of "do" in
 * the request text as the word (only that value: the rest of the request
 * holds the app folder's path, whose random letters could spell a word),
 * the page plug-in takes its app name as the word.
 *   segv   writes through a null pointer
 *   bus    raises SIGBUS (as reading a file cut short under a mapping does)
 *   abort  calls abort()
 *   exit   stores the reply "last words", then calls exit(3)
 *   loop   never returns
 *   nap    sleeps 200 ms, then answers "rested"
 * Any other request is echoed; any other page is "<p>page of NAME</p>".
 * The pointer is read from a volatile object, so that the compiler cannot
 * see it is null, and the sanitizers leave the write alone.
 */

#include <orvel/plugin.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int *volatile nowhere = NULL;
static volatile int forever = 1;

__attribute__((no_sanitize("address", "undefined"))) static void WriteThroughNull(void) { *nowhere = 1; }

static void Reply(OvString *reply, const char *text) {
  ovStringFree(*reply);
  *reply = ovStringFromUtf8(text, (uint32_t)strlen(text));
}

/* Carries out `word`; returns 0 when it is none of the failing ones. */
static int Fail(const char *word, OvString *reply) {
  if (strstr(word, "segv") != NULL) WriteThroughNull();
  if (strstr(word, "bus") != NULL) raise(SIGBUS);
  if (strstr(word, "abort") != NULL) abort();
  if (strstr(word, "exit") != NULL) {
    if (reply != NULL) Reply(reply, "last words");
    exit(3);
  }
  if (strstr(word, "loop") != NULL) {
    while (forever) {
    }
  }
  if (strstr(word, "nap") != NULL) {
    const struct timespec nap = {0, 200 * 1000 * 1000};
    nanosleep(&nap, NULL);
    if (reply != NULL) Reply(reply, "rested");
    return 1;
  }
  return 0;
}

static ov_char16 page[256];

OV_EXPORT const ov_char16 *GetHtml(const char *appFolder, const char *appName, const void *reserved) {
  (void)appFolder;
  (void)reserved;
  const char *name = appName != NULL ? appName : "";
  if (Fail(name, NULL)) return NULL;
  char text[200] = "<p>page of ";
  strncat(text, name, 100);
  strcat(text, "</p>");
  size_t i = 0;
  for (; text[i] != '\0'; ++i) page[i] = (ov_char16)(unsigned char)text[i];
  page[i] = 0;
  return page;
}

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString *replyText) {
  (void)connection;
  char request[512];
  uint32_t units = ovStringLength(requestJson);
  if (units >= sizeof request) units = sizeof request - 1;
  for (uint32_t i = 0; i < units; ++i) request[i] = (char)(requestJson[i] < 128 ? requestJson[i] : '?');
  request[units] = '\0';
  static const char kWordKey[] = "\"do\":\"";
  char *word = strstr(request, kWordKey);
  if (word != NULL) {
    word += sizeof kWordKey - 1;
    char *end = strchr(word, '"');
    if (end != NULL) *end = '\0';
    if (Fail(word, replyText)) return;
  }
  *replyText = ovStringAlloc(requestJson, ovStringLength(requestJson));
}
