// A stand-in for the window module: it carries this build's identity (the
// module's own build note, shell/build_note.cpp, is compiled into it) but no
// entry function, and its static constructor creates the file named by
// ORVEL_TEST_LOAD_MARK. So a test can tell whether a program loaded it at
// all, which it must not do for a module of another build.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

struct LoadMark {
  LoadMark() {
    const char* path = std::getenv("ORVEL_TEST_LOAD_MARK");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
};

const LoadMark load_mark;

}  // namespace
