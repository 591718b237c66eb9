#pragma once
// Replacing a whole file so that no reader, and no later start after a full
// disk or a crash, ever finds it half written: the settings file and the
// page files are written this way.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvel::platform {

// The step at which WriteFileAtomically failed.
enum class FileWriteStep {
  // Creating the temporary file, or giving it the old file's permission bits.
  kCreate,
  // Writing, flushing or closing the temporary file: a full disk shows here.
  kWrite,
  // Renaming the temporary file over the file (a folder in its place, say).
  kReplace,
};

struct FileWriteFailure {
  FileWriteStep step;
  std::error_code error;
};

// Makes `bytes` the whole content of the file at `path`:
// 1. creates a new file in the same folder, named "." + the file's name (its
//    first 200 bytes) + ".tmp" + the process id + "-" + a counter (a name
//    already taken is skipped);
// 2. gives it the permission bits of the regular file at `path`, before any
//    byte is written, or for a new file 0666 less the umask;
// 3. writes every byte, flushes the file to disk and closes it, each step
//    checked (close(2) may report a delayed write error);
// 4. renames it over `path`.
// A reader sees either the old file or the new one, never a part. A symbolic
// link at `path` is replaced by the new file, not followed; a caller that
// means the link's target passes the target's path. The new file belongs to
// the process's user.
//
// Outcomes: nullopt once the new file is in place; otherwise the step that
// failed and the system's error, with the file at `path` as it was and the
// temporary file removed.
std::optional<FileWriteFailure> WriteFileAtomically(const std::string& path, std::string_view bytes);

// The temporary files of WriteFileAtomically. A process that ends between
// creating one and renaming it (a power cut, a kill) leaves it behind beside
// the file, with the whole new content: for the settings file, a database
// password. These tell such names from all others, by the one rule the
// writer names them by: "." + the file's name (its first 200 bytes) + ".tmp"
// + decimal digits + "-" + decimal digits. `file_name` is a name without a
// folder ("main.ini"); names are compared byte for byte.

// True when `candidate` has that form for `file_name`, whatever its digits.
bool IsTemporaryNameOf(std::string_view candidate, std::string_view file_name);

// The id of the process that made `candidate`, when it is a temporary name of
// `file_name` whose first number is one the writer puts there: a process id
// from 1 to the largest pid_t, without leading zeros. Nullopt otherwise: a
// name of another form, or one that no process of this system made.
std::optional<pid_t> TemporaryNameOwner(std::string_view candidate, std::string_view file_name);

}  // namespace orvel::platform
