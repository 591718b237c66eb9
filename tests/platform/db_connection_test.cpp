/*
 * Tests the rewriting of OLE DB connection strings into ODBC ones, and the connection class that
 * opens them, against the real SQLite and MDB Tools drivers. The rewriting is plain text work,
 * checked from a table of inputs and exact outputs. The connection tests use files in a temporary
 * folder and pass the connection's raw ODBC handle to Query(), which runs SQL on it without
 * further help from the class. Query() reports a failed statement itself, so a test has to check
 * only the rows it gets back.
 */
#include "platform/db_connection.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// The MDB Tools driver leaks a little memory (through GLib) for each query
// with a WHERE clause or COUNT(*); LeakSanitizer is told to let that pass. The
// driver is unloaded by the time leaks are reported, so GLib's allocator is
// all that its stacks show.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace orvel::platform {
namespace {

using test::ReadFile;
using test::TempDir;

// The shipped Jet database, beside this folder in tests/fixtures.
std::string FixturePath(const char* name) {
  // The path starts from where the compiler found this source: one parent_path() step gives
  // tests/platform, the second gives tests. The source tree therefore has to be present, at that
  // same path, when the test runs.
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name)
      .string();
}

// Lets a unique_ptr own a statement handle, so that each return from Query() after the allocation
// frees it.
struct StatementFree {
  void operator()(void* statement) const { SQLFreeHandle(SQL_HANDLE_STMT, statement); }
};
using Statement = std::unique_ptr<void, StatementFree>;

// Runs `sql` and returns its rows, the texts of each row's columns joined by
// "|" (NULL as "NULL"). A failing statement fails the test with the driver's
// message and gives no rows.
std::vector<std::string> Query(SQLHDBC connection, const std::string& sql) {
  SQLHSTMT raw = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &raw))) {
    ADD_FAILURE() << "no statement handle for " << sql;
    return {};
  }
  Statement statement(raw);
  // SQLExecDirect takes a pointer to non-const characters, hence the copy. The vector has no
  // closing NUL, so the length has to go along with it.
  std::vector<SQLCHAR> text(sql.begin(), sql.end());
  if (!SQL_SUCCEEDED(SQLExecDirect(raw, text.data(), static_cast<SQLINTEGER>(text.size())))) {
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, raw, 1, state, &native, message, sizeof message, &length);
    ADD_FAILURE() << sql << ": " << reinterpret_cast<const char*>(message);
    return {};
  }
  // Stays 0 for statements such as CREATE TABLE, which have no result set; the loop below then
  // fetches nothing and the rows come back empty.
  SQLSMALLINT columns = 0;
  SQLNumResultCols(raw, &columns);
  std::vector<std::string> rows;
  while (columns > 0 && SQL_SUCCEEDED(SQLFetch(raw))) {
    std::string row;
    for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(columns); ++column) {
      SQLCHAR cell[256] = {};
      SQLLEN indicator = 0;
      SQLGetData(raw, column, SQL_C_CHAR, cell, sizeof cell, &indicator);
      if (column > 1) row += '|';
      // For a NULL the driver reports only through the indicator, so that is asked before the
      // cell's text is used.
      row += indicator == SQL_NULL_DATA ? "NULL" : reinterpret_cast<const char*>(cell);
    }
    rows.push_back(row);
  }
  return rows;
}

struct TranslateCase {
  const char* label;
  std::string input;
  std::string expected;
};

// A string is rewritten only when its Provider is Jet or ACE and all of it can be parsed;
// otherwise it comes back unchanged. The rewritten form keeps the data source alone. Braces go
// around a name like a;b.mdb, because a bare semicolon would end the value, and a closing brace
// inside them is doubled: {a;}b.mdb becomes {{a;}}b.mdb}. The name a{b}.mdb holds no semicolon and
// does not start with a brace, so it stays bare.
TEST(TranslateConnectionStringTest, JetAndAceBecomeMdbToolsAndOthersStay) {
  const TranslateCase cases[] = {
      {"stored default",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=main.mdb;Persist Security Info=False",
       "Driver=MDBTools;DBQ=main.mdb"},
      {"keys and provider in another case", "provider=MICROSOFT.JET.OLEDB.4.0;DATA SOURCE=x.mdb",
       "Driver=MDBTools;DBQ=x.mdb"},
      {"ACE provider", "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=/srv/db.accdb",
       "Driver=MDBTools;DBQ=/srv/db.accdb"},
      {"blanks around keys and values, trailing separator",
       "  Provider = Microsoft.Jet.OLEDB.4.0 ;; Data Source =  my db.mdb  ;",
       "Driver=MDBTools;DBQ=my db.mdb"},
      {"double-quoted value holding a separator",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"a;b.mdb\"",
       "Driver=MDBTools;DBQ={a;b.mdb}"},
      {"single-quoted value with a doubled quote",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source='it''s.mdb' ;Mode=Read",
       "Driver=MDBTools;DBQ=it's.mdb"},
      {"braces in a quoted name", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source='{a;}b.mdb'",
       "Driver=MDBTools;DBQ={{a;}}b.mdb}"},
      {"brace inside a name as it is", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a{b}.mdb",
       "Driver=MDBTools;DBQ=a{b}.mdb"},
      {"password and user dropped",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;User ID=admin;"
       "Jet OLEDB:Database Password=secret",
       "Driver=MDBTools;DBQ=a.mdb"},
      {"last of a repeated key counts",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Data Source=b.mdb",
       "Driver=MDBTools;DBQ=b.mdb"},
      {"no data source", "Provider=Microsoft.Jet.OLEDB.4.0", "Driver=MDBTools;DBQ="},
      {"ODBC string as it is", "Driver=SQLite3;Database=main.db", "Driver=SQLite3;Database=main.db"},
      {"other provider as it is", "Provider=SQLOLEDB;Data Source=server",
       "Provider=SQLOLEDB;Data Source=server"},
      {"provider name only alike", "Provider=Microsoft.Jetty;Data Source=a.mdb",
       "Provider=Microsoft.Jetty;Data Source=a.mdb"},
      {"provider in a value is not the provider", "Driver=X;Note=Provider=Microsoft.Jet.OLEDB.4.0",
       "Driver=X;Note=Provider=Microsoft.Jet.OLEDB.4.0"},
      {"unclosed quote as it is", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"a.mdb",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"a.mdb"},
      {"pair without = as it is", "Provider=Microsoft.Jet.OLEDB.4.0;main.mdb",
       "Provider=Microsoft.Jet.OLEDB.4.0;main.mdb"},
      {"empty", "", ""},
  };
  for (const TranslateCase& c : cases) {
    // Whole strings are compared, so a password or user name carried over would fail the case too.
    EXPECT_EQ(TranslateConnectionString(c.input), c.expected) << c.label;
  }
}

TEST(DbConnectionTest, SqliteFileCreatesInsertsAndSelects) {
  TempDir dir;
  DbConnection connection;
  EXPECT_FALSE(connection.Connected());
  connection.Open("Driver=SQLite3;Database=" + dir.File("guests.db"));
  ASSERT_TRUE(connection.Connected());
  EXPECT_NE(connection.Handle(), nullptr);

  Query(connection.Handle(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  // An INTEGER PRIMARY KEY left out of the insert is numbered by SQLite, from 1 in an empty table,
  // which gives the ids expected below.
  Query(connection.Handle(), "INSERT INTO t (name) VALUES ('Ada'), ('Grace')");
  EXPECT_EQ(Query(connection.Handle(), "SELECT id, name FROM t ORDER BY id"),
            (std::vector<std::string>{"1|Ada", "2|Grace"}));
  // An open connection refuses a second Open() instead of switching databases silently.
  EXPECT_THROW(connection.Open("Driver=SQLite3;Database=" + dir.File("other.db")), DbError);

  connection.Close();
  EXPECT_FALSE(connection.Connected());
  // Closing a closed connection has to do nothing.
  connection.Close();
  // The data is in the file: a fresh open on the same handle sees it.
  connection.Open("Driver=SQLite3;Database=" + dir.File("guests.db"));
  EXPECT_EQ(Query(connection.Handle(), "SELECT COUNT(*) FROM t"),
            (std::vector<std::string>{"2"}));
}

TEST(DbConnectionTest, JetConnectionStringOpensAnMdbFileReadOnly) {
  TempDir dir;
  const std::string path = dir.File("testV1997.mdb");
  std::filesystem::copy_file(FixturePath("testV1997.mdb"), path);
  // Taken before the driver touches the copy, for the byte comparison at the end.
  const std::string original = ReadFile(path);

  {
    // The inner block destroys the connection before the file is read again, so that anything
    // written on closing would show in the comparison as well.
    DbConnection connection;
    connection.Open(TranslateConnectionString("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" +
                                              path + ";Persist Security Info=False"));
    ASSERT_TRUE(connection.Connected());
    EXPECT_EQ(Query(connection.Handle(), "SELECT COUNT(*) FROM Table1"),
              (std::vector<std::string>{"2"}));
    EXPECT_EQ(Query(connection.Handle(), "SELECT A, D, E, G FROM Table1 WHERE A = 'abcdefg'"),
              (std::vector<std::string>{"abcdefg|222|333333333|1974-09-21 00:00:00"}));
  }
  EXPECT_EQ(ReadFile(path), original);
}

struct FailureCase {
  const char* label;
  std::string connection_string;
};

// The made-up password serves as a marker: PWD=hunter2 is part of three of the strings, and
// finding it in an error text would mean that the text repeats what it was given.
TEST(DbConnectionTest, FailedOpenReportsTheDiagnosticWithoutTheConnectionString) {
  TempDir dir;
  const FailureCase cases[] = {
      {"missing mdb file",
       TranslateConnectionString("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" +
                                 dir.File("main.mdb"))},
      {"unknown driver", "Driver=NoSuchDriverHere;Database=x.db;PWD=hunter2"},
      {"no driver at all", "Database=x.db;PWD=hunter2"},
      {"SQLite file in a missing folder",
       "Driver=SQLite3;Database=" + dir.File("missing/x.db") + ";PWD=hunter2"},
  };
  for (const FailureCase& c : cases) {
    DbConnection connection;
    // Twice, as the plug-in host tries: the handle survives a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        connection.Open(c.connection_string);
        ADD_FAILURE() << c.label << ": opened";
      } catch (const DbError& error) {
        const std::string text = error.what();
        // More than one character, so that a bare full stop does not pass for a message.
        EXPECT_GT(text.size(), 1u) << c.label;
        EXPECT_EQ(text.back(), '.') << c.label << ": " << text;
        // This catches only a copy of the whole string; the password is looked for separately.
        EXPECT_EQ(text.find(c.connection_string), std::string::npos) << c.label << ": " << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << c.label << ": " << text;
      }
      EXPECT_FALSE(connection.Connected()) << c.label;
      EXPECT_NE(connection.Handle(), nullptr) << c.label;
    }
    // The same handle still connects to a good database afterwards.
    connection.Open("Driver=SQLite3;Database=" + dir.File("good.db"));
    EXPECT_TRUE(connection.Connected()) << c.label;
  }
}

}  // namespace
}  // namespace orvel::platform
