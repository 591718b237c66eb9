// Reopening the shared connection after the database went away, with a real
// SQLite connection whose database folder can be taken away and brought back.
// A SQLite connection never dies by itself, so the tests that need a dead one
// say so through the shared database's probe; a temporary table, which lives only
// as long as one connection, shows whether the connection was really opened
// again.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/host/shared_database.h"
#include "tests/support/temp_dir.h"

namespace orvel::host {
namespace {

using test::TempDir;
using test::WriteFile;

bool Execute(void* connection, const std::string& sql) {
  SQLHSTMT statement = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) return false;
  std::string text = sql;
  const bool done = SQL_SUCCEEDED(SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(text.data()),
                                                static_cast<SQLINTEGER>(text.size())));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return done;
}

// True while the session that created the temporary table "session" lasts.
bool SameSession(void* connection) { return Execute(connection, "SELECT * FROM session"); }

class SharedDatabaseReviveTest : public ::testing::Test {
 protected:
  SharedDatabaseReviveTest() {
    std::filesystem::create_directory(database_folder_);
    WriteFile(settings_.Path(), "[Database]\nConnectionString=Driver=SQLite3;Database=" + database_folder_ +
                                    "/main.db\n");
  }

  // Takes the database away: the folder of its file goes, so that opening it
  // fails as a connection to a stopped server does.
  void DatabaseAway() { std::filesystem::rename(database_folder_, away_folder_); }
  void DatabaseBack() { std::filesystem::rename(away_folder_, database_folder_); }

  TempDir folder_;
  std::string database_folder_ = folder_.File("database");
  std::string away_folder_ = folder_.File("away");
  platform::Profile settings_{folder_.File("main.ini")};
  std::vector<std::string> errors_;
  SharedDatabase::ErrorReporter report_ = [this](const std::string& text) { errors_.push_back(text); };
  bool dead_ = false;
  int probes_ = 0;
  SharedDatabase::DeadProbe probe_ = [this](platform::DbConnection& connection) {
    EXPECT_TRUE(connection.Connected());
    ++probes_;
    return dead_;
  };
};

TEST_F(SharedDatabaseReviveTest, LiveConnectionIsKeptAsItIs) {
  // The driver's own answer: a live SQLite connection is not dead.
  SharedDatabase database(settings_, report_);
  ASSERT_TRUE(database.Connected());
  ASSERT_TRUE(Execute(database.ConnectionHandle(), "CREATE TEMP TABLE session (x)"));
  for (uint32_t now : {0u, 1u, SharedDatabase::kReviveIntervalMs * 10}) database.ReviveConnection(now, report_);
  EXPECT_TRUE(SameSession(database.ConnectionHandle()));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SharedDatabaseReviveTest, DeadConnectionIsOpenedAgainAtOnceOnTheSameHandle) {
  SharedDatabase database(settings_, report_, probe_);
  void* const handle = database.ConnectionHandle();
  ASSERT_TRUE(Execute(handle, "CREATE TABLE kept (x)"));
  ASSERT_TRUE(Execute(handle, "INSERT INTO kept VALUES (1)"));
  ASSERT_TRUE(Execute(handle, "CREATE TEMP TABLE session (x)"));
  dead_ = true;
  database.ReviveConnection(7, report_);
  EXPECT_TRUE(database.Connected());
  EXPECT_EQ(database.ConnectionHandle(), handle);
  EXPECT_FALSE(SameSession(handle)) << "the connection was not opened again";
  EXPECT_TRUE(Execute(handle, "SELECT x FROM kept"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SharedDatabaseReviveTest, OutageIsTriedOncePerIntervalAndReportedOnce) {
  // Close to the wrap of the 32-bit tick count, which the first interval
  // spans (a span over the wrap counts one millisecond less).
  const uint32_t start = UINT32_MAX - SharedDatabase::kReviveIntervalMs / 2;
  const uint32_t interval = SharedDatabase::kReviveIntervalMs;
  SharedDatabase database(settings_, report_, probe_);
  void* const handle = database.ConnectionHandle();

  dead_ = true;
  DatabaseAway();
  database.ReviveConnection(start, report_);
  EXPECT_FALSE(database.Connected());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind(SharedDatabase::kReviveFailedText, 0), 0u) << errors_[0];
  EXPECT_EQ(errors_[0].back(), '.');
  EXPECT_EQ(errors_[0].find("Driver="), std::string::npos) << errors_[0];

  // Still away one interval later: tried again, not reported again.
  const uint32_t second = start + interval + 1;
  database.ReviveConnection(second, report_);
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(errors_.size(), 1u);

  // Back, but the interval since the last attempt has not passed: no attempt.
  DatabaseBack();
  database.ReviveConnection(second + interval - 1, report_);
  EXPECT_FALSE(database.Connected());
  database.ReviveConnection(second + interval, report_);
  EXPECT_TRUE(database.Connected());
  EXPECT_EQ(database.ConnectionHandle(), handle);
  EXPECT_EQ(errors_.size(), 1u);
  // A closed connection is never asked whether it is dead.
  EXPECT_EQ(probes_, 1);

  // A second outage is tried at once and reported again.
  DatabaseAway();
  database.ReviveConnection(second + interval + 1, report_);
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(errors_.size(), 2u);
}

TEST_F(SharedDatabaseReviveTest, ADatabaseThatWasNotUpAtStartIsUsedOnceItIs) {
  DatabaseAway();
  SharedDatabase database(settings_, report_, probe_);
  ASSERT_FALSE(database.Connected());
  ASSERT_EQ(errors_.size(), 2u);
  std::vector<std::string> revived;
  const SharedDatabase::ErrorReporter report_revived = [&](const std::string& text) { revived.push_back(text); };

  // Still away: tried at the first plug-in call; the start-up reports stand
  // for the outage.
  database.ReviveConnection(1000, report_, report_revived);
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(errors_.size(), 2u);

  DatabaseBack();
  database.ReviveConnection(1000 + SharedDatabase::kReviveIntervalMs - 1, report_, report_revived);
  EXPECT_FALSE(database.Connected()) << "tried again before the interval passed";
  database.ReviveConnection(1000 + SharedDatabase::kReviveIntervalMs, report_, report_revived);
  EXPECT_TRUE(database.Connected());
  EXPECT_TRUE(Execute(database.ConnectionHandle(), "CREATE TABLE t (x)"));
  EXPECT_EQ(revived, std::vector<std::string>{std::string(SharedDatabase::kRevivedText)});
  EXPECT_EQ(errors_.size(), 2u);
  EXPECT_EQ(probes_, 0) << "a closed connection is never asked whether it is dead";

  // Open now: a later call neither reopens nor reports.
  database.ReviveConnection(1000 + 10 * SharedDatabase::kReviveIntervalMs, report_, report_revived);
  EXPECT_TRUE(Execute(database.ConnectionHandle(), "SELECT * FROM t"));
  EXPECT_EQ(revived.size(), 1u);
}

// A relative database name points into the folder the program was started
// in, also when the connection is opened again after the app catalogue made
// the app folder the current one.
TEST(SharedDatabaseReviveFolderTest, ReopeningFindsARelativeDatabaseWhereTheProgramStarted) {
  TempDir start;
  TempDir later;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(start.Path());
  {
    platform::Profile settings(start.File("main.ini"));
    WriteFile(settings.Path(), "[Database]\nConnectionString=Driver=SQLite3;Database=relative.db\n");
    std::vector<std::string> errors;
    const SharedDatabase::ErrorReporter report = [&](const std::string& text) { errors.push_back(text); };
    bool dead = false;
    SharedDatabase database(settings, report, [&](platform::DbConnection&) { return dead; });
    ASSERT_TRUE(database.Connected());
    ASSERT_TRUE(Execute(database.ConnectionHandle(), "CREATE TABLE kept (x)"));

    std::filesystem::current_path(later.Path());
    dead = true;
    database.ReviveConnection(0, report);
    dead = false;
    ASSERT_TRUE(database.Connected());
    EXPECT_TRUE(Execute(database.ConnectionHandle(), "SELECT * FROM kept"));
    EXPECT_FALSE(std::filesystem::exists(later.File("relative.db")));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(later.Path()));
    EXPECT_TRUE(errors.empty());
  }
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace orvel::host
