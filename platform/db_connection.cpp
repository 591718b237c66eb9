#include "platform/db_connection.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"

namespace orvel::platform {
namespace {

// Said when the driver manager leaves no diagnostic record to quote.
constexpr std::string_view kNoDiagnostic = "The database connection could not be opened.";
// Messages are read in one piece up to this size; a longer one is cut.
constexpr SQLSMALLINT kMaxDiagnosticBytes = 4096;

constexpr std::string_view kJetProviderPrefix = "microsoft.jet.oledb.";
constexpr std::string_view kAceProviderPrefix = "microsoft.ace.oledb.";
constexpr std::string_view kMdbDriverPrefix = "Driver=MDBTools;DBQ=";

// Keys and values of a connection string are trimmed of spaces and tabs.
constexpr std::string_view kBlanks = " \t";
bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }
std::string_view Trim(std::string_view text) { return TrimCharacters(text, kBlanks); }

struct AdoPair {
  std::string key;
  std::string value;
};

// Reads an ADO-style connection string into its pairs, in order (see
// TranslateConnectionString for the syntax). Returns nullopt for a string that
// does not follow it: a pair without "=", an empty key, an unclosed quote, or
// text after a closing quote other than blanks.
std::optional<std::vector<AdoPair>> ParseAdoPairs(std::string_view text) {
  std::vector<AdoPair> pairs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The key runs to the first "=" that is not doubled.
    std::string key;
    bool found_equals = false;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == ';') break;
      if (c == '=') {
        if (pos + 1 < text.size() && text[pos + 1] == '=') {
          key += '=';
          pos += 2;
          continue;
        }
        found_equals = true;
        ++pos;
        break;
      }
      key += c;
      ++pos;
    }
    if (!found_equals) {
      // Only blanks between two separators (an empty pair) may stand without
      // an "=".
      if (!Trim(key).empty()) return std::nullopt;
      ++pos;
      continue;
    }
    std::string_view trimmed_key = Trim(key);
    if (trimmed_key.empty()) return std::nullopt;

    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::string value;
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
      const char quote = text[pos++];
      bool closed = false;
      while (pos < text.size()) {
        if (text[pos] == quote) {
          if (pos + 1 < text.size() && text[pos + 1] == quote) {
            value += quote;
            pos += 2;
            continue;
          }
          closed = true;
          ++pos;
          break;
        }
        value += text[pos++];
      }
      if (!closed) return std::nullopt;
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      if (pos < text.size() && text[pos] != ';') return std::nullopt;
    } else {
      std::size_t end = text.find(';', pos);
      if (end == std::string_view::npos) end = text.size();
      value = Trim(text.substr(pos, end - pos));
      pos = end;
    }
    ++pos;  // the ";" (or past the end)
    pairs.push_back({std::string(trimmed_key), std::move(value)});
  }
  return pairs;
}

// The last value of `key` among `pairs`, or nullopt.
std::optional<std::string> LastValue(const std::vector<AdoPair>& pairs, std::string_view key) {
  std::optional<std::string> value;
  for (const AdoPair& pair : pairs) {
    if (EqualsIgnoringAsciiCase(pair.key, key)) value = pair.value;
  }
  return value;
}

// A value as an ODBC connection string attribute. One holding ";" or starting
// with "{" would end early or be misread, so it goes in braces with "}"
// doubled; every other value goes as it is, because the MDB Tools driver
// reads DBQ literally and knows no braces.
std::string OdbcAttributeValue(std::string_view value) {
  const bool needs_braces =
      value.find(';') != std::string_view::npos || (!value.empty() && value.front() == '{');
  if (!needs_braces) return std::string(value);
  std::string quoted = "{";
  for (char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  quoted += '}';
  return quoted;
}

// The first diagnostic message of `handle`, with "." appended when missing.
std::string DiagnosticText(SQLSMALLINT handle_type, SQLHANDLE handle) {
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
  SQLINTEGER native_error = 0;
  std::vector<SQLCHAR> message(static_cast<std::size_t>(kMaxDiagnosticBytes));
  SQLSMALLINT length = 0;
  SQLRETURN result = SQLGetDiagRec(handle_type, handle, 1, state, &native_error, message.data(),
                                   kMaxDiagnosticBytes, &length);
  std::string text;
  if (SQL_SUCCEEDED(result)) {
    std::size_t size = static_cast<std::size_t>(length < 0 ? 0 : length);
    if (size >= message.size()) size = message.size() - 1;
    text.assign(reinterpret_cast<const char*>(message.data()), size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (text.empty()) return std::string(kNoDiagnostic);
  if (text.back() != '.') text += '.';
  return text;
}

// Some drivers print their complaint on the process's stderr instead of
// leaving a diagnostic record. While a connection opens, stderr goes to a
// memory file, so the program's own error output stays clean and the
// driver's words can still explain a failure.
class StderrCapture {
 public:
  StderrCapture() : file_(::memfd_create("odbc-driver-output", MFD_CLOEXEC)), saved_(::dup(2)) {
    std::fflush(stderr);
    if (file_ >= 0 && saved_ >= 0) ::dup2(file_, 2);
  }
  ~StderrCapture() {
    Restore();
    if (file_ >= 0) ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // The last non-empty line the driver printed, at most a few hundred bytes.
  std::string LastLine() const {
    if (file_ < 0) return {};
    char buffer[1024];
    ssize_t size = ::pread(file_, buffer, sizeof buffer, 0);
    std::string text(buffer, static_cast<std::size_t>(size > 0 ? size : 0));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }

 private:
  int file_;
  int saved_;
};

// A driver's own words may be shown unless they could give away a secret.
bool SafeToShow(const std::string& text, const std::string& connection_string) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !text.empty() && lower.find("pwd") == std::string::npos && lower.find("password") == std::string::npos &&
         text.find(connection_string) == std::string::npos;
}

}  // namespace

std::string TranslateConnectionString(std::string_view connection_string) {
  std::optional<std::vector<AdoPair>> pairs = ParseAdoPairs(connection_string);
  if (!pairs) return std::string(connection_string);
  std::optional<std::string> provider = LastValue(*pairs, "Provider");
  if (!provider || !(StartsWithIgnoringAsciiCase(*provider, kJetProviderPrefix) ||
                     StartsWithIgnoringAsciiCase(*provider, kAceProviderPrefix))) {
    return std::string(connection_string);
  }
  std::optional<std::string> data_source = LastValue(*pairs, "Data Source");
  return std::string(kMdbDriverPrefix) + OdbcAttributeValue(data_source.value_or(""));
}

DbConnection::DbConnection() {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_))) {
    environment_ = nullptr;
    throw DbError("The ODBC driver manager could not create an environment.");
  }
  SQLRETURN result = SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION,
                                   reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (SQL_SUCCEEDED(result)) {
    result = SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_);
  }
  if (!SQL_SUCCEEDED(result)) {
    std::string text = DiagnosticText(SQL_HANDLE_ENV, environment_);
    connection_ = nullptr;
    Release();
    throw DbError(text);
  }
}

DbConnection::~DbConnection() { Release(); }

DbConnection::DbConnection(DbConnection&& other) noexcept
    : environment_(std::exchange(other.environment_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)),
      connected_(std::exchange(other.connected_, false)),
      dead_query_works_(std::exchange(other.dead_query_works_, true)) {}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  if (this != &other) {
    Release();
    environment_ = std::exchange(other.environment_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
    connected_ = std::exchange(other.connected_, false);
    dead_query_works_ = std::exchange(other.dead_query_works_, true);
  }
  return *this;
}

void DbConnection::Release() {
  Close();
  if (connection_ != nullptr) SQLFreeHandle(SQL_HANDLE_DBC, connection_);
  if (environment_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  connection_ = nullptr;
  environment_ = nullptr;
}

void DbConnection::Open(const std::string& connection_string) {
  if (connected_) throw DbError("The database connection is already open.");
  if (connection_string.size() > kMaxConnectionStringBytes) {
    throw DbError("The connection string is too long.");
  }
  // The string goes with its length, so a NUL inside cannot cut it short.
  std::vector<SQLCHAR> text(connection_string.begin(), connection_string.end());
  text.push_back(0);
  StderrCapture driver_output;
  SQLRETURN result =
      SQLDriverConnect(connection_, nullptr, text.data(),
                       static_cast<SQLSMALLINT>(connection_string.size()), nullptr, 0, nullptr,
                       SQL_DRIVER_NOPROMPT);
  driver_output.Restore();
  if (!SQL_SUCCEEDED(result)) {
    std::string error = DiagnosticText(SQL_HANDLE_DBC, connection_);
    std::string printed = driver_output.LastLine();
    if (error == kNoDiagnostic && SafeToShow(printed, connection_string)) {
      error = printed;
      if (error.back() != '.') error += '.';
    }
    throw DbError(error);
  }
  connected_ = true;
}

void DbConnection::Close() {
  if (!connected_) return;
  connected_ = false;
  if (!SQL_SUCCEEDED(SQLDisconnect(connection_))) {
    // A transaction left open by a plug-in makes SQLDisconnect refuse; roll it
    // back so that the handle can be disconnected and freed.
    SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_ROLLBACK);
    SQLDisconnect(connection_);
  }
}

bool DbConnection::Dead() {
  if (!connected_ || !dead_query_works_) return false;
  // The attribute is a 32-bit SQLUINTEGER; a zeroed buffer of the full
  // SQLULEN width keeps a driver that writes the wider type inside it.
  SQLULEN dead = 0;
  if (!SQL_SUCCEEDED(SQLGetConnectAttr(connection_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
    dead_query_works_ = false;
    return false;
  }
  return (dead & 0xFFFFFFFFu) == SQL_CD_TRUE;
}

void DbConnection::SetLoginTimeout(unsigned seconds) {
  SQLSetConnectAttr(connection_, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
}

}  // namespace orvel::platform
