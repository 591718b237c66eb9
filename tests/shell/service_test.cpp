/*
 * Takes a Service through reading its settings, filling the port box and starting, with a real
 * main.ini in a temporary folder. The order matters: ReadSettings overwrites the port box, so a
 * test sets the box afterwards, and StartCommand then reads the box and puts the port it uses back
 * into it. StartCommand gives null on success.
 */
#include "shell/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(ServiceTest, StartCommandTakesThePortBoxAndTheSettingsWriteFollowsTheStart) {
  struct Case {
    const char* label;
    std::string box;
    std::string expected_box;
  };
  for (const Case& c : {Case{"leading blank accepted", " 0", "0"}, Case{"plain", "0", "0"},
                        Case{"hexadecimal", "$0", "0"}}) {
    SCOPED_TRACE(c.label);
    TempDir folder;
    platform::EventLoop loop;
    Service service(loop, folder.Path() + "/");
    service.OneRunAddress = "127.0.0.1";
    service.ReadSettings();
    // Runs during StartCommand, after the box has been put in plain form, so the file gets Port=0
    // for " 0" and "$0" alike. Port 0 lets the system pick a free port.
    service.Server().OnServerStarted = [&](server::HttpServer&) { service.WriteSettings(); };
    service.PortBoxText = c.box;
    EXPECT_EQ(service.StartCommand(), nullptr);
    EXPECT_TRUE(service.Server().Listening());
    EXPECT_EQ(service.PortBoxText, c.expected_box);
    EXPECT_EQ(service.Server().DocDir(), folder.Path());
    EXPECT_EQ(service.Server().DefaultDoc, "index.htm");
    EXPECT_EQ(service.Server().KeepAliveTimeSec(), 10u);
    EXPECT_EQ(service.Server().MaxRequestsKeepAlive, 1000);
    EXPECT_EQ(ReadFile(folder.File("main.ini")), "[Main]\r\nPort=" + c.expected_box + "\r\nAutoHide=0\r\n");
  }
}

TEST(ServiceTest, UnreadablePortBoxFallsBackTo80) {
  TempDir folder;
  platform::EventLoop loop;
  // The blank after 8081 makes the whole text unreadable, so the result is 80 and not 8081.
  for (std::string box : {"abc", "8081 ", ""}) {
    Service service(loop, folder.Path() + "/");
    service.OneRunAddress = "256.0.0.1";  // never listens: only the port rule is under test
    service.ReadSettings();
    service.PortBoxText = box;
    EXPECT_NE(service.StartCommand(), nullptr);
    EXPECT_EQ(service.PortBoxText, "80") << box;
    EXPECT_EQ(service.ServerPort(), 80) << box;
    EXPECT_EQ(service.Server().Port(), "80") << box;
  }
}

TEST(ServiceTest, SettingsReadFillsPortAndAutoHideWithDefaultsForAMissingFile) {
  TempDir folder;
  platform::EventLoop loop;
  Service service(loop, folder.Path() + "/");
  // The port before the first read differs from the default of a read: 8080 here, 80 once a
  // missing file has been read.
  EXPECT_EQ(service.ServerPort(), 8080);
  EXPECT_EQ(service.PortBoxText, "8080");
  service.ReadSettings();
  EXPECT_EQ(service.ServerPort(), 80);
  EXPECT_EQ(service.PortBoxText, "80");
  EXPECT_FALSE(service.AutoHide);
  // Section and key match in any case, 0x1F90 is 4096 + 3840 + 144 = 8080, and an AutoHide of 2
  // counts as true.
  WriteFile(folder.File("main.ini"), "[MAIN]\nPORT = 0x1F90\nAutoHide=2\n");
  service.ReadSettings();
  EXPECT_EQ(service.PortBoxText, "8080");
  EXPECT_TRUE(service.AutoHide);
}

TEST(ServiceTest, FailedSettingsWriteInTheStartedHandlerLeavesTheServerListening) {
  TempDir folder;
  ASSERT_EQ(::mkdir(folder.File("main.ini").c_str(), 0755), 0);  // not writable as a file, even by root
  platform::EventLoop loop;
  Service service(loop, folder.Path() + "/");
  service.OneRunAddress = "127.0.0.1";
  service.ReportWarning = [](const SettingsWarning&) {};  // main.ini cannot be read: named, not under test here
  service.ReadSettings();
  service.Server().OnServerStarted = [&](server::HttpServer&) { service.WriteSettings(); };
  service.PortBoxText = "0";
  // The handler's failed write comes back as the command's result, so a caller cannot take a
  // result that is not null to mean that the server is down.
  EXPECT_NE(service.StartCommand(), nullptr);
  EXPECT_TRUE(service.Server().Listening());
}

}  // namespace
}  // namespace orvel::shell
