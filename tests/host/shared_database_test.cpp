#include "apps/host/shared_database.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvel::host {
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

class SharedDatabaseTest : public ::testing::Test {
 protected:
  // The start folder and the app folder are kept apart, as when the program is
  // started from elsewhere.
  TempDir start_folder_;
  TempDir app_folder_;
  CurrentDirectory current_{start_folder_.Path()};
  platform::Profile settings_{app_folder_.File("main.ini")};
  std::vector<std::string> errors_;
  SharedDatabase::ErrorReporter report_ = [this](const std::string& text) { errors_.push_back(text); };
};

TEST_F(SharedDatabaseTest, MissingMainMdbIsReportedTwiceAndLeavesAClosedUsableHandle) {
  for (const char* ini : {"", "[Database]\nConnectionString=\n"}) {
    if (*ini != '\0') WriteFile(settings_.Path(), ini);
    errors_.clear();
    SharedDatabase database(settings_, report_);
    ASSERT_EQ(errors_.size(), 2u) << ini;
    EXPECT_EQ(errors_[0], errors_[1]);
    EXPECT_EQ(errors_[0].back(), '.');
    EXPECT_EQ(errors_[0].find("DBQ="), std::string::npos) << errors_[0];
    EXPECT_FALSE(database.Connected());
    ASSERT_NE(database.ConnectionHandle(), nullptr);
    // A plug-in's call on the closed handle fails cleanly.
    SQLHSTMT statement = nullptr;
    EXPECT_FALSE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, database.ConnectionHandle(), &statement)));
  }
}

TEST_F(SharedDatabaseTest, StoredStringOpensMainMdbOfTheStartFolder) {
  std::filesystem::copy_file(
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "testV1997.mdb",
      start_folder_.File("main.mdb"));
  SharedDatabase database(settings_, report_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(database.Connected());
}

TEST_F(SharedDatabaseTest, ConnectionStringOfMainIniReplacesTheStoredOne) {
  WriteFile(settings_.Path(),
            "[Main]\nPort=80\n[DATABASE]\nconnectionstring = Driver=SQLite3;Database=main.db\n");
  SharedDatabase database(settings_, report_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(database.Connected());
  // Relative to the start folder, not the app folder.
  EXPECT_TRUE(FileExists(start_folder_.File("main.db")));
  EXPECT_FALSE(FileExists(app_folder_.File("main.db")));
}

}  // namespace
}  // namespace orvel::host
