#pragma once
// What a file name names, found by opening it or by asking for its status,
// with the rules every reader of files in this program shares: a name
// holding NUL names nothing, files are opened without blocking (a FIFO in a
// file's place cannot stall the loop) and close-on-exec, and only a regular
// file counts as a file.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace orvel::platform {

// What a name was found to be.
enum class FileKind {
  RegularFile,
  Folder,
  // A FIFO, socket or device: never read as a file.
  Other,
  // Nothing of that name (ENOENT).
  Missing,
  // Some part of the name before its last is no folder (ENOTDIR), so
  // nothing of that name exists either.
  NotAFolderOnTheWay,
  // Any other failure (a permission, an I/O error): nothing is known.
  Error,
};

struct FoundFile {
  FileKind kind = FileKind::Missing;
  // Open only when the name was opened and is a regular file.
  UniqueFd fd;
  // Filled for every kind but Missing, NotAFolderOnTheWay and Error.
  struct stat info {};
  // The errno of a failure, else 0.
  int error = 0;
};

// True when `path` holds a NUL. The system would read the name only up to it
// and find another file than the one named (and typed by its extension):
// "page.txt\0.html" would open page.txt. No file name holds NUL, so such a
// name names nothing.
inline bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// True when `path` is `folder` or lies under it, by its text: "/a/b" lies
// under "/a", "/ab" does not. Neither is looked up.
inline bool PathIsAtOrUnder(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Opens `path` (following links) with `flags` | O_NONBLOCK | O_CLOEXEC and
// tells what it is; the descriptor is kept only for a regular file.
FoundFile OpenFile(const std::string& path, int flags);
// The same by asking for the status of `path` (following links); opens nothing.
FoundFile StatFile(const std::string& path);

// The descriptor of `path` opened for reading when it names a regular file,
// else an invalid one with errno set (EINVAL for a name that is no regular
// file); `info` receives its status.
UniqueFd OpenRegularFile(const std::string& path, struct stat& info, int flags = O_RDONLY);

// Reads up to `size` bytes of `fd` at `offset`, retrying interrupted reads;
// returns how many were read. Fewer are read only at the end of the file
// (errno then is 0) or on an error (errno tells which).
std::size_t ReadAt(int fd, void* buffer, std::size_t size, off_t offset);

// True when `path` names a regular file, following symbolic links.
bool IsRegularFile(const std::string& path);
// True when `path` names a folder, following symbolic links.
bool IsFolder(const std::string& path);

}  // namespace orvel::platform
