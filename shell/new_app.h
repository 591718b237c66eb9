#pragma once
// `orvel-server --new-app NAME [DIR]`: writes the folder of a new app that
// builds against the installed SDK (find_package(Orvel) and orvel_add_app)
// and answers its first JSON request. The files are made from templates held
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
  std::string name;  // the file name in the app's folder
  std::string content;
};

// The files of the app `name` (IsNewAppName): CMakeLists.txt, NAME_page.cpp
// (the page plug-in, C++ with a u"..." page), NAME_request.cpp (the request
// plug-in: reads the member "name" of a request and answers a greeting) and
// README.md (how to build them and where the two plug-ins go).
std::vector<NewAppFile> NewAppFiles(std::string_view name);

// Writes NewAppFiles(name) into `folder`, which is made (with its missing
// parents) when it does not exist. Throws std::runtime_error naming the
// folder when it exists and is not an empty folder, and std::system_error
// naming the path when a folder or a file cannot be made. A file is never
// overwritten: each is created only where none is.
void WriteNewApp(std::string_view name, const std::string& folder);

// Runs --new-app NAME [DIR]: writes the app into `folder` (./NAME when it is
// empty), then prints on stdout what was written and how to build it, or one
// line on stderr saying why it was not. Returns the exit status, 0 or 1.
int RunNewApp(std::string_view name, const std::string& folder);

}  // namespace orvel::shell
