#include "shell/new_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/unique_fd.h"

namespace orvel::shell {
namespace {

// Every "@NAME@" of a template becomes the app's name.
constexpr std::string_view kNamePlaceholder = "@NAME@";

constexpr std::string_view kCMakeListsTemplate = R"tmpl(# Builds the @NAME@ app: @NAME@.qrl (the page plug-in) and @NAME@.dll (the
# request plug-in) in the build folder. See README.md.
cmake_minimum_required(VERSION 3.25)
project(@NAME@ LANGUAGES CXX)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The SDK of Orvel Server: found in /usr or /usr/local by itself, elsewhere
# through -DCMAKE_PREFIX_PATH=<its prefix>.
find_package(Orvel REQUIRED)

orvel_add_app(NAME @NAME@
  PAGE_SOURCES @NAME@_page.cpp
  REQUEST_SOURCES @NAME@_request.cpp)
)tmpl";

constexpr std::string_view kPageTemplate = R"tmpl(// The @NAME@ app's page plug-in (@NAME@.qrl). The server calls GetHtml when
// it builds its app catalogue (at start-up and on every refresh) and writes
// the page to @NAME@.html in its app folder, where browsers fetch it.

#include <orvel/plugin.h>

namespace {

// The whole page. In C++, ov_char16 is char16_t, so a u"..." literal is the
// UTF-16 text GetHtml returns, characters beyond ASCII included. A static
// array outlives the call: the server copies the page at once and never
// frees it.
constexpr ov_char16 kPage[] = uR"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@NAME@</title>
</head>
<body>
<h1>@NAME@</h1>
<p>Type a name — the request plug-in @NAME@.dll answers with a greeting.</p>
<form id="ask">
  <input id="name" value="Zoë" required> <button>Greet</button>
</form>
<p id="greeting"></p>
<script>
  // A JSON request is a GET whose path is the JSON object. The server decodes
  // the path twice, so the page encodes it twice. "search" names the app
  // ("?" and its name), and "m": 1 sends the request to @NAME@.dll.
  async function call(request) {
    const body = JSON.stringify({ search: '?@NAME@', m: 1, ...request });
    const response = await fetch('/' + encodeURIComponent(encodeURIComponent(body)),
                                 { cache: 'no-store' });
    const text = await response.text();
    if (!text) throw new Error('@NAME@.dll gave no answer');
    return JSON.parse(text);
  }
  document.getElementById('ask').onsubmit = async (event) => {
    event.preventDefault();
    const shown = document.getElementById('greeting');
    try {
      shown.textContent = (await call({ name: document.getElementById('name').value })).greeting;
    } catch (error) {
      shown.textContent = error.message;
    }
  };
</script>
</body>
</html>
)html";

}  // namespace

// The page needs neither the app folder nor the app name, nor `reserved`.
OV_EXPORT const ov_char16* GetHtml(const char*, const char*, const void*) { return kPage; }
)tmpl";

constexpr std::string_view kRequestTemplate = R"tmpl(// The @NAME@ app's request plug-in (@NAME@.dll). It answers the JSON
// requests of the page: {"name":"Zoë",...} gets
//   {"greeting":"Hello, Zoë — welcome to @NAME@!"}
//
// The server loads the plug-in for each call and unloads it straight after,
// so nothing kept in a variable survives to the next request: keep state in
// files or in the server's database (the OvConnection argument, an ODBC
// connection handle).

#include <orvel/plugin.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Reads the JSON text whose opening quote is json[pos] and leaves `pos` after
// its closing quote. Returns the text with its escapes undone, or nothing when
// it is cut short or holds an unknown \u escape. A \uXXXX escape is one
// UTF-16 unit, so surrogate pairs need no care here.
std::optional<std::u16string> ReadText(std::u16string_view json, std::size_t& pos) {
  std::u16string text;
  for (++pos; pos < json.size(); ++pos) {
    char16_t c = json[pos];
    if (c == u'"') {
      ++pos;
      return text;
    }
    if (c == u'\\') {
      if (++pos == json.size()) return std::nullopt;
      c = json[pos];
      switch (c) {
        case u'b': c = u'\b'; break;
        case u'f': c = u'\f'; break;
        case u'n': c = u'\n'; break;
        case u'r': c = u'\r'; break;
        case u't': c = u'\t'; break;
        case u'u': {
          if (json.size() - pos <= 4) return std::nullopt;
          unsigned value = 0;
          for (char16_t digit : json.substr(pos + 1, 4)) {
            const unsigned lower = digit | 0x20u;
            if (digit >= u'0' && digit <= u'9') {
              value = value * 16 + static_cast<unsigned>(digit - u'0');
            } else if (lower >= u'a' && lower <= u'f') {
              value = value * 16 + (lower - u'a' + 10);
            } else {
              return std::nullopt;
            }
          }
          c = static_cast<char16_t>(value);
          pos += 4;
          break;
        }
        default: break;  // \" \\ and \/ stand for the character itself.
      }
    }
    text.push_back(c);
  }
  return std::nullopt;
}

// The text of the member `name` of the JSON object `json`: nothing when the
// object has no such member or its value is not a text. Members of objects
// inside the object do not count; of two members of the name, the first
// counts.
std::optional<std::u16string> TextMember(std::u16string_view json, std::u16string_view name) {
  int depth = 0;
  bool member_name_next = false;  // After "{" or "," of the object itself.
  for (std::size_t pos = 0; pos < json.size();) {
    const char16_t c = json[pos];
    if (c != u'"') {
      if (c == u'{' || c == u'[') ++depth;
      if (c == u'}' || c == u']') --depth;
      if (c == u'{' || c == u',') {
        member_name_next = depth == 1;
      } else if (!IsBlank(c)) {
        member_name_next = false;
      }
      ++pos;
      continue;
    }
    const bool is_member_name = member_name_next;
    member_name_next = false;
    const std::optional<std::u16string> text = ReadText(json, pos);
    if (!text) return std::nullopt;
    if (!is_member_name || *text != name) continue;
    while (pos < json.size() && (IsBlank(json[pos]) || json[pos] == u':')) ++pos;
    if (pos == json.size() || json[pos] != u'"') return std::nullopt;
    return ReadText(json, pos);
  }
  return std::nullopt;
}

// Appends `text` (UTF-8) as a JSON text in quotes. Besides the quote, the
// backslash and control characters, "<", ">" and "&" are escaped too: the
// server sends the reply as text/html, and a browser sent straight to a
// request's address must find no markup in it.
void AppendJsonText(std::string& out, std::string_view text) {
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

std::string Answer(std::u16string_view request) {
  std::u16string name = TextMember(request, u"name").value_or(u"");
  if (name.empty()) name = u"stranger";
  // The name in UTF-8: measure, then convert (a lone surrogate becomes U+FFFD).
  std::string name_utf8(ovUtf16ToUtf8(name.data(), name.size(), nullptr), '\0');
  ovUtf16ToUtf8(name.data(), name.size(), name_utf8.data());

  std::string reply = "{\"greeting\":";
  AppendJsonText(reply, "Hello, " + name_utf8 + " — welcome to @NAME@!");
  reply += '}';
  return reply;
}

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection, OvString requestJson, OvString* replyText) {
  // The request is the page's JSON object with "ovpath" (the app folder) and
  // "ovname" (the app's name) added by the server. In C++ an OvString reads
  // as a std::u16string_view, since ov_char16 is char16_t.
  try {
    const std::string reply = Answer(std::u16string_view(requestJson, ovStringLength(requestJson)));
    // Converts the UTF-8 reply and frees any reply stored before.
    ovReplyUtf8(replyText, reply.data(), reply.size());
  } catch (...) {
    // Out of memory: the reply stays empty. No exception may leave an export.
  }
}
)tmpl";

constexpr std::string_view kReadmeTemplate = R"tmpl(# @NAME@

An app for Orvel Server, made by `orvel-server --new-app @NAME@`.

| file | builds | what it does |
|---|---|---|
| `@NAME@_page.cpp` | `@NAME@.qrl` | page plug-in: `GetHtml` returns the app's page, which the server writes to `@NAME@.html` |
| `@NAME@_request.cpp` | `@NAME@.dll` | request plug-in: `ovGetReponse` answers the page's JSON requests |

## Build

You need CMake, a C++ compiler and the Orvel Server SDK: the package
`orvel-server-dev`, or an install of it from a build of Orvel Server,
`cmake --install <build folder> --prefix <prefix> --component dev`. With the
SDK in `/usr` or `/usr/local`:

    cmake -S . -B build
    cmake --build build

With the SDK in another prefix, name it (the folder that holds
`include/orvel/plugin.h` and `lib/cmake/Orvel/`):

    cmake -S . -B build -DCMAKE_PREFIX_PATH=$HOME/orvel
    cmake --build build

Either way the build folder then holds `@NAME@.qrl` and `@NAME@.dll`.

## Run

Put both files into the app folder of the server: the folder it serves
(`--app-folder`; for an installed program without that option,
`~/.local/share/orvel-server/www/`), beside its `main.ini`. Copy each under
another name and rename it into place, so that a running server never loads
a half-written file:

    www=~/.local/share/orvel-server/www
    for file in @NAME@.qrl @NAME@.dll; do
      cp build/$file $www/.$file.new && mv -f $www/.$file.new $www/$file
    done

The server writes the page `@NAME@.html` at start-up and on every refresh
(the window's Refresh button, or `kill -HUP <pid>` for a headless server).
Open `http://127.0.0.1:<port>/@NAME@.html`, type a name and press Greet. A
replaced `@NAME@.dll` answers from its next request on.

`/usr/share/doc/orvel-server-dev/writing-apps.md` (installed with the SDK)
describes the contract in full: who owns which string, the database
connection, and loading per call.
)tmpl";

std::string WithName(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t found = text.find(kNamePlaceholder); found != std::string_view::npos;
       found = text.find(kNamePlaceholder)) {
    out.append(text.substr(0, found));
    out.append(name);
    text.remove_prefix(found + kNamePlaceholder.size());
  }
  out.append(text);
  return out;
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Creates the file `path`, which must not exist yet, holding `content`.
void WriteNewFile(const std::string& path, std::string_view content) {
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot make " + path);
  while (!content.empty()) {
    const ssize_t written = ::write(file.Get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(file.Release()) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

}  // namespace

bool IsNewAppName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNewAppNameBytes || name.front() == '-') return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

std::vector<NewAppFile> NewAppFiles(std::string_view name) {
  const std::string prefix(name);
  return {
      {"CMakeLists.txt", WithName(kCMakeListsTemplate, name)},
      {prefix + "_page.cpp", WithName(kPageTemplate, name)},
      {prefix + "_request.cpp", WithName(kRequestTemplate, name)},
      {"README.md", WithName(kReadmeTemplate, name)},
  };
}

void WriteNewApp(std::string_view name, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw std::runtime_error(folder + " exists and is not a folder");
    if (!fs::is_empty(folder, error) || error) {
      throw std::runtime_error(folder + " is not empty; name a new or empty folder for the app");
    }
  } else if (!fs::create_directories(folder, error) && error) {
    throw std::system_error(error, "cannot make " + folder);
  }
  for (const NewAppFile& file : NewAppFiles(name)) WriteNewFile(folder + "/" + file.name, file.content);
}

int RunNewApp(std::string_view name, const std::string& folder) {
  const std::string target = folder.empty() ? std::string(name) : folder;
  try {
    WriteNewApp(name, target);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvel-server: %s\n", error.what());
    return 1;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(target, error).lexically_normal();
  std::string shown = error ? target : absolute.string();
  if (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
  const std::string app(name);
  std::printf(
      "orvel-server: made the app %s in %s\n"
      "Build it with\n"
      "  cmake -S %s -B %s/build && cmake --build %s/build\n"
      "(add -DCMAKE_PREFIX_PATH=<prefix> when the SDK is not in /usr or /usr/local), then put\n"
      "%s.qrl and %s.dll from the build folder into the app folder; see %s/README.md.\n",
      app.c_str(), shown.c_str(), shown.c_str(), shown.c_str(), shown.c_str(), app.c_str(), app.c_str(),
      shown.c_str());
  return 0;
}

}  // namespace orvel::shell
