#include "apps/page_plugin_watch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/ascii_text.h"

namespace orvel::apps {

PagePluginWatch::PagePluginWatch(platform::EventLoop& loop, std::string app_folder, AppCatalogue& catalogue,
                                 AppListModel& list, PluginRunner& plugins)
    : loop_(loop),
      app_folder_(std::move(app_folder)),
      watched_(app_folder_.size() > 1 && app_folder_.ends_with('/') ? app_folder_.substr(0, app_folder_.size() - 1)
                                                                     : app_folder_),
      catalogue_(catalogue),
      list_(list),
      plugins_(plugins),
      watch_(loop),
      timer_(loop, kSettleMs, [this] { Settle(); }) {
  timer_.SetPeriodic(false);
  watch_.OnChange = [this](const platform::FolderChange& change) { Changed(change); };
}

bool PagePluginWatch::Start() {
  if (watch_.Watching(watched_)) return true;
  return watch_.Watch(watched_) == platform::FolderWatch::Outcome::kWatched;
}

bool PagePluginWatch::Watching() const { return watch_.Watching(watched_); }

void PagePluginWatch::Changed(const platform::FolderChange& change) {
  const uint64_t now = loop_.NowMs();
  const auto note = [&](const std::string& name, uint32_t wait_ms) {
    // A name changing again waits anew, whether it had settled or not.
    std::erase(settled_, name);
    changing_[name] = now + wait_ms;
  };
  switch (change.kind) {
    case platform::FolderChange::kEntry:
      if (change.folder != watched_ || !platform::EndsWithIgnoringAsciiCase(change.name, kPagePluginExtension)) return;
      note(std::string(change.name), change.complete ? kSettleMs : kQuietMs);
      break;
    case platform::FolderChange::kOverflow: {
      // Whatever may have changed: every plug-in listed or present, once
      // nothing has changed for a while.
      std::set<std::string> names(catalogue_.Listing().begin(), catalogue_.Listing().end());
      for (std::string& name : ListPagePlugins(app_folder_)) names.insert(std::move(name));
      for (const std::string& name : names) note(name, kQuietMs);
      break;
    }
    case platform::FolderChange::kFolderGone:
      // The folder named by the app folder's path is another one now, or
      // none: its plug-ins are no longer watched. Start watches it again.
      return;
  }
  Arm();
}

void PagePluginWatch::Settle() {
  const uint64_t now = loop_.NowMs();
  for (auto it = changing_.begin(); it != changing_.end();) {
    if (it->second <= now) {
      settled_.push_back(it->first);
      it = changing_.erase(it);
    } else {
      ++it;
    }
  }
  UpdateNext();
  Arm();
}

void PagePluginWatch::UpdateNext() {
  // A build lists and renders from scratch; updates wait for it to end, so
  // that one of a change it did not see yet is not lost.
  while (!updating_ && !settled_.empty() && !catalogue_.Building()) {
    const std::string name = settled_.front();
    settled_.pop_front();
    updating_ = true;
    in_update_call_ = true;
    catalogue_.Update(name, list_, plugins_, [this](const AppCatalogue::UpdateOutcome& outcome) { Updated(outcome); });
    in_update_call_ = false;
  }
}

void PagePluginWatch::Updated(const AppCatalogue::UpdateOutcome& outcome) {
  updating_ = false;
  if (outcome.kind != AppCatalogue::UpdateKind::kNone && OnUpdated) OnUpdated(outcome);
  // An answer that came while Update ran goes on in UpdateNext's loop; a
  // later one goes on from here.
  if (in_update_call_) return;
  UpdateNext();
  Arm();
}

void PagePluginWatch::Arm() {
  uint64_t due = UINT64_MAX;
  for (const auto& [name, at] : changing_) due = std::min(due, at);
  // Settled names that wait (for a build, or for the update in progress)
  // are tried again after a short while.
  if (!settled_.empty()) due = std::min(due, loop_.NowMs() + kSettleMs);
  if (due == UINT64_MAX) {
    timer_.Stop();
    return;
  }
  const uint64_t now = loop_.NowMs();
  timer_.SetInterval(static_cast<uint32_t>(due > now ? due - now : 0));
  timer_.Start();
}

}  // namespace orvel::apps
