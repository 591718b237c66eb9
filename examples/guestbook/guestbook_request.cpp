// The guest book's request plug-in. It answers the JSON requests of the
// guest book page through the server's shared ODBC connection:
//   {"action":"list"}                              the entries
//   {"action":"add","name":"...","message":"..."}  adds one, then the entries
// The entries come back as a JSON array, newest first, at most kMaxEntries:
//   [{"id":2,"posted":"2024-05-01 12:00:00","name":"...","message":"..."},...]
// with "posted" in UTC. A request that cannot be served gets
// {"error":"<text for the visitor>"}.
//
// The plug-in is loaded for each call and keeps nothing between calls: the
// entries live in the table "guestbook", created on first use. User input
// reaches the database only as bound parameters, never inside SQL text.

#include <orvel/plugin.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxEntries = 50;
// Limits in characters (code points), as the page's input fields state them.
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxMessageChars = 1000;
// Nesting deeper than this in a request is refused rather than followed.
constexpr int kMaxJsonDepth = 32;
// Column texts are read in pieces of this size.
constexpr std::size_t kReadPieceBytes = 1024;

constexpr char32_t kReplacement = 0xFFFD;

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS guestbook ("
    "id INTEGER PRIMARY KEY, posted VARCHAR(19) NOT NULL, "
    "name VARCHAR(320) NOT NULL, message VARCHAR(4000) NOT NULL)";
const char* const kInsertEntry = "INSERT INTO guestbook (posted, name, message) VALUES (?, ?, ?)";

// A failure whose text may be shown to the visitor.
class VisitorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database failure; its details stay on the server side.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Text ------------------------------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const ov_char16* text, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Decodes one code point of well-formed UTF-8 at `pos` and moves past it; a
// byte that does not begin a well-formed sequence gives U+FFFD and is passed.
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    minimum = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return c;
}

std::vector<ov_char16> Utf8ToUtf16(std::string_view text) {
  std::vector<ov_char16> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = NextCodePoint(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<ov_char16>(0xD800 + (c >> 10)));
      out.push_back(static_cast<ov_char16>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<ov_char16>(c));
    }
  }
  return out;
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) NextCodePoint(text, pos);
  return count;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// --- JSON --------------------------------------------------------------------

// Reads one JSON object and keeps its top-level members whose values are
// texts; members of other kinds are read and skipped. Throws VisitorError on
// anything that is not a JSON object.
class RequestReader {
 public:
  explicit RequestReader(std::string_view text) : text_(text) {}

  std::map<std::string, std::string> ReadObjectTexts() {
    std::map<std::string, std::string> texts;
    SkipBlanks();
    Expect('{');
    SkipBlanks();
    if (Peek() == '}') {
      ++pos_;
      return texts;
    }
    for (;;) {
      SkipBlanks();
      std::string name = ReadString();
      SkipBlanks();
      Expect(':');
      SkipBlanks();
      if (Peek() == '"') {
        texts[name] = ReadString();
      } else {
        SkipValue(1);
      }
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      Expect('}');
      return texts;
    }
  }

 private:
  [[noreturn]] static void Fail() { throw VisitorError("The request is not a JSON object."); }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void Expect(char c) {
    if (Peek() != c) Fail();
    ++pos_;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  unsigned ReadHex4() {
    if (pos_ + 4 > text_.size()) Fail();
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        Fail();
      }
    }
    return value;
  }

  // A text in double quotes. The server passes control characters unescaped,
  // so any character but the quote and the backslash stands for itself.
  std::string ReadString() {
    Expect('"');
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) Fail();
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) Fail();
      const char escape = text_[pos_++];
      switch (escape) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t unit = ReadHex4();
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t mark = pos_;
            pos_ += 2;
            const char32_t low = ReadHex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = mark;
            }
          }
          AppendUtf8(out, unit);
          break;
        }
        default: out += escape; break;
      }
    }
  }

  void SkipValue(int depth) {
    if (depth > kMaxJsonDepth) Fail();
    const char c = Peek();
    if (c == '"') {
      ReadString();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipBlanks();
      if (Peek() == close) {
        ++pos_;
        return;
      }
      for (;;) {
        SkipBlanks();
        if (c == '{') {
          ReadString();
          SkipBlanks();
          Expect(':');
          SkipBlanks();
        }
        SkipValue(depth + 1);
        SkipBlanks();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect(close);
        return;
      }
    } else {
      // A number, true, false or null: its letters, digits and signs.
      const std::size_t start = pos_;
      while (pos_ < text_.size() && std::string_view("+-.0123456789eEtrufalsn").find(text_[pos_]) !=
                                        std::string_view::npos) {
        ++pos_;
      }
      if (pos_ == start) Fail();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A JSON text in double quotes. Besides the quote, the backslash and control
// characters, "<", ">" and "&" are escaped too: the reply goes out as
// text/html, and a browser sent straight to a request's address must not find
// markup from the guest book in it.
void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string ErrorJson(std::string_view text) {
  std::string out = "{\"error\":";
  AppendJsonString(out, text);
  out += '}';
  return out;
}

// --- Database ----------------------------------------------------------------

void Check(SQLRETURN result, const char* what) {
  if (!SQL_SUCCEEDED(result)) throw DatabaseError(what);
}

struct StatementFree {
  void operator()(void* statement) const { SQLFreeHandle(SQL_HANDLE_STMT, statement); }
};
using Statement = std::unique_ptr<void, StatementFree>;

Statement NewStatement(SQLHDBC connection) {
  SQLHSTMT statement = nullptr;
  Check(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement), "no statement");
  return Statement(statement);
}

void ExecuteSql(SQLHDBC connection, const char* sql) {
  Statement statement = NewStatement(connection);
  std::string text(sql);
  Check(SQLExecDirect(statement.get(), reinterpret_cast<SQLCHAR*>(text.data()),
                      static_cast<SQLINTEGER>(text.size())),
        "statement failed");
}

// The column's text, read in pieces; NULL reads as "".
std::string ReadText(SQLHSTMT statement, SQLUSMALLINT column) {
  std::string value;
  char piece[kReadPieceBytes];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN result =
        SQLGetData(statement, column, SQL_C_CHAR, piece, sizeof piece, &indicator);
    if (result == SQL_NO_DATA) break;
    Check(result, "read failed");
    if (indicator == SQL_NULL_DATA) break;
    const bool whole = result == SQL_SUCCESS;
    std::size_t got = sizeof piece - 1;
    if (whole && indicator >= 0 && static_cast<std::size_t>(indicator) < sizeof piece) {
      got = static_cast<std::size_t>(indicator);
    }
    value.append(piece, got);
    if (whole) break;
  }
  return value;
}

std::string ListJson(SQLHDBC connection) {
  Statement statement = NewStatement(connection);
  std::string sql = "SELECT id, posted, name, message FROM guestbook ORDER BY id DESC LIMIT " +
                    std::to_string(kMaxEntries);
  Check(SQLExecDirect(statement.get(), reinterpret_cast<SQLCHAR*>(sql.data()),
                      static_cast<SQLINTEGER>(sql.size())),
        "select failed");
  std::string out = "[";
  for (std::size_t row = 0; row < kMaxEntries; ++row) {
    const SQLRETURN fetched = SQLFetch(statement.get());
    if (fetched == SQL_NO_DATA) break;
    Check(fetched, "fetch failed");
    SQLBIGINT id = 0;
    SQLLEN indicator = 0;
    Check(SQLGetData(statement.get(), 1, SQL_C_SBIGINT, &id, 0, &indicator), "read failed");
    if (row > 0) out += ',';
    out += "{\"id\":" + std::to_string(id) + ",\"posted\":";
    AppendJsonString(out, ReadText(statement.get(), 2));
    out += ",\"name\":";
    AppendJsonString(out, ReadText(statement.get(), 3));
    out += ",\"message\":";
    AppendJsonString(out, ReadText(statement.get(), 4));
    out += '}';
  }
  out += ']';
  return out;
}

// Binds `text` (UTF-8) as input parameter `number`; `text` and `length` must
// live until the statement has run.
void BindText(SQLHSTMT statement, SQLUSMALLINT number, std::string& text, SQLLEN& length) {
  length = static_cast<SQLLEN>(text.size());
  const SQLULEN column_size = text.empty() ? 1 : text.size();
  Check(SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column_size,
                         0, text.data(), length, &length),
        "bind failed");
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

void AddEntry(SQLHDBC connection, std::string name, std::string message) {
  std::string posted = UtcNow();
  Statement statement = NewStatement(connection);
  std::string sql = kInsertEntry;
  Check(SQLPrepare(statement.get(), reinterpret_cast<SQLCHAR*>(sql.data()),
                   static_cast<SQLINTEGER>(sql.size())),
        "prepare failed");
  SQLLEN lengths[3] = {};
  BindText(statement.get(), 1, posted, lengths[0]);
  BindText(statement.get(), 2, name, lengths[1]);
  BindText(statement.get(), 3, message, lengths[2]);
  Check(SQLExecute(statement.get()), "insert failed");
}

// --- Requests ----------------------------------------------------------------

std::string RequiredText(const std::map<std::string, std::string>& request, const char* member,
                         std::size_t max_chars, const char* label) {
  const auto found = request.find(member);
  const std::string_view text =
      found == request.end() ? std::string_view() : TrimBlanks(found->second);
  if (text.empty()) throw VisitorError(std::string("Please enter your ") + label + ".");
  if (CodePointCount(text) > max_chars) {
    throw VisitorError(std::string("Your ") + label + " is longer than " +
                       std::to_string(max_chars) + " characters.");
  }
  return std::string(text);
}

std::string Answer(SQLHDBC connection, std::string_view request_text) {
  const std::map<std::string, std::string> request = RequestReader(request_text).ReadObjectTexts();
  const auto action = request.find("action");
  const std::string_view name = action == request.end() ? std::string_view() : action->second;
  if (name != "list" && name != "add") throw VisitorError("Unknown action.");
  ExecuteSql(connection, kCreateTable);
  if (name == "add") {
    AddEntry(connection, RequiredText(request, "name", kMaxNameChars, "name"),
             RequiredText(request, "message", kMaxMessageChars, "message"));
  }
  return ListJson(connection);
}

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString* replyText) {
  std::string reply;
  try {
    reply = Answer(connection, Utf16ToUtf8(requestJson, ovStringLength(requestJson)));
  } catch (const VisitorError& error) {
    reply = ErrorJson(error.what());
  } catch (...) {
    reply = ErrorJson("The guest book is not available right now.");
  }
  try {
    const std::vector<ov_char16> units = Utf8ToUtf16(reply);
    ovStringFree(*replyText);
    *replyText = ovStringAlloc(units.data(), static_cast<uint32_t>(units.size()));
  } catch (...) {
    // Out of memory: the reply stays empty.
  }
}
