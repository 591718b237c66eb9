/*
 * Statements on the server's shared database connection (the OvConnection a
 * request plug-in receives) in a few calls, over the ODBC driver manager
 * (link with -lodbc; CMake: ODBC::ODBC).
 *
 * Every value from a request goes in as a bound parameter: the "?" marks of
 * the SQL text are filled with texts that the database stores and compares as
 * data, whatever characters they hold, so a request can never change what a
 * statement does. Keep the SQL text itself a constant of the plug-in.
 *
 *   SQLHSTMT rows = ovSqlRun(connection, "SELECT id, text FROM items WHERE text = ?", params, 1);
 *   while (rows != NULL && ovSqlNext(rows)) { long long id = ovSqlInteger(rows, 1); ... }
 *   ovSqlClose(rows);
 *
 * Plain C (C99) with inline functions, usable from C and C++; C++ gets a
 * statement that closes itself and std::string texts at the end.
 */
#ifndef ORVEL_SQL_H
#define ORVEL_SQL_H

#include <orvel/plugin.h>
#include <sql.h>
#include <sqlext.h>

#ifdef __cplusplus
#define OV_SQL_CAST(type, value) static_cast<type>(value)
/* ODBC takes its input texts through pointers to non-const. */
#define OV_SQL_INPUT(type, text) reinterpret_cast<type>(const_cast<char *>(text))
extern "C" {
#else
#define OV_SQL_CAST(type, value) ((type)(value))
#define OV_SQL_INPUT(type, text) ((type)(text))
#endif

/* The most "?" marks ovSqlRun binds. */
#define OV_SQL_MAX_PARAMS 16

/* Column texts are read in pieces of this many bytes. */
#define OV_SQL_PIECE_BYTES 1024

/*
 * Prepares `sql` (UTF-8) on the connection, binds the `count` zero-terminated
 * UTF-8 texts of `params` to its "?" marks in order (a null text is SQL
 * NULL) and runs it. Returns the statement, positioned before its first row,
 * which the caller releases with ovSqlClose; or null when it cannot be
 * prepared or run, or `count` is above OV_SQL_MAX_PARAMS. A statement that
 * changes no row (a DELETE that finds nothing) counts as run.
 */
static inline SQLHSTMT ovSqlRun(OvConnection connection, const char *sql, const char *const *params,
                                int count) {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  SQLLEN lengths[OV_SQL_MAX_PARAMS];
  SQLRETURN result;
  int i;
  if (count < 0 || count > OV_SQL_MAX_PARAMS) return SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, OV_SQL_CAST(SQLHDBC, connection), &statement))) {
    return SQL_NULL_HSTMT;
  }
  result = SQLPrepare(statement, OV_SQL_INPUT(SQLCHAR *, sql), SQL_NTS);
  for (i = 0; i < count && SQL_SUCCEEDED(result); ++i) {
    const size_t length = params[i] != NULL ? strlen(params[i]) : 0;
    lengths[i] = params[i] != NULL ? OV_SQL_CAST(SQLLEN, length) : SQL_NULL_DATA;
    /* The column size must not be 0; a text's own length serves. */
    result = SQLBindParameter(statement, OV_SQL_CAST(SQLUSMALLINT, i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                              SQL_VARCHAR, length > 0 ? length : 1, 0,
                              OV_SQL_INPUT(SQLPOINTER, params[i]),
                              OV_SQL_CAST(SQLLEN, length), &lengths[i]);
  }
  if (SQL_SUCCEEDED(result)) result = SQLExecute(statement);
  if (!SQL_SUCCEEDED(result) && result != SQL_NO_DATA) {
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return SQL_NULL_HSTMT;
  }
  return statement;
}

/* Moves to the statement's next row: 1, or 0 after the last row or on an error. */
static inline int ovSqlNext(SQLHSTMT statement) {
  return statement != SQL_NULL_HSTMT && SQL_SUCCEEDED(SQLFetch(statement)) ? 1 : 0;
}

/* The number in the column (1 for the first) of the current row; 0 for NULL or on an error. */
static inline long long ovSqlInteger(SQLHSTMT statement, int column) {
  SQLBIGINT value = 0;
  SQLLEN indicator = 0;
  if (!SQL_SUCCEEDED(SQLGetData(statement, OV_SQL_CAST(SQLUSMALLINT, column), SQL_C_SBIGINT, &value, 0,
                                &indicator)) ||
      indicator == SQL_NULL_DATA) {
    return 0;
  }
  return value;
}

/*
 * The text of the column (1 for the first) of the current row as
 * zero-terminated UTF-8 in a block from malloc, which the caller releases
 * with free(); NULL reads as "". Returns null on an error or when memory runs
 * out. A column is read once: call this at most once per column and row.
 */
static inline char *ovSqlText(SQLHSTMT statement, int column) {
  size_t size = 0;
  char *text = OV_SQL_CAST(char *, malloc(1));
  if (text == NULL) return NULL;
  text[0] = '\0';
  for (;;) {
    char piece[OV_SQL_PIECE_BYTES];
    SQLLEN indicator = 0;
    size_t got;
    char *grown;
    const SQLRETURN result = SQLGetData(statement, OV_SQL_CAST(SQLUSMALLINT, column), SQL_C_CHAR, piece,
                                        sizeof piece, &indicator);
    if (result == SQL_NO_DATA || (SQL_SUCCEEDED(result) && indicator == SQL_NULL_DATA)) return text;
    if (!SQL_SUCCEEDED(result)) break;
    /* A piece that was cut short fills the buffer less its zero. */
    got = result == SQL_SUCCESS && indicator >= 0 && OV_SQL_CAST(size_t, indicator) < sizeof piece
              ? OV_SQL_CAST(size_t, indicator)
              : sizeof piece - 1;
    grown = OV_SQL_CAST(char *, realloc(text, size + got + 1));
    if (grown == NULL) break;
    text = grown;
    memcpy(text + size, piece, got);
    size += got;
    text[size] = '\0';
    if (result == SQL_SUCCESS) return text;
  }
  free(text);
  return NULL;
}

/* Releases a statement of ovSqlRun; null is accepted and ignored. */
static inline void ovSqlClose(SQLHSTMT statement) {
  if (statement != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

#ifdef __cplusplus
}  // extern "C"

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel {

struct SqlClose {
  void operator()(void *statement) const { ovSqlClose(statement); }
};

// A statement of ovSqlRun that releases itself; .get() is the SQLHSTMT.
using SqlRows = std::unique_ptr<void, SqlClose>;

// ovSqlRun with the parameters as a list of texts; throws std::runtime_error
// naming the statement when it cannot be prepared or run.
inline SqlRows SqlRun(OvConnection connection, const char *sql, std::initializer_list<std::string> params = {}) {
  std::vector<const char *> texts;
  for (const std::string &param : params) texts.push_back(param.c_str());
  SqlRows rows(ovSqlRun(connection, sql, texts.data(), static_cast<int>(texts.size())));
  if (!rows) throw std::runtime_error(std::string("the database refused: ") + sql);
  return rows;
}

// ovSqlText as a std::string; throws std::runtime_error when the column cannot be read.
inline std::string SqlText(const SqlRows &rows, int column) {
  const std::unique_ptr<char, decltype(&free)> text(ovSqlText(rows.get(), column), &free);
  if (!text) throw std::runtime_error("a column could not be read");
  return text.get();
}

}  // namespace orvel
#endif

#undef OV_SQL_CAST
#undef OV_SQL_INPUT

#endif /* ORVEL_SQL_H */
