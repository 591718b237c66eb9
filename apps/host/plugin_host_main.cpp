// orvel-plugin-host: the process in which the server runs its plug-ins. The
// server starts it (apps/plugin_host.h) with a socket as descriptor 3 and
//   orvel-plugin-host BUILD_IDENTITY APP_FOLDER SETTINGS_FILE
// in the folder the server was started in. It opens the shared database
// connection named by the settings file (two attempts, each failure
// reported), makes the app folder its current folder, says it is ready and
// then answers one call at a time until the server closes the socket. Every
// call loads its plug-in, calls it once and unloads it, exactly as the
// plug-in contract says; whatever a plug-in does to this process costs the
// server one call.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "apps/host/shared_database.h"
#include "apps/plugin_host_protocol.h"
#include "apps/plugin_loader.h"
#include "generated/build_identity.h"
#include "platform/child_process.h"
#include "platform/profile.h"
#include "platform/tick_count.h"

namespace {

namespace protocol = orvel::apps::host_protocol;
constexpr int kSocket = orvel::platform::ChildProcess::kSocketDescriptor;

bool WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(kSocket, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The frame being said, its memory kept from one message to the next. It
// lives from before main to after the exit handlers (SayLastWords).
std::string outgoing;

void Say(const protocol::Message& message) {
  outgoing.clear();
  protocol::AppendFrame(outgoing, message);
  // A server that has gone cannot be told: the next read ends the host.
  WriteAll(outgoing);
}

// The server's messages, read as they come: several calls sent ahead of
// their turn arrive in one read.
class Inbox {
 public:
  // Decodes the next message into `message` (its memory reused); false when
  // the server has closed the socket.
  bool Next(protocol::Message& message) {
    for (;;) {
      if (const std::optional<size_t> size = protocol::FrameSize(std::string_view(bytes_).substr(taken_));
          size && bytes_.size() - taken_ >= *size) {
        protocol::DecodeFrame(std::string_view(bytes_).substr(taken_, *size), message);
        taken_ += *size;
        return true;
      }
      bytes_.erase(0, taken_);
      taken_ = 0;
      char chunk[65536];
      const ssize_t got = ::read(kSocket, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      bytes_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  std::string bytes_;
  size_t taken_ = 0;
};

// A request plug-in that ends the process itself (exit) still has its
// reply delivered, as far as it had stored one.
void SayLastWords() {
  if (std::optional<std::string> reply = orvel::apps::ReplyStoredSoFar())
    Say(protocol::LastWords{std::move(*reply)});
}

void Report(const std::string& text) { Say(protocol::Report{text}); }

// Tells the server how the database connection stands whenever that has
// changed since it was last told.
class DatabaseStatusTeller {
 public:
  void Tell(const orvel::host::SharedDatabase& database) {
    // An unchanged state gives the same text as last time.
    if (told_ && database.StateChanges() == state_changes_) return;
    state_changes_ = database.StateChanges();
    std::string text = orvel::host::DatabaseStateText(database.State());
    if (told_ && text == last_) return;
    told_ = true;
    last_ = text;
    Say(protocol::DatabaseStatus{database.Connected(), std::move(text)});
  }

 private:
  bool told_ = false;
  std::string last_;
  // database.StateChanges() when last_ was made.
  uint64_t state_changes_ = 0;
};

// Answers the calls of request plug-ins; the outcome and the answer keep
// their memory from call to call.
class RequestAnswerer {
 public:
  const protocol::Message& Answer(const protocol::CallRequest& call, orvel::host::SharedDatabase& database,
                                  DatabaseStatusTeller& status) {
    database.ReviveConnection(orvel::platform::MonotonicTickMs(), Report, Report);
    status.Tell(database);
    orvel::apps::CallRequestPlugin(call.plugin_path, database.ConnectionHandle(), call.request_json,
                                   orvel::apps::RequestOrigin{call.app_name, call.request_path}, outcome_);
    auto& result = std::get<protocol::RequestResult>(answer_);
    result.called = outcome_.called;
    // Swapped, not copied: the next call clears what the outcome gets back.
    result.reply.swap(outcome_.reply);
    result.why_not = static_cast<uint8_t>(outcome_.why_not);
    result.loader_error.swap(outcome_.loader_error);
    result.malformed = outcome_.malformed_reply.has_value();
    result.claimed_bytes = result.malformed ? outcome_.malformed_reply->claimed_bytes : 0;
    result.block_bytes = result.malformed ? outcome_.malformed_reply->block_bytes : 0;
    return answer_;
  }

 private:
  orvel::apps::RequestCall outcome_;
  protocol::Message answer_{protocol::RequestResult{}};
};

protocol::PageResult Render(const protocol::RenderPage& call) {
  try {
    return protocol::PageResult{false, orvel::apps::LoadPageText(call.plugin_path, call.app_folder, call.app_name)};
  } catch (const std::exception& error) {
    return protocol::PageResult{true, error.what()};
  }
}

}  // namespace

// In a build with AddressSanitizer, the host must end by the signals of the
// plug-ins it runs, as it does in any other build, for the server to say what
// happened; and it does not judge their leaks (__lsan_disable, present only
// in such a build, makes every later allocation a non-leak, whatever the
// environment asks for). No effect elsewhere.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0:detect_leaks=0"; }
extern "C" void __lsan_disable() __attribute__((weak));

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != ORVEL_BUILD_IDENTITY) {
    std::fprintf(stderr, "orvel-plugin-host: started by a server of another build, or by hand; it is started "
                         "by orvel-server only\n");
    return 2;
  }
  if (__lsan_disable != nullptr) __lsan_disable();
  // The host lives no longer than the server; the server alone decides
  // when a call is given up, so the terminal's signals are not for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string app_folder = argv[2];
  const orvel::platform::Profile settings(argv[3]);

  std::optional<orvel::host::SharedDatabase> database;
  try {
    database.emplace(settings, Report);
  } catch (const std::exception& error) {
    Report(error.what());
    return 1;
  }
  // Plug-ins find the app folder as their current folder; the connection
  // keeps its own way back to where relative database names start.
  if (::chdir(app_folder.c_str()) != 0) {
    Report("Cannot change to folder \"" + app_folder + "\"");
    return 1;
  }
  std::atexit(SayLastWords);
  DatabaseStatusTeller status;
  status.Tell(*database);
  Say(protocol::Ready{static_cast<int32_t>(::getpid())});

  Inbox inbox;
  RequestAnswerer answerer;
  protocol::Message message;
  while (inbox.Next(message)) {
    if (const auto* call = std::get_if<protocol::CallRequest>(&message)) {
      Say(answerer.Answer(*call, *database, status));
    } else if (const auto* page = std::get_if<protocol::RenderPage>(&message)) {
      Say(Render(*page));
    }
  }
  return 0;
}
