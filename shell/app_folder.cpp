/*
 * Makes and seeds an app folder, and checks that a folder can be served. The two seeding functions
 * strip the final slash, make the folder where it is missing and write the welcome page and
 * main.ini through Seed; they differ in which existing folders they accept and in the address
 * lines they pass. CheckAppFolder changes nothing on disk. Failures are thrown with the path in
 * their text.
 */
#include "shell/app_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/atomic_file_write.h"
#include "shell/settings.h"

namespace orvel::shell {
namespace {

constexpr std::string_view kWelcomePage =
    "<!DOCTYPE html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head><meta charset=\"utf-8\"><title>Orvel Server</title></head>\r\n"
    "<body>\r\n"
    "<h1>Orvel Server is running</h1>\r\n"
    "<p>This page is <code>index.htm</code> of your app folder. Put the files of your site and your\r\n"
    "apps (<code>NAME.qrl</code> and <code>NAME.dll</code>) beside it; the port and the database are\r\n"
    "set in <code>main.ini</code> of the same folder. See <code>orvel-server --help</code>.</p>\r\n"
    "</body>\r\n"
    "</html>\r\n";

// The per-user folder is served to this machine only until its user opens
// it to the network; the comment says how.
constexpr std::string_view kUserFolderAddressLines =
    "; Address=localhost serves this folder to this computer only. To serve it\r\n"
    "; to the network, write Address=* (every address) or one address of this\r\n"
    "; computer (Address=192.168.1.20), and restart Orvel Server.\r\n"
    "Address=localhost\r\n";

// Takes the error as an argument because not every failure comes from errno: WriteNewFile passes
// the code of the atomic write, and CheckAppFolder passes ENOTDIR after a stat that succeeded.
[[noreturn]] void ThrowFolderError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// mkdir -p: the missing folders of `path` are made with `mode`.
void MakeFolders(const std::string& path, mode_t mode) {
  // Starting at 1 skips the root slash, which would give an empty prefix. For "/a/b/c" the loop
  // makes "/a" and "/a/b", and the call after it makes "/a/b/c".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST counts as success: folders already there keep their mode, and another process making
    // the same path does no harm.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) ThrowFolderError(errno, "cannot make " + prefix);
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) ThrowFolderError(errno, "cannot make " + path);
}

void WriteNewFile(const std::string& path, std::string_view content) {
  if (auto failure = platform::WriteFileAtomically(path, content)) {
    ThrowFolderError(failure->error.value(), "cannot write " + path);
  }
}

// `app_folder` without its final "/" ("/" stays).
std::string WithoutFinalSlash(const std::string& app_folder) {
  std::string folder = app_folder;
  if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder;
}

// The folder above `folder` (which has no final "/").
std::string FolderAbove(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  // "/srv/app" gives "/srv". "/app" has its only slash at 0, where substr would give an empty
  // string, so "/" is returned.
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Whether the folder `folder` holds no entry at all.
bool IsEmptyFolder(const std::string& folder) {
  // The unique_ptr closes the directory on the early return below as well.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) ThrowFolderError(errno, "app folder " + folder);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // Hidden files count as entries, so a folder holding just a dot file is not empty.
    if (name != "." && name != "..") return false;
  }
  return true;
}

// The welcome page and main.ini, into the folder `folder` (no final "/").
void Seed(const std::string& folder, std::string_view address_lines) {
  WriteNewFile(folder + "/index.htm", kWelcomePage);
  // MainIniPath is given the folder with its final slash put back. For "/srv/app" the database
  // path becomes "/srv/main.db", outside the served folder.
  WriteNewFile(MainIniPath(folder + "/"), SeededMainIni(FolderAbove(folder), address_lines));
}

}  // namespace

std::string SeededMainIni(const std::string& database_folder, std::string_view address_lines) {
  // `address_lines` must end with its own line break, or AutoHide=0 would join its last line. A
  // database folder of "/" is replaced by nothing, so that the path is "/main.db" and not
  // "//main.db".
  return "[Main]\r\nPort=" + std::to_string(kUserFolderPort) + "\r\n" + std::string(address_lines) +
         "AutoHide=0\r\n[Database]\r\nConnectionString=Driver=SQLite3;Database=" +
         (database_folder == "/" ? std::string() : database_folder) + "/main.db\r\n";
}

bool PrepareUserAppFolder(const std::string& app_folder) {
  const std::string folder = WithoutFinalSlash(app_folder);
  struct stat info {};
  // Anything found under this name, even a plain file, ends the call here with nothing changed.
  if (::stat(folder.c_str(), &info) == 0) return false;
  // Only ENOENT means the folder can be made; an unreadable parent, for example, is an error and
  // not a missing folder.
  if (errno != ENOENT) ThrowFolderError(errno, "app folder " + app_folder);

  // The XDG base directory rules ask for 0700 on data folders that are made.
  MakeFolders(FolderAbove(folder), 0700);
  // The folder may have appeared since the stat above, so EEXIST is accepted here too. Seeding
  // then goes on.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) ThrowFolderError(errno, "cannot make " + folder);
  Seed(folder, kUserFolderAddressLines);
  return true;
}

bool SeedEmptyAppFolder(const std::string& app_folder) {
  const std::string folder = WithoutFinalSlash(app_folder);
  // A folder made by this call is known to be empty and skips the test below. Unlike MakeFolders,
  // this single mkdir fails with ENOENT when the parent is missing.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno != EEXIST) ThrowFolderError(errno, "cannot make " + folder);
    // A plain file of this name also gives EEXIST; opendir then fails on it and the error is
    // thrown.
    if (!IsEmptyFolder(folder)) return false;
  }
  Seed(folder, {});
  return true;
}

void CheckAppFolder(const std::string& app_folder) {
  struct stat info {};
  if (::stat(app_folder.c_str(), &info) != 0) ThrowFolderError(errno, "app folder " + app_folder);
  if (!S_ISDIR(info.st_mode)) ThrowFolderError(ENOTDIR, "app folder " + app_folder);
  // Listing a folder needs read permission, and opening files in it needs search permission.
  // access tests the real user ID, not the effective one.
  if (::access(app_folder.c_str(), R_OK | X_OK) != 0) ThrowFolderError(errno, "app folder " + app_folder);
}

}  // namespace orvel::shell
