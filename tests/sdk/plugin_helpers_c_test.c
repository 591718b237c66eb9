/*
 * The text helpers of <orvel/plugin.h> compiled as C11 with the project's
 * warnings, so that C plug-ins can use them: a u"..." literal is a text of
 * ov_char16, UTF-8 converts both ways with U+FFFD for what is not valid, and
 * a reply replaces the one stored before. Exits with 1 after printing each
 * case that failed.
 */
#include <orvel/plugin.h>
#include <stdio.h>

_Static_assert(sizeof(ov_char16) == 2 && _Alignof(ov_char16) == _Alignof(uint16_t),
               "ov_char16 has the layout of uint16_t");
_Static_assert(sizeof(u""[0]) == sizeof(ov_char16), "a u\"\" literal holds ov_char16 units");

static int failures;

static void Check(int ok, const char *label) {
  if (!ok) {
    fprintf(stderr, "plugin_helpers_c_test: %s failed\n", label);
    ++failures;
  }
}

/* Whether `text` holds exactly the `units` units of `expected`. */
static int SameUnits(OvString text, const ov_char16 *expected, uint32_t units) {
  return text != NULL && ovStringLength(text) == units && text[units] == 0 &&
         memcmp(text, expected, units * sizeof(ov_char16)) == 0;
}

struct Utf8Case {
  const char *label;
  const char *utf8;
  size_t length;
  const ov_char16 *expected;
  uint32_t units;
};

int main(void) {
  static const ov_char16 kAscii[] = u"{\"a\":1}";
  static const ov_char16 kMultiByte[] = u"caf\u00e9 \u20ac \U0001F600";
  static const ov_char16 kInvalid[] = {'a', 0xFFFD, 0xFFFD, 'z', 0xFFFD, 0xFFFD};
  static const ov_char16 kEncodedSurrogate[] = {0xFFFD, 0xFFFD, 0xFFFD};
  static const struct Utf8Case kCases[] = {
      {"empty", "", 0, u"", 0},
      {"ASCII", "{\"a\":1}", 7, kAscii, 7},
      {"multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 15, kMultiByte, 10},
      {"cut short and overlong", "a\xE2\x82z\xC0\xAF", 6, kInvalid, 6},
      {"encoded surrogate", "\xED\xA0\x80", 3, kEncodedSurrogate, 3},
  };
  size_t i;
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const struct Utf8Case *c = &kCases[i];
    OvString text = ovStringFromUtf8(c->utf8, c->length);
    Check(SameUnits(text, c->expected, c->units), c->label);
    ovStringFree(text);
  }

  {
    /* A lone high surrogate, then a pair: U+FFFD, then one four-byte sequence. */
    static const ov_char16 kUnits[] = {'x', 0xD800, 0xD83D, 0xDE00};
    OvString text = ovStringAlloc(kUnits, 4);
    size_t length = 0;
    char *utf8 = ovStringToUtf8(text, &length);
    Check(utf8 != NULL && length == 8 && memcmp(utf8, "x\xEF\xBF\xBD\xF0\x9F\x98\x80", 9) == 0,
          "UTF-16 with a lone surrogate to UTF-8");
    free(utf8);
    ovStringFree(text);
  }

  {
    static const ov_char16 kReply[] = u"{\"greeting\":\"Gr\u00fc\u00df dich\"}";
    const char *reply_utf8 = "{\"greeting\":\"Gr\xC3\xBC\xC3\x9F dich\"}";
    const uint32_t units = (uint32_t)(sizeof kReply / sizeof kReply[0] - 1);
    OvString reply = NULL;
    Check(ovReplyUtf8(&reply, "{}", 2) == 1, "first reply");
    Check(ovReplyUtf8(&reply, reply_utf8, strlen(reply_utf8)) == 1, "second reply");
    Check(SameUnits(reply, kReply, units), "the second reply replaced the first");
    /* Too long for any OvString: refused before it is read. */
    Check(ovReplyUtf8(&reply, "x", SIZE_MAX) == 0 && SameUnits(reply, kReply, units),
          "a refused reply keeps the one stored");
    ovStringFree(reply);
  }
  return failures == 0 ? 0 : 1;
}
