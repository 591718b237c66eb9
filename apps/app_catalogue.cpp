/*
 * Keeps a folder's page plug-ins, their page files and the window's app list in step. A build
 * lists the folder, then renders one page at a time: RenderNext hands a job to the runner, and the
 * answer writes the page, adds the app and calls RenderNext again. An update does the same for a
 * single file and redraws the list through ShowListed. Both share listing_ (plug-ins found) and
 * listed_ (apps shown), kept in NameBefore order, while generation_ tells a late answer that a
 * newer build has taken over.
 */
#include "apps/app_catalogue.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "apps/plugin_crash_text.h"
#include "apps/plugin_loader.h"
#include "platform/ascii_text.h"
#include "platform/atomic_file_write.h"
#include "platform/regular_file.h"

namespace orvel::apps {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Case-blind name order; names equal but for case keep a fixed byte order.
bool NameBefore(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Compared as unsigned bytes, so that bytes above 127, as in UTF-8 names, sort after ASCII
    // whether or not char is signed.
    const auto x = static_cast<unsigned char>(platform::AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(platform::AsciiLower(b[i]));
    if (x != y) return x < y;
  }
  // Reached when the shorter name is a case-blind prefix of the longer; the shorter goes first.
  if (a.size() != b.size()) return a.size() < b.size();
  // Makes the order total: "A.qrl" comes before "a.qrl", and two names tie only when identical.
  // InsertSorted relies on this to find a name by looking at one position.
  return a < b;
}

}  // namespace

std::vector<std::string> ListPagePlugins(const std::string& folder) {
  std::vector<std::string> names;
  // The directory is closed on every way out; unique_ptr does not call closedir for a null
  // pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    // The folder and the name are joined without a separator, so `folder` must end with "/". The
    // cheap name test comes first and spares other files the look at the disk.
    if (platform::EndsWithIgnoringAsciiCase(name, kPagePluginExtension) && platform::IsRegularFile(folder + name)) {
      names.push_back(std::move(name));
    }
  }
  // readdir gives no particular order, and InsertSorted's binary search needs this one.
  std::sort(names.begin(), names.end(), NameBefore);
  return names;
}

namespace {

// Puts `name` into the sorted `names` unless it is there; true when it was.
bool InsertSorted(std::vector<std::string>& names, const std::string& name) {
  // `names` must already be sorted by NameBefore. The result is the first name not before `name`,
  // so an identical name can stand only there; otherwise it is the place to insert.
  const auto at = std::lower_bound(names.begin(), names.end(), name, NameBefore);
  if (at != names.end() && *at == name) return true;
  names.insert(at, name);
  return false;
}

// Takes `name` out of `names`; true when it was there.
bool Erase(std::vector<std::string>& names, const std::string& name) {
  return std::erase(names, name) > 0;
}

// Cuts by length, so "Shop.QRL" gives "Shop" as "Shop.qrl" does. The name must already be known to
// end with the extension.
std::string AppNameOf(const std::string& file_name) {
  return file_name.substr(0, file_name.size() - kPagePluginExtension.size());
}

// Removes the page file of the app of the page plug-in `file_name`, which is
// gone: its page would otherwise be served on. Nothing when it is gone too;
// the error when it cannot be removed.
std::exception_ptr RemovePageOf(const std::string& app_folder, const std::string& file_name) {
  const std::string page = app_folder + AppNameOf(file_name) + std::string(kPageFileExtension);
  if (::unlink(page.c_str()) == 0 || errno == ENOENT) return nullptr;
  // errno is taken before the message is put together, since the calls made for that may change
  // it.
  const std::error_code code(errno, std::generic_category());
  return std::make_exception_ptr(std::runtime_error("Cannot delete file \"" + page + "\". " + code.message()));
}

}  // namespace

// One build: what it needs from one page to the next.
struct AppCatalogue::Run {
  // The value of generation_ when this build began; once they differ, the build is superseded.
  uint64_t generation;
  std::string app_folder;
  AppListModel& list;
  PluginRunner& plugins;
  BuildDone done;
  int remembered;
  // The first page file of a removed app that could not be removed.
  std::exception_ptr removal_error;
  // Position in listing_ of the page being rendered, which is also the image index its app gets.
  size_t next = 0;
};

void AppCatalogue::Build(const std::string& app_folder, AppListModel& list, PluginRunner& plugins, BuildDone done) {
  // Raising the count is what stops an earlier build: its pending answer finds another number and
  // returns.
  const uint64_t generation = ++generation_;
  building_ = false;
  // Must be read before Clear, which resets the selection.
  const int remembered = list.SelectedIndex();
  list.Clear();

  std::vector<std::string> previous;
  // Taken only for the same folder: names from another folder's listing would make the loop below
  // delete pages in the wrong place.
  if (app_folder == current_folder_) previous = std::move(listing_);
  if (app_folder != current_folder_) {
    if (::chdir(app_folder.c_str()) != 0) {
      // Saved first, as building the message or calling `done` may change errno.
      const int error = errno;
      if (done)
        done(std::make_exception_ptr(std::system_error(error, std::generic_category(),
                                                       "Cannot change to folder \"" + app_folder + "\"")));
      return;
    }
    current_folder_ = app_folder;
  }
  // Read at every build, so that a refresh publishes the apps added since
  // and drops the ones removed since, without a restart.
  listing_ = ListPagePlugins(app_folder);
  listed_.clear();
  std::exception_ptr removal_error;
  for (const std::string& file_name : previous) {
    if (std::find(listing_.begin(), listing_.end(), file_name) != listing_.end()) continue;
    // A failed removal does not stop the loop; the first error is kept and handed to `done` when
    // the build ends.
    if (std::exception_ptr error = RemovePageOf(app_folder, file_name); error && !removal_error) removal_error = error;
  }
  building_ = true;
  // The run is shared because it must live from one answer to the next; each pending callback
  // holds it.
  RenderNext(std::make_shared<Run>(Run{generation, app_folder, list, plugins, std::move(done), remembered, removal_error}));
}

void AppCatalogue::RenderNext(std::shared_ptr<Run> run) {
  // Checked before listing_ is used: a newer build has replaced it, and `next` would point into
  // the wrong listing.
  if (run->generation != generation_) return;
  if (run->next == listing_.size()) {
    building_ = false;
    AppListModel& list = run->list;
    // With index 4 remembered and 3 apps now, min(4, 2) selects the last one, 2. No remembered
    // selection gives 0.
    if (!list.Empty()) list.Select(run->remembered == AppListModel::kNoSelection ? 0
                                                                                 : std::min(run->remembered, list.Count() - 1));
    if (run->done) run->done(run->removal_error);
    return;
  }
  const std::string& file_name = listing_[run->next];
  std::string app_name = file_name.substr(0, file_name.size() - kPagePluginExtension.size());
  PageJob job{run->app_folder + file_name, run->app_folder, app_name};
  // The callback captures `this`, so the catalogue must outlive a pending answer. It looks the
  // file name up again in listing_ instead of keeping the reference above, which a new build would
  // leave dangling.
  run->plugins.RenderPage(std::move(job), [this, run, app_name](PageOutcome outcome) {
    if (run->generation != generation_) return;
    std::exception_ptr error;
    try {
      if (outcome.error) throw PluginError(*outcome.error);
      if (outcome.failure.Failed()) {
        const PluginCrashText text = PagePluginCrashText(run->app_folder + listing_[run->next], app_name);
        throw PluginError(FailureLine(text.what, text.when, outcome.failure));
      }
      // The page is written before the app is added, so a failed write leaves the app out of both
      // the list and listed_.
      WritePageFile(run->app_folder + app_name + std::string(kPageFileExtension), outcome.text);
      run->list.Add(app_name, static_cast<int>(run->next));
      listed_.push_back(listing_[run->next]);
    } catch (...) {
      error = std::current_exception();
    }
    // `done` is called outside the try block, so that an exception it throws is not taken for a
    // page error. building_ is cleared first, so `done` may call Update.
    if (error) {
      building_ = false;
      if (run->done) run->done(error);
      return;
    }
    ++run->next;
    RenderNext(run);
  });
}

void AppCatalogue::Update(const std::string& file_name, AppListModel& list, PluginRunner& plugins, UpdateDone done) {
  const uint64_t generation = generation_;
  const std::string app_folder = current_folder_;
  std::string app_name = AppNameOf(file_name);
  // Holds `done` by reference, so it may be used only until `done` is moved into the render
  // callback below.
  const auto finish = [&done](UpdateKind kind, std::string name, std::exception_ptr error = nullptr) {
    if (done) done(UpdateOutcome{kind, std::move(name), error});
  };
  if (building_ || app_folder.empty()) return finish(UpdateKind::kNone, std::move(app_name));

  if (!platform::IsRegularFile(app_folder + file_name)) {
    // The two lists are erased separately: a plug-in whose page failed is in listing_ but not in
    // listed_. Its removal still deletes the page file, though the shown list needs no redraw.
    const bool was_listed = Erase(listing_, file_name);
    if (Erase(listed_, file_name)) ShowListed(list);
    if (!was_listed) return finish(UpdateKind::kNone, std::move(app_name));
    std::exception_ptr error = RemovePageOf(app_folder, file_name);
    return finish(UpdateKind::kDropped, std::move(app_name), error);
  }

  PageJob job{app_folder + file_name, app_folder, app_name};
  // `list` is captured by reference and must live until the answer comes.
  plugins.RenderPage(std::move(job), [this, generation, app_folder, file_name, app_name, &list,
                                      done = std::move(done)](PageOutcome outcome) {
    UpdateOutcome result{UpdateKind::kNone, app_name, nullptr};
    if (generation != generation_ || building_) {
      if (done) done(result);
      return;
    }
    // Entered whatever the outcome, so that a later removal of a plug-in that failed here is still
    // noticed and its page file deleted.
    InsertSorted(listing_, file_name);
    try {
      if (outcome.error) throw PluginError(*outcome.error);
      if (outcome.failure.Failed()) {
        const PluginCrashText text = PagePluginCrashText(app_folder + file_name, app_name);
        throw PluginError(FailureLine(text.what, text.when, outcome.failure));
      }
      WritePageFile(app_folder + app_name + std::string(kPageFileExtension), outcome.text);
      // InsertSorted returns true when the name was already there, which means the page was only
      // rendered again.
      result.kind = InsertSorted(listed_, file_name) ? UpdateKind::kRendered : UpdateKind::kAdded;
    } catch (...) {
      result.kind = UpdateKind::kFailed;
      result.error = std::current_exception();
      Erase(listed_, file_name);
    }
    // Runs after a failure too, since the app may just have left listed_.
    ShowListed(list);
    if (done) done(result);
  });
}

void AppCatalogue::ShowListed(AppListModel& list) const {
  const int selected = list.SelectedIndex();
  // The caption is copied because Clear destroys the item. The app is found again by caption, as
  // its index may shift.
  const std::string selected_caption = selected == AppListModel::kNoSelection ? "" : list.Item(selected).caption;
  list.Clear();
  int keep = AppListModel::kNoSelection;
  for (const std::string& file_name : listed_) {
    std::string caption = AppNameOf(file_name);
    // "a.qrl" and "a.QRL" share the caption "a"; the first match is kept.
    if (selected != AppListModel::kNoSelection && keep == AppListModel::kNoSelection && caption == selected_caption)
      keep = list.Count();
    list.Add(std::move(caption), list.Count());
  }
  if (list.Empty()) return;
  // With app 2 of 3 selected and dropped, min(2, 1) selects the new last app.
  if (keep == AppListModel::kNoSelection)
    keep = selected == AppListModel::kNoSelection ? 0 : std::min(selected, list.Count() - 1);
  list.Select(keep);
}

std::string NormalisePageText(std::string_view text) {
  std::string out;
  // A lone break grows by one byte, so the extra eighth suffices for lines averaging eight bytes
  // or more, break included; shorter ones just make the string grow again.
  out.reserve(text.size() + text.size() / 8 + kLineEnd.size());
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      ++i;
      continue;
    }
    out.append(text.substr(line_start, i - line_start));
    out.append(kLineEnd);
    // CR LF is stepped over as one break. In "a\r\nb" the break at 1 moves i and line_start to 3,
    // leaving "b" as the tail.
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    line_start = i;
  }
  // After a final break line_start equals the size, so no empty line is added.
  if (line_start < text.size()) {
    out.append(text.substr(line_start));
    out.append(kLineEnd);
  }
  return out;
}

void WritePageFile(const std::string& path, std::string_view page_text) {
  // Written beside the page and renamed over it, so that a full disk leaves
  // the old page whole instead of a cut one that would be served as complete.
  const std::optional<platform::FileWriteFailure> failure =
      platform::WriteFileAtomically(path, NormalisePageText(page_text));
  if (!failure) return;
  if (failure->step == platform::FileWriteStep::kWrite) throw std::runtime_error("Stream write error");
  throw std::runtime_error("Cannot create file \"" + path + "\". " + failure->error.message());
}

int OpenPageSelection(AppListModel& list) {
  if (list.SelectedIndex() == AppListModel::kNoSelection && !list.Empty()) list.Select(0);
  return list.SelectedIndex();
}

std::string OpenPageName(std::string_view caption) {
  const std::size_t dot = caption.rfind('.');
  // A caption whose only dot comes first, such as ".x", leaves an empty name and gives ".html".
  std::string name(dot == std::string_view::npos ? caption : caption.substr(0, dot));
  name.append(kPageFileExtension);
  return name;
}

std::string OpenPageAddress(std::string_view host, int32_t port, std::string_view caption) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/" +
         OpenPageName(caption);
}

}  // namespace orvel::apps
