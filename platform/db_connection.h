#pragma once
// The shared database connection: an ODBC connection through the unixODBC
// driver manager, and the translation of the stored ADO-style connection
// string of a Jet database into an ODBC one.

#include <sqltypes.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::platform {

// A failure of the driver manager or a driver. Its text is the diagnostic
// message with a "." appended when it lacks one; it never holds the connection
// string, which may carry a password.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SQLDriverConnect takes the length of the connection string as a signed
// 16-bit number.
inline constexpr std::size_t kMaxConnectionStringBytes = 32767;

// Turns an ADO-style connection string whose provider is Jet
// ("Microsoft.Jet.OLEDB.*") or ACE ("Microsoft.ACE.OLEDB.*"), matched without
// regard to ASCII case, into "Driver=MDBTools;DBQ=<Data Source>", so that an
// existing .mdb file opens through the MDB Tools driver (read-only). Every
// other string, a malformed one included, comes back as it is.
//
// The ADO string is read as "key=value" pairs separated by ";": keys are
// matched without regard to ASCII case, "==" in a key stands for "=", keys and
// unquoted values are trimmed of blanks, a value may stand in single or double
// quotes (the quote doubled inside stands for itself, and ";" is then part of
// the value), and of a key given twice the last value counts. Empty pairs are
// skipped. A Data Source that holds ";" or starts with "{" is written in
// braces with "}" doubled, the quoting of ODBC connection strings (the MDB
// Tools driver itself cannot open such a name); any other goes as it is. The
// other pairs (user, password, mode) are dropped: the driver has no use for
// them.
std::string TranslateConnectionString(std::string_view connection_string);

// An ODBC environment and one connection handle, owned by exactly one object.
// The connection handle is allocated by the constructor, so Handle() is valid
// whether or not a connection could be opened: plug-ins always receive a
// handle, and one that is not connected fails each of their calls cleanly.
class DbConnection {
 public:
  // Allocates the environment (ODBC 3 behaviour) and the connection handle.
  // Throws DbError when the driver manager cannot provide them.
  DbConnection();
  // Disconnects when connected and frees both handles.
  ~DbConnection();
  DbConnection(DbConnection&& other) noexcept;
  DbConnection& operator=(DbConnection&& other) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // Connects with `connection_string` passed to SQLDriverConnect as it is,
  // without prompting. Throws DbError with the driver manager's first
  // diagnostic message when the connection cannot be made (the handle stays
  // allocated, so Open may be tried again), when the string is longer than
  // kMaxConnectionStringBytes, or when the connection is already open.
  void Open(const std::string& connection_string);

  bool Connected() const { return connected_; }

  // True when the connection is open and its driver reports it dead
  // (SQL_ATTR_CONNECTION_DEAD): a call on it has found the database gone, as
  // after the database server stopped or restarted. The driver learns this
  // only from a failed call, so a restart that nobody has noticed yet reads as
  // alive. A driver that cannot tell counts as alive; it is asked once and
  // not again, so that each later check costs no failed call.
  bool Dead();

  // The longest wait for the database of each later Open, in seconds
  // (SQL_ATTR_LOGIN_TIMEOUT); 0 leaves it to the driver. A driver that knows
  // no such limit ignores it.
  void SetLoginTimeout(unsigned seconds);

  // Disconnects; does nothing when not connected. The handle stays valid.
  void Close();

  // The connection handle (SQLHDBC); null only in a moved-from object.
  SQLHDBC Handle() const { return connection_; }

 private:
  void Release();

  SQLHENV environment_ = nullptr;
  SQLHDBC connection_ = nullptr;
  bool connected_ = false;
  bool dead_query_works_ = true;
};

}  // namespace orvel::platform
