/*
 * The binary contract between the server and the plug-ins of an app.
 *
 * An app is made of shared libraries in the app folder:
 *   <app>.qrl  the page plug-in; exports GetHtml, which renders the app's
 *              HTML page. The server calls it for every app each time it
 *              builds its app catalogue and writes the result to <app>.html.
 *   <app>.dll  the request plug-in; exports ovGetReponse (spelled so), which
 *              answers one JSON request of the app's pages.
 * Export names are looked up exactly as written, letter case included.
 * Define them with OV_EXPORT so that they are visible and unmangled:
 *
 *   OV_EXPORT const ov_char16 *GetHtml(const char *appFolder,
 *                                      const char *appName,
 *                                      const void *reserved) { ... }
 *
 * Load per call: the server loads a plug-in for exactly one call and unloads
 * it straight after. Its constructors and destructors (static objects,
 * __attribute__((constructor))) run around every call, and nothing it keeps
 * in memory survives from one call to the next. Keep state in files or in the
 * database. A plug-in file replaced on disk (write a new file and rename it
 * over the old one) takes effect at its next call without a restart.
 *
 * Calls come one at a time on the server's only thread; while a plug-in runs
 * the server handles no other request, so return promptly.
 *
 * A C++ exception that leaves an export counts as an error of the plug-in:
 * from GetHtml it stops the catalogue build and is reported to the user; from
 * ovGetReponse it is dropped and the reply is whatever was stored by then.
 *
 * This header is plain C and may be included from C and C++.
 */
#ifndef ORVEL_PLUGIN_H
#define ORVEL_PLUGIN_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
#define OV_EXPORT extern "C" __attribute__((visibility("default")))
#define OV_CAST(type, value) static_cast<type>(value)
extern "C" {
#else
#define OV_EXPORT __attribute__((visibility("default")))
#define OV_CAST(type, value) ((type)(value))
#endif

/* One UTF-16 code unit, in the machine's byte order. */
typedef uint16_t ov_char16;

/*
 * A counted UTF-16 string: a pointer to its first code unit. The 32-bit
 * length in bytes (twice the number of units) stands in the four bytes
 * before that unit, and a zero unit follows the text. A null pointer is the
 * empty string. Create one only with ovStringAlloc and release it only with
 * ovStringFree; host and plug-ins share the C library's heap, so a string
 * allocated on one side may be freed on the other.
 */
typedef ov_char16 *OvString;

/*
 * The server's shared database connection: an ODBC connection handle
 * (SQLHDBC). The server owns it; never free or disconnect it. It is always a
 * valid handle, connected whenever the server could open its database.
 */
typedef void *OvConnection;

/*
 * Page plug-in export.
 * appFolder: the app folder, an absolute path ending with "/", UTF-8.
 * appName:   the plug-in's file name less its extension, UTF-8; null when
 *            empty (the file ".qrl").
 * reserved:  points to four zero bytes.
 * The three arguments belong to the server and are valid only during the
 * call. Returns the complete page as zero-terminated UTF-16, or null for an
 * empty page. The result belongs to the plug-in and must stay valid until the
 * call returns (a static buffer serves); the server copies it at once,
 * before unloading the library, and never frees it.
 */
OV_EXPORT const ov_char16 *GetHtml(const char *appFolder, const char *appName,
                                   const void *reserved);

/*
 * Request plug-in export.
 * connection:  the shared database connection (see OvConnection).
 * requestJson: the JSON request as one JSON object. It belongs to the
 *              server, which frees it after the call; do not free it.
 * replyText:   the server's string variable, null when the call begins.
 *              Store the reply there as an OvString made by ovStringAlloc;
 *              to replace a reply stored earlier in the same call, free the
 *              earlier one first. After the call the server owns and frees
 *              whatever *replyText holds. Storing nothing gives an empty
 *              reply. Never change the length in a string's prefix: the
 *              server checks it against the size of the string's block and
 *              drops, as empty, a reply that claims more bytes than its
 *              block holds or an odd number of bytes, and reports it.
 */
OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson,
                            OvString *replyText);

/* The exports' types, for hosts that look them up by name. */
typedef const ov_char16 *(*OvGetHtmlFunction)(const char *appFolder, const char *appName,
                                              const void *reserved);
typedef void (*OvGetReponseFunction)(OvConnection connection, OvString requestJson,
                                     OvString *replyText);

/* The bytes in front of an OvString's text: its length in bytes. */
#define OV_STRING_PREFIX_BYTES 4u

/*
 * Allocates an OvString holding `units` code units copied from `text`, or
 * zero units when `text` is null, followed by a zero unit. Returns null when
 * memory runs out or the length does not fit the 32-bit byte count.
 */
static inline OvString ovStringAlloc(const ov_char16 *text, uint32_t units) {
  uint32_t bytes;
  unsigned char *block;
  if (units > (UINT32_MAX - OV_STRING_PREFIX_BYTES - sizeof(ov_char16)) / sizeof(ov_char16)) {
    return NULL;
  }
  bytes = OV_CAST(uint32_t, units * sizeof(ov_char16));
  block = OV_CAST(unsigned char *, malloc(OV_STRING_PREFIX_BYTES + bytes + sizeof(ov_char16)));
  if (block == NULL) return NULL;
  memcpy(block, &bytes, OV_STRING_PREFIX_BYTES);
  if (text != NULL) {
    memcpy(block + OV_STRING_PREFIX_BYTES, text, bytes);
  } else {
    memset(block + OV_STRING_PREFIX_BYTES, 0, bytes);
  }
  memset(block + OV_STRING_PREFIX_BYTES + bytes, 0, sizeof(ov_char16));
  return OV_CAST(OvString, OV_CAST(void *, block + OV_STRING_PREFIX_BYTES));
}

/* Frees a string made by ovStringAlloc; null is accepted and ignored. */
static inline void ovStringFree(OvString text) {
  if (text != NULL) {
    free(OV_CAST(unsigned char *, OV_CAST(void *, text)) - OV_STRING_PREFIX_BYTES);
  }
}

/* The number of code units of the string (0 for null), from its prefix. */
static inline uint32_t ovStringLength(OvString text) {
  uint32_t bytes;
  if (text == NULL) return 0;
  memcpy(&bytes, OV_CAST(unsigned char *, OV_CAST(void *, text)) - OV_STRING_PREFIX_BYTES,
         OV_STRING_PREFIX_BYTES);
  return OV_CAST(uint32_t, bytes / sizeof(ov_char16));
}

#ifdef __cplusplus
}
#endif

#undef OV_CAST

#endif /* ORVEL_PLUGIN_H */
