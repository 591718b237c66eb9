// The folder watch over real folders: what each kind of change reports, how
// a replaced folder is forgotten, and what happens without inotify or past
// the watch limit.

#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/loop_runner.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using test::WriteFile;

// One report as text: "entry <folder-relative>/<name>", "gone <folder>" or
// "overflow", with the temporary folder's path cut off.
class Reports {
 public:
  // The callback keeps the address of this object, so a Reports must stay where it is for as long
  // as the watch can still report. Each test declares it after the watch and before any loop run,
  // so no report is lost.
  Reports(FolderWatch& watch, std::string base) : base_(std::move(base)) {
    watch.OnChange = [this](const FolderChange& change) {
      std::string folder(change.folder);
      // Only the leading path is replaced, so with a base of /tmp/t the folder /tmp/t/w becomes
      // ~/w. The expected texts can then be written without knowing the temporary folder's name.
      if (folder.starts_with(base_)) folder = "~" + folder.substr(base_.size());
      switch (change.kind) {
        case FolderChange::kEntry: seen.push_back("entry " + folder + "/" + std::string(change.name)); break;
        case FolderChange::kFolderGone: seen.push_back("gone " + folder); break;
        case FolderChange::kOverflow: seen.push_back("overflow"); break;
      }
    };
  }
  // Looks through everything reported so far. One change may bring several reports, so the tests
  // ask whether the expected one is among them, not whether it came first or alone.
  bool Saw(const std::string& report) const { return std::find(seen.begin(), seen.end(), report) != seen.end(); }
  std::vector<std::string> seen;

 private:
  std::string base_;
};

// Every case acts on the same small tree: a watched folder w that holds the file a.html and the
// folder sub.
TEST(FolderWatchTest, EachKindOfChangeIsReportedAsTheNameItConcerns) {
  struct Case {
    const char* label;
    // The folder is passed in because each case runs in a temporary folder of its own, made only
    // when the loop below reaches it.
    std::function<void(const test::TempDir&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"created", [](const test::TempDir& d) { WriteFile(d.File("w/new.html"), "n"); }, "entry ~/w/new.html"},
      {"written in place", [](const test::TempDir& d) { WriteFile(d.File("w/a.html"), "changed"); }, "entry ~/w/a.html"},
      {"deleted", [](const test::TempDir& d) { ::unlink(d.File("w/a.html").c_str()); }, "entry ~/w/a.html"},
      {"renamed over",
       [](const test::TempDir& d) {
         // The new file is written outside w, so the rename is the only thing the watched folder
         // sees. A write inside w would bring reports of its own.
         WriteFile(d.File("other.html"), "o");
         ::rename(d.File("other.html").c_str(), d.File("w/a.html").c_str());
       },
       "entry ~/w/a.html"},
      {"attributes", [](const test::TempDir& d) { ::chmod(d.File("w/a.html").c_str(), 0600); }, "entry ~/w/a.html"},
      {"a subfolder renamed away", [](const test::TempDir& d) {
         ::rename(d.File("w/sub").c_str(), d.File("sub.old").c_str());
       }, "entry ~/w/sub"},
      {"the folder itself renamed away",
       [](const test::TempDir& d) { ::rename(d.File("w").c_str(), d.File("w.old").c_str()); },
       "gone ~/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Folder, loop and watch are made anew for each case, since a case may delete a.html or rename
    // w away and leave nothing for the next one.
    test::TempDir dir;
    ::mkdir(dir.File("w").c_str(), 0755);
    ::mkdir(dir.File("w/sub").c_str(), 0755);
    // The file must exist before the watch begins. Otherwise its creation would be reported as
    // ~/w/a.html, and the cases that expect that same text would pass without their change being
    // noticed.
    WriteFile(dir.File("w/a.html"), "a");
    EventLoop loop;
    FolderWatch watch(loop);
    ASSERT_TRUE(watch.Available());
    Reports reports(watch, dir.Path());
    ASSERT_EQ(watch.Watch(dir.File("w")), FolderWatch::Outcome::kWatched);
    // The change is made while the loop is not running. The system queues the events, and the loop
    // delivers them when it runs below.
    c.change(dir);
    EXPECT_TRUE(test::RunLoopUntil(loop, [&] { return reports.Saw(c.expected); }, 2s))
        << ::testing::PrintToString(reports.seen);
  }
}

// Two refusals are kept apart: kMissing when the path is not a folder that exists, kUnwatchable
// when the folder is there but cannot be watched.
TEST(FolderWatchTest, WatchTellsMissingFromUnwatchable) {
  test::TempDir dir;
  WriteFile(dir.File("file.txt"), "x");
  EventLoop loop;
  FolderWatch watch(loop);
  EXPECT_EQ(watch.Watch(dir.Path()), FolderWatch::Outcome::kWatched);
  EXPECT_EQ(watch.Watch(dir.Path()), FolderWatch::Outcome::kWatched);  // already
  EXPECT_EQ(watch.Watch(dir.File("none")), FolderWatch::Outcome::kMissing);
  // A file in the folder's place counts as missing, and so does a path that leads through a file.
  EXPECT_EQ(watch.Watch(dir.File("file.txt")), FolderWatch::Outcome::kMissing);
  EXPECT_EQ(watch.Watch(dir.File("file.txt/below")), FolderWatch::Outcome::kMissing);

  // The second argument switches the watching off, which stands for a system without inotify. The
  // folder exists, so the answer is kUnwatchable and not kMissing.
  FolderWatch without(loop, false);
  EXPECT_FALSE(without.Available());
  EXPECT_EQ(without.Watch(dir.Path()), FolderWatch::Outcome::kUnwatchable);

  ::mkdir(dir.File("a").c_str(), 0755);
  // With a limit of one, the first folder uses up the only watch and the second is refused,
  // although it exists.
  FolderWatch limited(loop, true, 1);
  EXPECT_EQ(limited.Watch(dir.Path()), FolderWatch::Outcome::kWatched);
  EXPECT_EQ(limited.Watch(dir.File("a")), FolderWatch::Outcome::kUnwatchable);
}

TEST(FolderWatchTest, AForgottenFolderAndThoseUnderItAreWatchedAnewByPath) {
  test::TempDir dir;
  ::mkdir(dir.File("d").c_str(), 0755);
  ::mkdir(dir.File("d/e").c_str(), 0755);
  ::mkdir(dir.File("d2").c_str(), 0755);
  EventLoop loop;
  FolderWatch watch(loop);
  Reports reports(watch, dir.Path());
  for (const char* name : {"d", "d/e", "d2"}) ASSERT_EQ(watch.Watch(dir.File(name)), FolderWatch::Outcome::kWatched);
  // Forgetting d must also drop d/e, which lies under it, but not d2, whose path merely begins
  // with the same letters. Comparing plain text prefixes would lose d2 as well.
  watch.Forget(dir.File("d"));
  EXPECT_FALSE(watch.Watching(dir.File("d")));
  EXPECT_FALSE(watch.Watching(dir.File("d/e")));
  EXPECT_TRUE(watch.Watching(dir.File("d2")));
  // A forgotten folder reports nothing more.
  WriteFile(dir.File("d/x"), "x");
  // This write comes after the one in d, and events arrive in order. Once d2/y has been reported,
  // a report of d/x would already have been seen, so its absence below means something.
  WriteFile(dir.File("d2/y"), "y");
  EXPECT_TRUE(test::RunLoopUntil(loop, [&] { return reports.Saw("entry ~/d2/y"); }, 2s));
  EXPECT_FALSE(reports.Saw("entry ~/d/x"));
}

TEST(FolderWatchTest, TwoPathsOfOneFolderBothHearOfItsChanges) {
  // A symbolic link and its target are one folder to the system.
  test::TempDir dir;
  ::mkdir(dir.File("real").c_str(), 0755);
  // The target is relative, so it is looked up from the folder that holds the link and leads to
  // the real folder beside it.
  ASSERT_EQ(::symlink("real", dir.File("link").c_str()), 0);
  EventLoop loop;
  FolderWatch watch(loop);
  Reports reports(watch, dir.Path());
  ASSERT_EQ(watch.Watch(dir.File("real")), FolderWatch::Outcome::kWatched);
  ASSERT_EQ(watch.Watch(dir.File("link")), FolderWatch::Outcome::kWatched);
  WriteFile(dir.File("real/f"), "f");
  // inotify gives both paths the same watch, so the system sends one event for the write. It has
  // to be reported once under each path.
  EXPECT_TRUE(test::RunLoopUntil(
      loop, [&] { return reports.Saw("entry ~/real/f") && reports.Saw("entry ~/link/f"); }, 2s));
  // Forgetting one path keeps the other.
  watch.Forget(dir.File("link"));
  WriteFile(dir.File("real/g"), "g");
  EXPECT_TRUE(test::RunLoopUntil(loop, [&] { return reports.Saw("entry ~/real/g"); }, 2s));
  // The event that brought real/g is the one that would have brought link/g too, so no further
  // wait is needed.
  EXPECT_FALSE(reports.Saw("entry ~/link/g"));
}

TEST(FolderWatchTest, UsesAreCountedAndTheLastReleaseEndsTheWatch) {
  test::TempDir dir;
  ::mkdir(dir.File("a").c_str(), 0755);
  ::mkdir(dir.File("b").c_str(), 0755);
  EventLoop loop;
  // A limit of two leaves room for a and b and none for a third folder.
  FolderWatch watch(loop, true, 2);
  ASSERT_EQ(watch.Limit(), 2u);
  ASSERT_EQ(watch.Watch(dir.File("a")), FolderWatch::Outcome::kWatched);
  // The second call for a adds a use but no further watch, which is why three successful calls
  // leave a count of two below.
  ASSERT_EQ(watch.Watch(dir.File("a")), FolderWatch::Outcome::kWatched);
  ASSERT_EQ(watch.Watch(dir.File("b")), FolderWatch::Outcome::kWatched);
  EXPECT_EQ(watch.WatchCount(), 2u);
  EXPECT_EQ(watch.Watch(dir.Path()), FolderWatch::Outcome::kUnwatchable) << "the bound is reached";
  watch.Release(dir.File("a"));
  EXPECT_TRUE(watch.Watching(dir.File("a"))) << "one use is left";
  // The second release matches the second Watch call, so the use count reaches zero and the watch
  // ends.
  watch.Release(dir.File("a"));
  EXPECT_FALSE(watch.Watching(dir.File("a")));
  EXPECT_EQ(watch.WatchCount(), 1u);
  watch.Release(dir.File("a"));  // no longer watched: nothing happens
  EXPECT_EQ(watch.Watch(dir.Path()), FolderWatch::Outcome::kWatched) << "the released watch made room";
}

TEST(FolderWatchTest, AWatchedFileReportsChangesMadeThroughAnyOfItsNames) {
  // A file's folder hears nothing of what is done to it through a name in
  // another folder; its own watch does.
  struct Case {
    const char* label;
    bool linked_before;  // o/b names the file before the watch begins
    std::function<void(const test::TempDir&)> change;
  };
  // A new hard link changes the file's link count, which the system reports as a change of
  // attributes to whoever watches the file itself.
  const Case cases[] = {
      {"a link made elsewhere", false,
       [](const test::TempDir& d) { ::link(d.File("w/a.html").c_str(), d.File("o/b").c_str()); }},
      {"written through a name elsewhere", true, [](const test::TempDir& d) { WriteFile(d.File("o/b"), "new"); }},
      {"its status changed through a name elsewhere", true,
       [](const test::TempDir& d) { ::chmod(d.File("o/b").c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    ::mkdir(dir.File("w").c_str(), 0755);
    ::mkdir(dir.File("o").c_str(), 0755);
    WriteFile(dir.File("w/a.html"), "a");
    if (c.linked_before) {
      // A hard link is a second name for the same file, so what is done through o/b is done to
      // w/a.html.
      ASSERT_EQ(::link(dir.File("w/a.html").c_str(), dir.File("o/b").c_str()), 0);
    }
    EventLoop loop;
    FolderWatch watch(loop);
    Reports reports(watch, dir.Path());
    ASSERT_EQ(watch.WatchFile(dir.File("w/a.html")), FolderWatch::Outcome::kWatched);
    c.change(dir);
    // The report carries the name given to WatchFile, even when the change was made through o/b.
    EXPECT_TRUE(test::RunLoopUntil(loop, [&] { return reports.Saw("entry ~/w/a.html"); }, 2s))
        << ::testing::PrintToString(reports.seen);
  }
}

// A file written in several writes reports changes that may go on until it
// is closed or renamed into place; a reader waits for a complete one.
TEST(FolderWatchTest, ChangesSayWhetherTheEntryIsWhole) {
  test::TempDir dir;
  ::mkdir(dir.File("w").c_str(), 0755);
  EventLoop loop;
  FolderWatch watch(loop);
  // One flag for each report about a.qrl, in the order they came. Reports about other names are
  // left out.
  std::vector<bool> complete;
  watch.OnChange = [&](const FolderChange& change) {
    if (change.name == "a.qrl") complete.push_back(change.complete);
  };
  ASSERT_EQ(watch.Watch(dir.File("w")), FolderWatch::Outcome::kWatched);

  // The descriptor stays open across the first checks, because closing it is what makes the entry
  // complete.
  const int fd = ::open(dir.File("w/a.qrl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "half", 4), 4);
  ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return complete.size() >= 2; }, 2s));
  EXPECT_EQ(complete, (std::vector<bool>{false, false})) << "created, then written while open";
  ::close(fd);
  ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return complete.size() >= 3; }, 2s));
  EXPECT_TRUE(complete.back()) << "closed after writing";

  // The file is written outside w, so its own creation and closing are not reported here.
  WriteFile(dir.File("new"), "whole");
  // Emptied so that the wait below ends on the rename and not on the reports already received.
  complete.clear();
  ASSERT_EQ(::rename(dir.File("new").c_str(), dir.File("w/a.qrl").c_str()), 0);
  ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return !complete.empty(); }, 2s));
  EXPECT_EQ(complete, std::vector<bool>{true}) << "renamed into place";
}

TEST(FolderWatchTest, WatchTellsFilesFromFoldersAndNamesThatAreLinks) {
  test::TempDir dir;
  ::mkdir(dir.File("real").c_str(), 0755);
  WriteFile(dir.File("real/f"), "f");
  ASSERT_EQ(::symlink("real", dir.File("link").c_str()), 0);
  EventLoop loop;
  FolderWatch watch(loop);
  // Each call accepts only its own kind: WatchFile refuses a folder and Watch refuses a file, both
  // with kMissing.
  EXPECT_EQ(watch.WatchFile(dir.File("real")), FolderWatch::Outcome::kMissing) << "a folder is no file";
  EXPECT_EQ(watch.Watch(dir.File("real/f")), FolderWatch::Outcome::kMissing) << "a file is no folder";
  ASSERT_EQ(watch.Watch(dir.File("real")), FolderWatch::Outcome::kWatched);
  ASSERT_EQ(watch.Watch(dir.File("link")), FolderWatch::Outcome::kWatched);
  EXPECT_FALSE(watch.NamedByLink(dir.File("real")));
  EXPECT_TRUE(watch.NamedByLink(dir.File("link")));
  EXPECT_EQ(watch.WatchCount(), 1u) << "one folder, one watch of the system";
  // The folder is already watched through two paths, yet that must not let it pass as a file.
  EXPECT_EQ(watch.WatchFile(dir.File("real")), FolderWatch::Outcome::kMissing) << "watched as a folder already";
}

}  // namespace
}  // namespace orvel::platform
