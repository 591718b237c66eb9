/*
 * Holds the text that NewAppFiles puts together for both languages. The page, the style sheet and
 * the README are shared; the CMake list, the request plug-in and the wrapper around the page come
 * once for C++ and once for C. Two more placeholders, @EXT@ and @JSON_PACKAGE@, stand for what
 * differs in the README, and Filled replaces all four after the page is wrapped. The page's
 * script, the style sheet and the request plug-ins are tied together by element ids and by the
 * JSON fields action, id, text, items and error, so a change to one has to be matched in the
 * others.
 */
#pragma once
// The files --new-app writes (new_app.h), as templates: "@NAME@" stands for
// the app's name, "@TABLE@" for the name of its table (the app's name made a
// plain SQL identifier). The page's HTML is one text, wrapped as C++ or as C.

#include <string_view>

namespace orvel::shell::new_app_templates {

// The app's page. Its script shows every failure on the page: an empty reply
// (no request plug-in, or one that crashed or stored nothing), a reply that
// is no JSON, and the plug-in's own {"error": ...}.
inline constexpr std::string_view kPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@NAME@</title>
<link rel="stylesheet" href="@NAME@.css">
</head>
<body>
<h1>@NAME@</h1>
<form id="add">
  <input id="text" required maxlength="1000" placeholder="A new item — any text"> <button>Add</button>
</form>
<ul id="items"></ul>
<p id="problem" role="alert"></p>
<script>
  // A JSON request is a GET whose path is the JSON object, encoded twice (the
  // server decodes the path twice). "search" names the app and "m": 1 sends
  // the request to @NAME@.dll, whose reply is the response's body.
  async function call(request) {
    const body = JSON.stringify({ search: '?@NAME@', m: 1, ...request });
    const response = await fetch('/' + encodeURIComponent(encodeURIComponent(body)),
                                 { cache: 'no-store' });
    const text = await response.text();
    if (!text) {
      throw new Error('@NAME@.dll gave no answer: is it in the app folder, and did it crash? ' +
                      'The server says why on its output.');
    }
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new Error('@NAME@.dll answered with no JSON: ' + text.slice(0, 200));
    }
    if (reply.error) throw new Error('@NAME@.dll: ' + reply.error);
    if (!Array.isArray(reply.items)) throw new Error('@NAME@.dll answered without items: ' + text.slice(0, 200));
    return reply.items;
  }

  // Runs one request and shows the items of its reply, or what went wrong.
  async function run(request) {
    const problem = document.getElementById('problem');
    try {
      const rows = (await call(request)).map((item) => {
        const remove = document.createElement('button');
        remove.textContent = 'Delete';
        remove.onclick = () => run({ action: 'delete', id: item.id });
        const row = document.createElement('li');
        row.append(item.text, ' ', remove);
        return row;
      });
      document.getElementById('items').replaceChildren(...rows);
      problem.textContent = '';
      return true;
    } catch (error) {
      problem.textContent = error.message;
      return false;
    }
  }

  document.getElementById('add').onsubmit = async (event) => {
    event.preventDefault();
    const text = document.getElementById('text');
    if (await run({ action: 'add', text: text.value })) text.value = '';
  };
  run({ action: 'list' });
</script>
</body>
</html>
)html";

// The selectors follow the page: #problem is the paragraph in which the script shows an error's
// message, and "li button" matches the Delete button it makes for each item, so renaming either
// there means changing it here. The page links the sheet by its bare name, @NAME@.css, which is
// why it has to end up in the same folder as the page; static/ exists only in the app's sources.
inline constexpr std::string_view kStyle = R"css(/* The @NAME@ app's style sheet, a static file of the app: the install step
   puts it beside the page in the app folder. */
body { font-family: sans-serif; max-width: 40em; margin: 2em auto; }
#problem { color: #b00020; }
li button { margin-left: 0.5em; }
)css";

inline constexpr std::string_view kCppCMakeLists = R"tmpl(# Builds the @NAME@ app: @NAME@.qrl (the page plug-in) and @NAME@.dll (the
# request plug-in) in the build folder; `cmake --install build` puts them and
# the files of static/ into the app folder. See README.md.
cmake_minimum_required(VERSION 3.25)
project(@NAME@ LANGUAGES CXX)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The SDK of Orvel Server: found in /usr or /usr/local by itself, elsewhere
# through -DCMAKE_PREFIX_PATH=<its prefix>.
find_package(Orvel 0.9 REQUIRED)
find_package(ODBC REQUIRED)             # the server's database connection: unixodbc-dev
find_package(nlohmann_json 3 REQUIRED)  # JSON: nlohmann-json3-dev

orvel_add_app(NAME @NAME@
  PAGE_SOURCES @NAME@_page.cpp
  REQUEST_SOURCES @NAME@_request.cpp)
target_link_libraries(@NAME@_request PRIVATE ODBC::ODBC nlohmann_json::nlohmann_json)

# `cmake --install build` puts the app into the per-user app folder
# (~/.local/share/orvel-server/www), or into the folder named at configure
# time with -DORVEL_APP_FOLDER=<folder>.
orvel_install_app(NAME @NAME@ FILES static/@NAME@.css)
)tmpl";

// Ends inside an open raw literal: the page's HTML follows directly, and kCppPageEnd closes it.
// Nothing may stand between the last parenthesis here and the end of this template, since even a
// line break would become the first character of the page. The inner literal uses the delimiter
// html and the outer one tmpl, so neither ends the other early. In a raw literal the page's quotes
// and backslashes need no escaping, but the page must not contain the inner closing sequence.
inline constexpr std::string_view kCppPageStart = R"tmpl(// The @NAME@ app's page plug-in (@NAME@.qrl). The server calls GetHtml when
// it builds its app catalogue and writes the page to @NAME@.html in its app
// folder, where browsers fetch it.

#include <orvel/plugin.h>

namespace {

// The whole page. In C++, ov_char16 is char16_t, so a u"..." literal is the
// UTF-16 text GetHtml returns, characters beyond ASCII included. A static
// array outlives the call: the server copies the page at once.
constexpr ov_char16 kPage[] = uR"html()tmpl";

// Begins with the sequence that closes the literal opened in kCppPageStart, so it must follow the
// page's HTML with nothing in between. The page's own final line break stays part of the text
// served. The parameters of GetHtml are unnamed because it reads none of them, which C++ allows in
// a definition.
inline constexpr std::string_view kCppPageEnd = R"tmpl()html";

}  // namespace

// The page needs neither the app folder nor the app name, nor `reserved`.
OV_EXPORT const ov_char16* GetHtml(const char*, const char*, const void*) { return kPage; }
)tmpl";

// The table is made on each call when missing, before the action is looked at, so the first
// request of a new app needs no set-up. A request without an action counts as list. Add and delete
// both go on to the SELECT, so the page can redraw the whole list from one reply. The column
// numbers 1 and 2 follow the SELECT's order and change with it. A missing text or id, or a request
// that does not parse, throws and becomes an error reply through the inner catch; the outer one
// takes what fails while that reply is built or sent.
inline constexpr std::string_view kCppRequest = R"tmpl(// The @NAME@ app's request plug-in (@NAME@.dll). It keeps a list of items in
// the table @TABLE@ of the server's database and answers the page:
//   {"action":"list"}              the items
//   {"action":"add","text":"..."}  adds an item, then the items
//   {"action":"delete","id":3}     deletes one, then the items
// with {"items":[{"id":1,"text":"..."},...]}, or {"error":"..."}.
// The server loads the plug-in for each call and unloads it after, so the
// items live in the database; request values reach it as bound parameters.

#include <orvel/plugin.h>
#include <orvel/sql.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

json Answer(OvConnection db, const json& request) {
  orvel::SqlRun(db, "CREATE TABLE IF NOT EXISTS @TABLE@ (id INTEGER PRIMARY KEY, text VARCHAR(1000) NOT NULL)");
  const std::string action = request.value("action", "list");
  if (action == "add") {
    orvel::SqlRun(db, "INSERT INTO @TABLE@ (text) VALUES (?)", {request.at("text").get<std::string>()});
  } else if (action == "delete") {
    orvel::SqlRun(db, "DELETE FROM @TABLE@ WHERE id = ?", {std::to_string(request.at("id").get<long long>())});
  } else if (action != "list") {
    throw std::runtime_error("unknown action " + action);
  }
  json items = json::array();
  const orvel::SqlRows rows = orvel::SqlRun(db, "SELECT id, text FROM @TABLE@ ORDER BY id");
  while (ovSqlNext(rows.get())) items.push_back({{"id", ovSqlInteger(rows.get(), 1)}, {"text", orvel::SqlText(rows, 2)}});
  return {{"items", items}};
}

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection db, OvString requestJson, OvString* replyText) {
  try {  // No exception may leave an export.
    json reply;
    try {
      // The page's JSON object, with "ovpath" and "ovname" added by the server.
      const std::unique_ptr<char, decltype(&free)> request(ovRequestUtf8(requestJson, nullptr), &free);
      reply = Answer(db, json::parse(request ? request.get() : ""));
    } catch (const std::exception& error) {
      reply = {{"error", error.what()}};
    }
    // Compact; a text that is not UTF-8 gets U+FFFD instead of an exception.
    const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    ovReplyJson(replyText, text.data(), text.size());
  } catch (...) {
    // Out of memory: the reply stays empty, and the page says so.
  }
}
)tmpl";

inline constexpr std::string_view kReadme = R"tmpl(# @NAME@

An app for Orvel Server, made by `orvel-server --new-app @NAME@`: a list of
items that the server's database keeps (the table `@TABLE@`).

| file | becomes | what it does |
|---|---|---|
| `@NAME@_page.@EXT@` | `@NAME@.qrl` | page plug-in: `GetHtml` returns the app's page, which the server writes to `@NAME@.html` |
| `@NAME@_request.@EXT@` | `@NAME@.dll` | request plug-in: `ovGetReponse` answers the page's JSON requests (list, add, delete) |
| `static/@NAME@.css` | `@NAME@.css` | a static file of the app, served as it is |

## Build

You need CMake, a compiler, the Orvel Server SDK (the package
`orvel-server-dev`, which brings `unixodbc-dev` and @JSON_PACKAGE@ along), or an
install of it from a build of Orvel Server with
`cmake --install <build folder> --prefix <prefix> --component dev`:

    cmake -S . -B build                                  # SDK in /usr or /usr/local
    cmake -S . -B build -DCMAKE_PREFIX_PATH=$HOME/orvel  # SDK in another prefix
    cmake --build build

## Install

    cmake --install build

puts `@NAME@.qrl`, `@NAME@.dll` and `@NAME@.css` into the per-user app folder
`~/.local/share/orvel-server/www` (`$XDG_DATA_HOME/orvel-server/www` when
that is set), the folder an installed `orvel-server` serves by default. For
another folder, name it once when you configure:

    cmake -S . -B build -DORVEL_APP_FOLDER=/srv/www

Each file is copied beside its place under a temporary name and renamed into
place, so a running server never loads or serves half a file.

## The loop

Start the server (`orvel-server`), open `http://localhost:8917/@NAME@.html`,
add and delete items. Change `@NAME@_request.@EXT@`, then

    cmake --build build && cmake --install build

and the next request runs the new code; reload the page for a changed page
plug-in. `/usr/share/doc/orvel-server-dev/writing-apps.md` describes the
contract in full.
)tmpl";

// The C counterpart of kCppCMakeLists, with the same target and install names, so the README's
// commands hold for both. It enables C alone as the project's language. Requiring the standard
// matters here: CMake would otherwise accept an older one when the compiler lacks C11, and the
// page's literals would not compile.
inline constexpr std::string_view kCCMakeLists = R"tmpl(# Builds the @NAME@ app: @NAME@.qrl (the page plug-in) and @NAME@.dll (the
# request plug-in) in the build folder; `cmake --install build` puts them and
# the files of static/ into the app folder. See README.md.
cmake_minimum_required(VERSION 3.25)
project(@NAME@ LANGUAGES C)

# C11 for the page's u"..." literal.
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)

# The SDK of Orvel Server: found in /usr or /usr/local by itself, elsewhere
# through -DCMAKE_PREFIX_PATH=<its prefix>.
find_package(Orvel 0.9 REQUIRED)
find_package(ODBC REQUIRED)   # the server's database connection: unixodbc-dev
find_package(cJSON REQUIRED)  # JSON: libcjson-dev

orvel_add_app(NAME @NAME@
  PAGE_SOURCES @NAME@_page.c
  REQUEST_SOURCES @NAME@_request.c)
target_link_libraries(@NAME@_request PRIVATE ODBC::ODBC cjson)

# `cmake --install build` puts the app into the per-user app folder
# (~/.local/share/orvel-server/www), or into the folder named at configure
# time with -DORVEL_APP_FOLDER=<folder>.
orvel_install_app(NAME @NAME@ FILES static/@NAME@.css)
)tmpl";

// The C page plug-in: the page's lines as u"..." literals go between these.
inline constexpr std::string_view kCPageStart = R"tmpl(/* The @NAME@ app's page plug-in (@NAME@.qrl). The server calls GetHtml when
   it builds its app catalogue and writes the page to @NAME@.html in its app
   folder, where browsers fetch it. */

#include <orvel/plugin.h>

/* The whole page. A C11 u"..." literal holds UTF-16 in uint16_t units, as
   ov_char16 is, characters beyond ASCII included. A static array outlives the
   call: the server copies the page at once. */
static const ov_char16 kPage[] =
)tmpl";

// Unlike kCppPageEnd, this does not close the array: CPage has already written the last literal
// and its semicolon. The text starts with a line break, which leaves an empty line after the
// array. C before C23 does not allow unnamed parameters in a definition, so they are named and
// cast to void to keep the compiler from warning that they are unused.
inline constexpr std::string_view kCPageEnd = R"tmpl(
/* The page needs neither the app folder nor the app name, nor `reserved`. */
OV_EXPORT const ov_char16 *GetHtml(const char *appFolder, const char *appName, const void *reserved) {
  (void)appFolder;
  (void)appName;
  (void)reserved;
  return kPage;
}
)tmpl";

// Errors travel as return values here: Change gives NULL on success or a constant string, which
// nobody frees, and Items gives NULL when the SELECT fails, which becomes the list message. cJSON
// accepts NULL in its getters and in cJSON_AddArrayToObject, so a missing field or reply needs no
// test of its own. An id arrives as a double, and "%.0f" turns 3 into "3" without a decimal point
// for binding. Each result goes back to its own release function: printed text to cJSON_free,
// trees to cJSON_Delete, the converted request and column texts to free.
inline constexpr std::string_view kCRequest = R"tmpl(/* The @NAME@ app's request plug-in (@NAME@.dll). It keeps a list of items in
   the table @TABLE@ of the server's database and answers the page:
     {"action":"list"}              the items
     {"action":"add","text":"..."}  adds an item, then the items
     {"action":"delete","id":3}     deletes one, then the items
   with {"items":[{"id":1,"text":"..."},...]}, or {"error":"..."}.
   The server loads the plug-in for each call and unloads it after, so the
   items live in the database; request values reach it as bound parameters. */

#include <cjson/cJSON.h>
#include <orvel/plugin.h>
#include <orvel/sql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a statement that gives no rows, with one parameter or none (NULL). */
static int Run(OvConnection db, const char *sql, const char *param) {
  SQLHSTMT statement = ovSqlRun(db, sql, &param, param != NULL);
  ovSqlClose(statement);
  return statement != NULL;
}

/* Carries out the request's action; NULL, or why it could not. */
static const char *Change(OvConnection db, const cJSON *request) {
  const char *action = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request, "action"));
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(request, "id");
  char number[32];
  if (!Run(db, "CREATE TABLE IF NOT EXISTS @TABLE@ (id INTEGER PRIMARY KEY, text VARCHAR(1000) NOT NULL)", NULL)) {
    return "the database refused to make the table";
  }
  if (action == NULL || strcmp(action, "list") == 0) return NULL;
  if (strcmp(action, "add") == 0) {
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request, "text"));
    if (text == NULL) return "add needs a text";
    return Run(db, "INSERT INTO @TABLE@ (text) VALUES (?)", text) ? NULL : "the database refused the item";
  }
  if (strcmp(action, "delete") == 0 && cJSON_IsNumber(id)) {
    snprintf(number, sizeof number, "%.0f", id->valuedouble);
    return Run(db, "DELETE FROM @TABLE@ WHERE id = ?", number) ? NULL : "the database refused to delete";
  }
  return "unknown action, or delete without an id";
}

/* {"items":[...]}, or NULL when the items cannot be read. */
static cJSON *Items(OvConnection db) {
  SQLHSTMT rows = ovSqlRun(db, "SELECT id, text FROM @TABLE@ ORDER BY id", NULL, 0);
  cJSON *reply = rows != NULL ? cJSON_CreateObject() : NULL;
  cJSON *items = cJSON_AddArrayToObject(reply, "items");
  while (items != NULL && ovSqlNext(rows)) {
    cJSON *item = cJSON_CreateObject();
    char *text = ovSqlText(rows, 2);
    cJSON_AddNumberToObject(item, "id", (double)ovSqlInteger(rows, 1));
    cJSON_AddStringToObject(item, "text", text != NULL ? text : "");
    free(text);
    cJSON_AddItemToArray(items, item);
  }
  ovSqlClose(rows);
  return reply;
}

OV_EXPORT void ovGetReponse(OvConnection db, OvString requestJson, OvString *replyText) {
  /* The page's JSON object, with "ovpath" and "ovname" added by the server. */
  char *text = ovRequestUtf8(requestJson, NULL);
  cJSON *request = cJSON_Parse(text);
  const char *error = request == NULL ? "the request is no JSON" : Change(db, request);
  cJSON *reply = error == NULL ? Items(db) : NULL;
  char *json;
  if (reply == NULL) {
    reply = cJSON_CreateObject();
    cJSON_AddStringToObject(reply, "error", error != NULL ? error : "the database refused to list the items");
  }
  json = cJSON_PrintUnformatted(reply);
  /* Out of memory: the reply stays empty, and the page says so. */
  if (json != NULL) ovReplyJson(replyText, json, strlen(json));
  cJSON_free(json);
  cJSON_Delete(reply);
  cJSON_Delete(request);
  free(text);
}
)tmpl";

}  // namespace orvel::shell::new_app_templates
