// A request plug-in that holds the calling thread for two seconds before it
// answers "slept", standing in for an app whose database query is slow. The
// server's loop waits for it; requests that arrive meanwhile must all be
// answered once it returns. When the environment variable
// ORVEL_TEST_SLOW_MARK names a file, the plug-in creates it on entry, so a
// test knows the server is inside the call before it sends other requests.

#include <orvel/plugin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kHoldTime{2000};
constexpr ov_char16 kReply[] = {'s', 'l', 'e', 'p', 't'};

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection, OvString, OvString* replyText) {
  if (const char* mark = std::getenv("ORVEL_TEST_SLOW_MARK")) {
    if (std::FILE* file = std::fopen(mark, "w")) std::fclose(file);
  }
  std::this_thread::sleep_for(kHoldTime);
  *replyText = ovStringAlloc(kReply, sizeof kReply / sizeof kReply[0]);
}
