/*
 * A request plug-in that writes to the shared database in transactions:
 *   "add"         inserts one row into the table entries and commits
 *   "add-crash"   inserts one row, then crashes before its commit
 *   "count"       answers the number of rows, as decimal digits
 * The table is made when missing. A crash between the INSERT and its COMMIT
 * must leave every row committed before and none of the crashed one.
 */

#include <orvel/plugin.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <string.h>

static int *volatile nowhere = NULL;

__attribute__((no_sanitize("address", "undefined"))) static void WriteThroughNull(void) { *nowhere = 1; }

static int Run(SQLHDBC db, const char *sql) {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db, &statement))) return 0;
  const int ok = SQL_SUCCEEDED(SQLExecDirect(statement, (SQLCHAR *)sql, SQL_NTS));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return ok;
}

static void Reply(OvString *reply, const char *text) { ovReplyUtf8(reply, text, strlen(text)); }

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString *replyText) {
  SQLHDBC db = (SQLHDBC)connection;
  char request[256];
  uint32_t units = ovStringLength(requestJson);
  if (units >= sizeof request) units = sizeof request - 1;
  for (uint32_t i = 0; i < units; ++i) request[i] = (char)(requestJson[i] < 128 ? requestJson[i] : '?');
  request[units] = '\0';

  if (!Run(db, "CREATE TABLE IF NOT EXISTS entries (n INTEGER)")) {
    Reply(replyText, "no database");
    return;
  }
  if (strstr(request, "count") != NULL) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLINTEGER count = -1;
    SQLLEN length = 0;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db, &statement))) {
      if (SQL_SUCCEEDED(SQLExecDirect(statement, (SQLCHAR *)"SELECT COUNT(*) FROM entries", SQL_NTS)) &&
          SQL_SUCCEEDED(SQLFetch(statement)))
        SQLGetData(statement, 1, SQL_C_SLONG, &count, 0, &length);
      SQLFreeHandle(SQL_HANDLE_STMT, statement);
    }
    char text[32];
    snprintf(text, sizeof text, "%d", (int)count);
    Reply(replyText, text);
    return;
  }
  if (strstr(request, "add") == NULL) return;
  SQLSetConnectAttr(db, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  const int inserted = Run(db, "INSERT INTO entries (n) VALUES (1)");
  if (strstr(request, "crash") != NULL) WriteThroughNull();
  SQLEndTran(SQL_HANDLE_DBC, db, inserted ? SQL_COMMIT : SQL_ROLLBACK);
  SQLSetConnectAttr(db, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
  Reply(replyText, inserted ? "added" : "not added");
}
