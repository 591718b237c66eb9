#pragma once
// The app catalogue: the apps whose page plug-ins ("*.qrl") lie in the app
// folder, each with its page rendered into a page file beside it, listed in
// the window's app list. Also the open-page command's rules.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_list_model.h"
#include "apps/plugin_runner.h"

namespace orvel::apps {

// The page plug-ins' file name extension, matched without regard to case.
inline constexpr std::string_view kPagePluginExtension = ".qrl";
inline constexpr std::string_view kPageFileExtension = ".html";
// The host of the page address when the server listens on every address or
// on localhost: this machine's loopback address.
inline constexpr std::string_view kPageAddressHost = "127.0.0.1";

class AppCatalogue {
 public:
  // Called when a build has ended: with nothing when every page is written,
  // else with the error that ended it at an app.
  using BuildDone = std::function<void(std::exception_ptr error)>;

  // Rebuilds `list` from the page plug-ins of `app_folder` (an absolute path
  // ending with "/"):
  // 1. remembers the selected index (or none) and clears the list;
  // 2. on the first build, or when `app_folder` differs from the folder of
  //    the previous build, makes it the process's current directory;
  // 3. lists the folder's page plug-ins anew: the regular files (links
  //    followed) whose names end with ".qrl" in any letter case, names
  //    beginning with "." included, sorted by name with ASCII letters
  //    compared case-blind. So a plug-in added since the last build is
  //    listed, and one removed since is not: when the folder is the one of
  //    the last build, the page file of each app listed then and gone now
  //    is removed, so that its page is no longer served;
  // 4. for each listed file in order, at position i from 0: renders the
  //    page with `plugins` (app name = file name less ".qrl"; see
  //    LoadPageText), writes it to <app folder><app name>.html with
  //    WritePageFile, and adds an item {app name, i};
  // 5. when the list is not empty, restores the selection: the remembered
  //    index, the last item when it was beyond the end, the first item when
  //    nothing was selected.
  // Pages are rendered one after another as `plugins` answers; `done` gets
  // the outcome. An error raised inside GetHtml (PluginError), a page call
  // that failed (a PluginError with its FailureLine) and the errors of
  // WritePageFile end the build at that app: the apps before it stay listed
  // and nothing is selected. A page file of a removed app that cannot be
  // removed ends nothing; the build's outcome is then the error
  //   Cannot delete file "<path>". <system error text>
  // Step 2 failing (std::system_error) ends it at once. A build started while another runs takes its place: the earlier
  // one stops where it stands, without calling its `done`. `list` must
  // outlive the build.
  void Build(const std::string& app_folder, AppListModel& list, PluginRunner& plugins, BuildDone done);

  // True while a build waits for a page.
  bool Building() const { return building_; }

  // What an update did to its app.
  enum class UpdateKind : uint8_t {
    // Nothing: a build began meanwhile (it lists and renders anew), or the
    // plug-in was neither there nor listed.
    kNone,
    // The app was listed and its page is rendered again.
    kRendered,
    // The app was not listed; its page is rendered and it is listed now.
    kAdded,
    // Its page plug-in is gone: the app left the list and its page file was
    // removed.
    kDropped,
    // Rendering or writing its page failed (`error`): the app is not listed
    // and its page file is left as it was.
    kFailed,
  };
  struct UpdateOutcome {
    UpdateKind kind = UpdateKind::kNone;
    std::string app_name;
    std::exception_ptr error;
  };
  using UpdateDone = std::function<void(const UpdateOutcome& outcome)>;

  // Brings one app up to date with its page plug-in `file_name` (a name of
  // the last build's folder ending with ".qrl" in any case), as a build
  // would for that app alone:
  // - when it is a regular file (links followed), renders its page with
  //   `plugins`, writes it with WritePageFile and lists the app in its place
  //   of the list order;
  // - otherwise drops the app from the list and removes its page file, when
  //   the app was listed by the last build or update (a page file the
  //   catalogue never wrote is not touched).
  // The other items stay, with their image indexes renumbered to their new
  // places, and the selected app stays selected; when it was the one dropped
  // the selection goes as after a build (the same index, or the last item,
  // or the first when nothing was selected).
  // Must be called between builds (not Building()), one update at a time: a
  // build begun before its page comes supersedes it (kNone). `done` gets the
  // outcome, possibly before Update returns. Dropping an app whose page file
  // cannot be removed reports kDropped with the error
  //   Cannot delete file "<path>". <system error text>
  void Update(const std::string& file_name, AppListModel& list, PluginRunner& plugins, UpdateDone done);

  // The file names of the last listing, in list order, with the updates
  // since.
  const std::vector<std::string>& Listing() const { return listing_; }

 private:
  struct Run;
  void RenderNext(std::shared_ptr<Run> run);
  // Sets the items of `list` to the apps of listed_ in order, keeping the
  // selected app selected where it stays.
  void ShowListed(AppListModel& list) const;

  // The folder of the last build, made the current directory then; empty
  // before the first build.
  std::string current_folder_;
  std::vector<std::string> listing_;
  // The file names of the apps in the list, in list order: those rendered
  // by the last build up to where it ended, and the updates since.
  std::vector<std::string> listed_;
  // Counts the builds begun; a build whose count is no longer the last
  // stops.
  uint64_t generation_ = 0;
  bool building_ = false;
};

// The file names of the page plug-ins of `folder` (ending with "/") in list
// order, as step 3 of a build lists them. A folder that cannot be read lists
// nothing.
std::vector<std::string> ListPagePlugins(const std::string& folder);

// A page text in its page-file form: the text is cut into lines at every
// CR LF, lone CR and lone LF, and each line is followed by CR LF. So an empty
// text stays empty, a non-empty result always ends with CR LF, a final line
// break adds no empty line, and LF CR counts as two breaks.
std::string NormalisePageText(std::string_view text);

// Writes `page_text`, normalised as above and without a byte-order mark, as
// the whole content of the file at `path` with platform::WriteFileAtomically:
// the page is created or replaced as a whole (keeping the old file's
// permission bits, a new one gets 0666 less the umask), or stays as it was.
// Throws std::runtime_error with the text
//   Cannot create file "<path>". <system error text>
// when the new file cannot be created beside the page or put in its place (a
// folder of that name, say), and "Stream write error" when writing it fails
// (a full disk); the old page is then unchanged and no temporary file is left.
void WritePageFile(const std::string& path, std::string_view page_text);

// Step 1 of the open-page command: when nothing is selected and the list is
// not empty, selects the first item. Returns the selected index afterwards,
// kNoSelection for an empty list.
int OpenPageSelection(AppListModel& list);

// The page name of an app list caption: the part from the caption's last "."
// on is replaced by ".html", or ".html" is appended when there is no ".".
// ("a.b" gives "a.html", the page of the plug-in "a.qrl".)
std::string OpenPageName(std::string_view caption);

// The address the open-page command opens: "http://<host>:<port>/" and the
// page name, which goes in as it is, without escaping. `host` is a URL's host
// part (kPageAddressHost, an IPv6 address in brackets).
std::string OpenPageAddress(std::string_view host, int32_t port, std::string_view caption);

}  // namespace orvel::apps
