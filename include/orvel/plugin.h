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
 * Calls come one at a time, in the server's plug-in host process: while a
 * plug-in runs, the server serves files, but every other plug-in call waits,
 * so return promptly. A call that runs past the server's time limit (60 s
 * unless main.ini says otherwise) is stopped by ending the host.
 *
 * A C++ exception that leaves an export counts as an error of the plug-in:
 * from GetHtml it stops the catalogue build and is reported to the user; from
 * ovGetReponse it is dropped and the reply is whatever was stored by then.
 *
 * This header is plain C (C99) and may be included from C and C++. Besides
 * the contract it holds small inline functions for the strings of the
 * contract and for converting their UTF-16 to and from UTF-8.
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

/*
 * One UTF-16 code unit, in the machine's byte order. In C++ it is char16_t,
 * so that u"..." literals and std::u16string_view work with it directly; in
 * C it is uint16_t, which is what a C11 u"..." literal holds on Linux. Both
 * have the same size, alignment and representation, so C and C++ plug-ins
 * and hosts pass these texts to each other unchanged.
 */
#ifdef __cplusplus
typedef char16_t ov_char16;
static_assert(sizeof(char16_t) == sizeof(uint16_t) && alignof(char16_t) == alignof(uint16_t),
              "ov_char16 has the layout of uint16_t in C and C++ alike");
#else
typedef uint16_t ov_char16;
#endif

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
 * The most code units an OvString holds: its length in bytes, together with
 * the prefix and the final zero unit, must fit the 32-bit byte count.
 */
#define OV_STRING_MAX_UNITS ((UINT32_MAX - OV_STRING_PREFIX_BYTES - 2u) / 2u)

/*
 * Allocates an OvString holding `units` code units copied from `text`, or
 * zero units when `text` is null, followed by a zero unit. Returns null when
 * memory runs out or the length does not fit the 32-bit byte count.
 */
static inline OvString ovStringAlloc(const ov_char16 *text, uint32_t units) {
  uint32_t bytes;
  unsigned char *block;
  if (units > OV_STRING_MAX_UNITS) return NULL;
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

/*
 * UTF-8 and UTF-16. Pages and requests are UTF-16, while most code of an app
 * (and ODBC's SQL_C_CHAR) works in UTF-8; these helpers convert between the
 * two by the rules the server itself follows:
 * - Only well-formed UTF-8 is decoded (RFC 3629 section 4: the shortest
 *   form, no surrogates, nothing above U+10FFFF). Every byte that does not
 *   begin a well-formed sequence becomes one U+FFFD of its own, so a
 *   sequence cut short gives one U+FFFD per byte present.
 * - In UTF-16, a high surrogate followed by a low one is one code point;
 *   any other surrogate becomes U+FFFD.
 * A null text with a length of 0 is the empty text.
 */

/* The character that stands for what cannot be converted. */
#define OV_REPLACEMENT_CHARACTER 0xFFFDu

/*
 * Decodes the UTF-8 sequence at the start of `text` (`left` bytes, at least
 * one) into *codePoint and returns its length in bytes; a byte that does not
 * begin a well-formed sequence gives U+FFFD and the length 1. Used by the
 * helpers below.
 */
static inline size_t ovUtf8Decode(const unsigned char *text, size_t left, uint32_t *codePoint) {
  uint32_t lead = text[0];
  uint32_t value = 0;
  uint32_t smallest = 0; /* Below this, the sequence is not the shortest form. */
  size_t length = 0;
  size_t i;
  if (lead < 0x80u) {
    *codePoint = lead;
    return 1;
  }
  if ((lead & 0xE0u) == 0xC0u) {
    length = 2;
    value = lead & 0x1Fu;
    smallest = 0x80u;
  } else if ((lead & 0xF0u) == 0xE0u) {
    length = 3;
    value = lead & 0x0Fu;
    smallest = 0x800u;
  } else if ((lead & 0xF8u) == 0xF0u) {
    length = 4;
    value = lead & 0x07u;
    smallest = 0x10000u;
  }
  *codePoint = OV_REPLACEMENT_CHARACTER;
  if (length == 0 || left < length) return 1;
  for (i = 1; i < length; ++i) {
    uint32_t byte = text[i];
    if ((byte & 0xC0u) != 0x80u) return 1;
    value = (value << 6) | (byte & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFFu || (value >= 0xD800u && value <= 0xDFFFu)) return 1;
  *codePoint = value;
  return length;
}

/*
 * Converts `length` bytes of UTF-8 to UTF-16 and returns the number of code
 * units; it writes them to `out` unless `out` is null, so a first call with a
 * null `out` measures the room needed (at most one unit per byte). No zero
 * unit is added.
 */
static inline size_t ovUtf8ToUtf16(const char *utf8, size_t length, ov_char16 *out) {
  const unsigned char *bytes = OV_CAST(const unsigned char *, OV_CAST(const void *, utf8));
  size_t units = 0;
  size_t pos = 0;
  while (pos < length) {
    uint32_t codePoint;
    pos += ovUtf8Decode(bytes + pos, length - pos, &codePoint);
    if (codePoint < 0x10000u) {
      if (out != NULL) out[units] = OV_CAST(ov_char16, codePoint);
      units += 1;
    } else {
      if (out != NULL) {
        out[units] = OV_CAST(ov_char16, 0xD800u + ((codePoint - 0x10000u) >> 10));
        out[units + 1] = OV_CAST(ov_char16, 0xDC00u + ((codePoint - 0x10000u) & 0x3FFu));
      }
      units += 2;
    }
  }
  return units;
}

/*
 * Converts `units` code units of UTF-16 to UTF-8 and returns the number of
 * bytes; it writes them to `out` unless `out` is null, so a first call with a
 * null `out` measures the room needed (at most three bytes per unit). No zero
 * byte is added.
 */
static inline size_t ovUtf16ToUtf8(const ov_char16 *text, size_t units, char *out) {
  unsigned char *bytes = OV_CAST(unsigned char *, OV_CAST(void *, out));
  size_t length = 0;
  size_t i;
  for (i = 0; i < units; ++i) {
    uint32_t codePoint = text[i];
    if (codePoint >= 0xD800u && codePoint <= 0xDBFFu && i + 1 < units && text[i + 1] >= 0xDC00u &&
        text[i + 1] <= 0xDFFFu) {
      codePoint = 0x10000u + ((codePoint - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (codePoint >= 0xD800u && codePoint <= 0xDFFFu) {
      codePoint = OV_REPLACEMENT_CHARACTER;
    }
    if (codePoint < 0x80u) {
      if (bytes != NULL) bytes[length] = OV_CAST(unsigned char, codePoint);
      length += 1;
    } else if (codePoint < 0x800u) {
      if (bytes != NULL) {
        bytes[length] = OV_CAST(unsigned char, 0xC0u | (codePoint >> 6));
        bytes[length + 1] = OV_CAST(unsigned char, 0x80u | (codePoint & 0x3Fu));
      }
      length += 2;
    } else if (codePoint < 0x10000u) {
      if (bytes != NULL) {
        bytes[length] = OV_CAST(unsigned char, 0xE0u | (codePoint >> 12));
        bytes[length + 1] = OV_CAST(unsigned char, 0x80u | ((codePoint >> 6) & 0x3Fu));
        bytes[length + 2] = OV_CAST(unsigned char, 0x80u | (codePoint & 0x3Fu));
      }
      length += 3;
    } else {
      if (bytes != NULL) {
        bytes[length] = OV_CAST(unsigned char, 0xF0u | (codePoint >> 18));
        bytes[length + 1] = OV_CAST(unsigned char, 0x80u | ((codePoint >> 12) & 0x3Fu));
        bytes[length + 2] = OV_CAST(unsigned char, 0x80u | ((codePoint >> 6) & 0x3Fu));
        bytes[length + 3] = OV_CAST(unsigned char, 0x80u | (codePoint & 0x3Fu));
      }
      length += 4;
    }
  }
  return length;
}

/*
 * An OvString holding `length` bytes of UTF-8 converted to UTF-16 (invalid
 * bytes as U+FFFD). Returns null when memory runs out or the text needs more
 * than OV_STRING_MAX_UNITS units; an empty text gives an empty string, not
 * null, so null always means failure.
 */
static inline OvString ovStringFromUtf8(const char *utf8, size_t length) {
  size_t units;
  OvString text;
  /* A unit takes at most three bytes, so a text this long cannot fit, and it
     is refused before it is read. */
  if (length / 3u > OV_STRING_MAX_UNITS) return NULL;
  units = ovUtf8ToUtf16(utf8, length, NULL);
  if (units > OV_STRING_MAX_UNITS) return NULL;
  text = ovStringAlloc(NULL, OV_CAST(uint32_t, units));
  if (text == NULL) return NULL;
  ovUtf8ToUtf16(utf8, length, text);
  return text;
}

/*
 * The text of an OvString as zero-terminated UTF-8 in a block from malloc,
 * which the caller releases with free(); *length (when `length` is not null)
 * receives its length in bytes without the zero. A null string gives "".
 * Returns null (and a length of 0) when memory runs out.
 */
static inline char *ovStringToUtf8(OvString text, size_t *length) {
  uint32_t units = ovStringLength(text);
  size_t bytes;
  char *out;
  if (length != NULL) *length = 0;
  /* Three bytes per unit and the zero must fit size_t, which only a 32-bit
     size_t could fall short of. */
  if (OV_CAST(uint64_t, units) * 3u >= SIZE_MAX) return NULL;
  bytes = ovUtf16ToUtf8(text, units, NULL);
  out = OV_CAST(char *, malloc(bytes + 1u));
  if (out == NULL) return NULL;
  ovUtf16ToUtf8(text, units, out);
  out[bytes] = '\0';
  if (length != NULL) *length = bytes;
  return out;
}

/*
 * Makes `length` bytes of UTF-8 the reply of a request plug-in: stores them
 * in *reply as an OvString, freeing the reply stored there before. Returns 1;
 * or 0 when memory runs out or the text is too long (see ovStringFromUtf8),
 * leaving *reply as it was.
 *
 *   ovReplyUtf8(replyText, "{\"ok\":true}", 11);
 */
static inline int ovReplyUtf8(OvString *reply, const char *utf8, size_t length) {
  OvString text = ovStringFromUtf8(utf8, length);
  if (text == NULL) return 0;
  ovStringFree(*reply);
  *reply = text;
  return 1;
}

/*
 * The request of ovGetReponse as standard JSON in UTF-8, for any JSON
 * library: as ovStringToUtf8 gives it, with every control character (below
 * U+0020) written as \u00XX. The server's compact form leaves them as they
 * are inside texts (a newline of a message stands as itself), which strict
 * readers refuse; outside texts the form has none. The block comes from
 * malloc (release it with free()); *length (when not null) receives its
 * length. Returns null (and a length of 0) when memory runs out.
 */
static inline char *ovRequestUtf8(OvString requestJson, size_t *length) {
  static const char kHex[] = "0123456789abcdef";
  size_t size = 0;
  size_t controls = 0;
  size_t i;
  size_t out = 0;
  char *escaped;
  char *text = ovStringToUtf8(requestJson, &size);
  if (length != NULL) *length = 0;
  if (text == NULL) return NULL;
  for (i = 0; i < size; ++i) controls += OV_CAST(unsigned char, text[i]) < 0x20u;
  if (controls == 0) {
    if (length != NULL) *length = size;
    return text;
  }
  escaped = controls <= (SIZE_MAX - size - 1u) / 5u ? OV_CAST(char *, malloc(size + 5u * controls + 1u)) : NULL;
  if (escaped != NULL) {
    for (i = 0; i < size; ++i) {
      const unsigned char c = OV_CAST(unsigned char, text[i]);
      if (c < 0x20u) {
        memcpy(escaped + out, "\\u00", 4);
        escaped[out + 4] = kHex[c >> 4];
        escaped[out + 5] = kHex[c & 0xFu];
        out += 6;
      } else {
        escaped[out++] = text[i];
      }
    }
    escaped[out] = '\0';
    if (length != NULL) *length = out;
  }
  free(text);
  return escaped;
}

/*
 * Makes `length` bytes of JSON text (UTF-8) the reply, as ovReplyUtf8 does,
 * with every "<", ">" and "&" written as \u003c, \u003e and \u0026. The server
 * sends replies as text/html, and a browser sent straight to a request's
 * address must find no markup in one. Outside its texts JSON holds none of
 * the three, so the reply means to a script what it meant before. Returns 1,
 * or 0 (out of memory, too long) leaving *reply as it was.
 */
static inline int ovReplyJson(OvString *reply, const char *json, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  size_t escaped = 0;
  size_t i;
  size_t out = 0;
  char *text;
  int stored;
  for (i = 0; i < length; ++i) escaped += json[i] == '<' || json[i] == '>' || json[i] == '&';
  if (escaped > (SIZE_MAX - length) / 5u) return 0;
  text = OV_CAST(char *, malloc(length + 5u * escaped + 1u));
  if (text == NULL) return 0;
  for (i = 0; i < length; ++i) {
    const unsigned char c = OV_CAST(unsigned char, json[i]);
    if (c == '<' || c == '>' || c == '&') {
      memcpy(text + out, "\\u00", 4);
      text[out + 4] = kHex[c >> 4];
      text[out + 5] = kHex[c & 0xFu];
      out += 6;
    } else {
      text[out++] = json[i];
    }
  }
  stored = ovReplyUtf8(reply, text, out);
  free(text);
  return stored;
}

#ifdef __cplusplus
}
#endif

#undef OV_CAST

#endif /* ORVEL_PLUGIN_H */
