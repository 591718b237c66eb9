// While a QuietStandardStreams lives, a program started meanwhile writes its
// output and errors nowhere; what the process wrote before and writes after
// reaches its own streams.

#include "platform/quiet_standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

// Points one of the process's streams at a file while it lives.
class StreamToFile {
 public:
  StreamToFile(int stream, const std::string& path)
      : stream_(stream), saved_(::dup(stream)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    ::dup2(file_.Get(), stream_);
  }
  ~StreamToFile() { ::dup2(saved_.Get(), stream_); }
  StreamToFile(const StreamToFile&) = delete;
  StreamToFile& operator=(const StreamToFile&) = delete;

 private:
  int stream_;
  UniqueFd saved_;
  UniqueFd file_;
};

TEST(QuietStandardStreamsTest, AChildStartedMeanwhileWritesNowhereAndTheProcesssOwnLinesArrive) {
  test::TempDir folder;
  {
    std::fflush(stdout);
    StreamToFile output(STDOUT_FILENO, folder.File("out"));
    StreamToFile error(STDERR_FILENO, folder.File("err"));
    // Left in stdout's buffer: written out before the streams go quiet.
    std::fputs("before;", stdout);
    std::fputs("before;", stderr);
    {
      const QuietStandardStreams quiet;
      EXPECT_EQ(std::system("echo child-out; echo child-err >&2"), 0);
    }
    std::fputs("after", stdout);
    std::fputs("after", stderr);
    std::fflush(stdout);
  }
  EXPECT_EQ(test::ReadFile(folder.File("out")), "before;after");
  EXPECT_EQ(test::ReadFile(folder.File("err")), "before;after");
}

}  // namespace
}  // namespace orvel::platform
