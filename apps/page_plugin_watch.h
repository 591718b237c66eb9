#pragma once
// Keeps the app catalogue up to date with the page plug-ins of the app folder
// while the server runs: a page plug-in added, replaced or removed has its
// app brought up to date on its own (AppCatalogue::Update), as a refresh
// would for that app, without a refresh.
//
// Changes come from the folder watch (inotify) and are coalesced per file
// name, so that a plug-in is rendered once, when it is whole:
// - a change that completes a file (closed after writing, renamed to or
//   from the name, deleted, its status changed) settles kSettleMs after the
//   last change of that name;
// - a change that more may follow (a creation, a write while the file is
//   still open) settles only after kQuietMs without any further change, for
//   the cases that never complete (a hard or symbolic link made under the
//   name, a writer that keeps the file open).
// Settled names are updated one at a time, in name order, between builds:
// while a build runs they wait for it to end. Events lost by the system
// (a queue overflow) count as a change of every listed and present plug-in.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "apps/app_catalogue.h"
#include "apps/app_list_model.h"
#include "apps/plugin_runner.h"
#include "platform/event_loop.h"
#include "platform/folder_watch.h"

namespace orvel::apps {

class PagePluginWatch {
 public:
  // How long a change that completes a file must stand before its app is
  // updated: short, so that a rebuilt plug-in shows at once, and long enough
  // for the few changes of one replacement (a rename and a status change) to
  // come in together.
  static constexpr uint32_t kSettleMs = 200;
  // How long a change that may go on must stand without another.
  static constexpr uint32_t kQuietMs = 2000;

  // `app_folder` is absolute and ends with "/". The catalogue, the list and
  // the runner must outlive the watch; updates go to `catalogue` with `list`
  // and `plugins`.
  PagePluginWatch(platform::EventLoop& loop, std::string app_folder, AppCatalogue& catalogue, AppListModel& list,
                  PluginRunner& plugins);

  // Starts watching the app folder, or again when it went (renamed or
  // deleted) since. Call it before the catalogue's first build lists the
  // folder, so that no change falls between the two. False when inotify
  // cannot serve: pages then follow their plug-ins only on a refresh.
  bool Start();
  bool Watching() const;

  // Told of each update with its outcome, other than kNone.
  std::function<void(const AppCatalogue::UpdateOutcome& outcome)> OnUpdated;

 private:
  void Changed(const platform::FolderChange& change);
  void Settle();
  void UpdateNext();
  void Updated(const AppCatalogue::UpdateOutcome& outcome);
  // Arms the timer for the first name due, or for a retry while updates
  // wait for a build.
  void Arm();

  platform::EventLoop& loop_;
  std::string app_folder_;
  // The app folder as the folder watch names it: without its trailing "/".
  std::string watched_;
  AppCatalogue& catalogue_;
  AppListModel& list_;
  PluginRunner& plugins_;
  platform::FolderWatch watch_;
  platform::LoopTimer timer_;
  // Names changed and not settled yet, with the time (steady clock, ms) they
  // settle at.
  std::map<std::string, uint64_t> changing_;
  // Names settled, waiting for their update.
  std::deque<std::string> settled_;
  bool updating_ = false;
  // True while AppCatalogue::Update runs, which may answer at once.
  bool in_update_call_ = false;
};

}  // namespace orvel::apps
