#pragma once
// `orvel-server --new-app NAME [DIR] [--c]`: writes the folder of a new app
// that builds against the installed SDK (find_package(Orvel) and
// orvel_add_app), installs into an app folder, and keeps a list of items in
// the server's database. The files are made from templates held
// in the program, so the command needs nothing but the program itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::shell {

// The longest app name --new-app accepts, in bytes. Far below the 255-byte
// limit of a file name, which every name made of it must fit (NAME.html,
// NAME_request.cpp, and the build's NAME_request.dir); long enough for any
// name a person would type.
inline constexpr std::size_t kMaxNewAppNameBytes = 64;

// Whether `name` can name a new app: 1 to kMaxNewAppNameBytes ASCII letters,
// digits, '-' and '_', not beginning with '-' (it would read as an option).
// Such a name is a plain file name, a CMake target name, and a text that
// stands in the page's HTML and script without any escaping.
bool IsNewAppName(std::string_view name);

struct NewAppFile {
  std::string name;  // the file's path in the app's folder ("static/NAME.css")
  std::string content;
};

// The language of the plug-ins --new-app writes: C++ (with nlohmann-json) or
// C (--c, with cJSON).
enum class NewAppLanguage { kCpp, kC };

// The files of the app `name` (IsNewAppName): CMakeLists.txt (finds the SDK,
// ODBC and the JSON library, builds both plug-ins, installs them with the
// static files), NAME_page.cpp/.c (the page plug-in: a list of items with
// add and delete, showing every failure on the page), NAME_request.cpp/.c
// (the request plug-in: list, add and delete on the table NAME_items of the
// server's database, made when missing), static/NAME.css and README.md.
std::vector<NewAppFile> NewAppFiles(std::string_view name, NewAppLanguage language = NewAppLanguage::kCpp);

// Writes NewAppFiles(name, language) into `folder`, which is made (with its missing
// parents) when it does not exist. Throws std::runtime_error naming the
// folder when it exists and is not an empty folder, and std::system_error
// naming the path when a folder or a file cannot be made. A file is never
// overwritten: each is created only where none is.
void WriteNewApp(std::string_view name, const std::string& folder,
                 NewAppLanguage language = NewAppLanguage::kCpp);

// Runs --new-app NAME [DIR] [--c]: writes the app into `folder` (./NAME when it is
// empty), then prints on stdout what was written and how to build it, or one
// line on stderr saying why it was not. Returns the exit status, 0 or 1.
int RunNewApp(std::string_view name, const std::string& folder, NewAppLanguage language);

}  // namespace orvel::shell
