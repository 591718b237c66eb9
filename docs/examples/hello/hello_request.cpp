// The hello app's request plug-in (hello.dll), in C++. Each request counts a
// visit in the server's shared database and answers {"visits":N}; a database
// failure answers {"error":"..."}.
//
// The plug-in is loaded for this one call and unloaded after it, so the count
// lives in the table "hello_visits", never in a variable.

#include <orvel/plugin.h>
#include <sql.h>
#include <sqlext.h>

#include <stdexcept>
#include <string>

namespace {

// A statement handle on the server's connection, freed on every path. The
// connection itself belongs to the server: never free or disconnect it.
class Statement {
 public:
  explicit Statement(SQLHDBC connection) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_))) {
      throw std::runtime_error("no database");
    }
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, handle_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Run(const char* sql) {
    std::string text(sql);
    if (!SQL_SUCCEEDED(SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
      throw std::runtime_error("query failed");
    }
  }

  long FirstNumber() {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    if (!SQL_SUCCEEDED(SQLFetch(handle_)) ||
        !SQL_SUCCEEDED(SQLGetData(handle_, 1, SQL_C_SLONG, &value, 0, &indicator))) {
      throw std::runtime_error("no result");
    }
    return value;
  }

 private:
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

long CountVisit(SQLHDBC connection) {
  Statement(connection).Run("CREATE TABLE IF NOT EXISTS hello_visits (id INTEGER PRIMARY KEY)");
  Statement(connection).Run("INSERT INTO hello_visits DEFAULT VALUES");
  Statement count(connection);
  count.Run("SELECT COUNT(*) FROM hello_visits");
  return count.FirstNumber();
}

// The reply: the count, or an error the page shows when the database fails.
std::string Answer(SQLHDBC connection) {
  try {
    return "{\"visits\":" + std::to_string(CountVisit(connection)) + "}";
  } catch (const std::runtime_error&) {
    return "{\"error\":\"The database is not available.\"}";
  }
}

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString* replyText) {
  // The request (with "ovpath" and "ovname" added by the server) is not
  // needed here: every request counts one visit.
  (void)requestJson;
  try {
    const std::string reply = Answer(static_cast<SQLHDBC>(connection));
    // Converts the UTF-8 text to the reply string, freeing any reply stored
    // before.
    ovReplyUtf8(replyText, reply.data(), reply.size());
  } catch (...) {
    // Out of memory: the reply stays empty. No exception may leave the export.
  }
}
