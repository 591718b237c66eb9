#include "shell/data_module.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using test::FileExists;
using test::TempDir;
using test::WriteFile;

// Makes a folder the current directory for one test, as the program's start
// folder, and goes back afterwards.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~CurrentDirectory() { std::filesystem::current_path(previous_); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

class DataModuleTest : public ::testing::Test {
 protected:
  // The start folder and the app folder are kept apart, as when the program is
  // started from elsewhere.
  TempDir start_folder_;
  TempDir app_folder_;
  CurrentDirectory current_{start_folder_.Path()};
  platform::Profile settings_{app_folder_.File("main.ini")};
  std::vector<std::string> errors_;
  TDM::ErrorReporter report_ = [this](const std::string& text) { errors_.push_back(text); };
};

TEST_F(DataModuleTest, MissingMainMdbIsReportedTwiceAndLeavesAClosedUsableHandle) {
  for (const char* ini : {"", "[Database]\nConnectionString=\n"}) {
    if (*ini != '\0') WriteFile(settings_.Path(), ini);
    errors_.clear();
    TDM dm(settings_, report_);
    ASSERT_EQ(errors_.size(), 2u) << ini;
    EXPECT_EQ(errors_[0], errors_[1]);
    EXPECT_EQ(errors_[0].back(), '.');
    EXPECT_EQ(errors_[0].find("DBQ="), std::string::npos) << errors_[0];
    EXPECT_FALSE(dm.Connected());
    ASSERT_NE(dm.ConnectionHandle(), nullptr);
    // A plug-in's call on the closed handle fails cleanly.
    SQLHSTMT statement = nullptr;
    EXPECT_FALSE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dm.ConnectionHandle(), &statement)));
  }
}

TEST_F(DataModuleTest, StoredStringOpensMainMdbOfTheStartFolder) {
  std::filesystem::copy_file(
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "testV1997.mdb",
      start_folder_.File("main.mdb"));
  TDM dm(settings_, report_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(dm.Connected());
}

TEST_F(DataModuleTest, ConnectionStringOfMainIniReplacesTheStoredOne) {
  WriteFile(settings_.Path(),
            "[Main]\nPort=80\n[DATABASE]\nconnectionstring = Driver=SQLite3;Database=main.db\n");
  TDM dm(settings_, report_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(dm.Connected());
  // Relative to the start folder, not the app folder.
  EXPECT_TRUE(FileExists(start_folder_.File("main.db")));
  EXPECT_FALSE(FileExists(app_folder_.File("main.db")));
}

// The headless service's way: the attempts of creation are made in a child
// process, with the same reports, and the connection is opened here just
// before the first request plug-in call.
TEST_F(DataModuleTest, CheckedAtCreationReportsAsOpeningDoesAndOpensOnFirstUse) {
  struct Case {
    const char* name;
    const char* ini;
    bool opens;
  };
  const Case cases[] = {
      {"missing main.mdb", "", false},
      {"unknown driver", "[Database]\nConnectionString=Driver=NoSuchDriverHere;PWD=secret\n", false},
      {"SQLite file", "[Database]\nConnectionString=Driver=SQLite3;Database=checked.db\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(settings_.Path(), c.ini);
    errors_.clear();
    { TDM opened_at_creation(settings_, report_); }
    const std::vector<std::string> reports_at_creation = errors_;
    std::filesystem::remove(start_folder_.File("checked.db"));

    errors_.clear();
    TDM dm(settings_, report_, nullptr, TDM::Opening::kCheckedAtCreationOpenedOnFirstUse);
    EXPECT_EQ(errors_, reports_at_creation);
    EXPECT_FALSE(dm.Connected());
    EXPECT_EQ(dm.ConnectionHandle(), nullptr) << "no handle before the first plug-in call";
    // The check ran in the start folder, as the connection would.
    EXPECT_EQ(FileExists(start_folder_.File("checked.db")), c.opens);

    dm.ReviveConnection(0, report_);
    EXPECT_EQ(dm.Connected(), c.opens);
    EXPECT_NE(dm.ConnectionHandle(), nullptr) << "allocated whether or not it opened";
    EXPECT_EQ(errors_, reports_at_creation) << "a failure of the check stands for the outage";
  }
}

// A driver that crashes while the connection is opened ends only the child
// of the check: the failure is reported and start-up goes on.
TEST_F(DataModuleTest, ADriverThatCrashesInTheCheckIsReported) {
  WriteFile(settings_.Path(), std::string("[Database]\nConnectionString=Driver=") + ORVEL_CRASHING_DRIVER + "\n");
  TDM dm(settings_, report_, nullptr, TDM::Opening::kCheckedAtCreationOpenedOnFirstUse);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("The database connection could not be checked: the check ended ", 0), 0u) << errors_[0];
  EXPECT_EQ(errors_[0].back(), '.');
  EXPECT_FALSE(dm.Connected());
}

}  // namespace
}  // namespace orvel::shell
