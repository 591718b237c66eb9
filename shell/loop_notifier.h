#pragma once
// Runs the program's one event loop inside Qt's, on the GUI thread, through a
// single socket notifier on the loop's descriptor. The descriptor is readable
// whenever a turn has work (a socket event, a due timer, pending notices), so
// each activation runs one turn without waiting and nothing is threaded.
//
// A modal box opened from a loop callback runs Qt's nested loop; the notifier
// fires in it too and the turn it runs is a nested one, in which the loop
// keeps the busy connection masked and serves the others.

#include <QSocketNotifier>

#include "platform/event_loop.h"

namespace orvel::shell {

class LoopNotifier {
 public:
  explicit LoopNotifier(platform::EventLoop& loop);
  LoopNotifier(const LoopNotifier&) = delete;
  LoopNotifier& operator=(const LoopNotifier&) = delete;

  // Runs one turn without waiting. Qt-side code calls it after work that may
  // have posted notices or started timers: inside a nested turn the loop
  // signals its descriptor only when the outer turn ends, which a modal box
  // holds up, so without this the work would wait for an unrelated event.
  void RunPending();

 private:
  platform::EventLoop& loop_;
  QSocketNotifier notifier_;
};

}  // namespace orvel::shell
