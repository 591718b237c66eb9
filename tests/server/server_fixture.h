#pragma once
// A HttpServer on a free loopback port whose loop runs on its own thread, so
// a test can talk to it with blocking clients. Configure `server` before
// Run(); hooks run on the loop's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {

class ServerThreadFixture : public ::testing::Test {
 protected:
  ServerThreadFixture() {
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.SetDocDir(root.Path() + "/");
    server.DefaultDoc = "index.htm";
    server.SetKeepAliveTimeSec(10);
    server.MaxRequestsKeepAlive = 1000;
    server.MaxBlkSize = 819200;
    server.MimeTypesList = &mime_types;
  }
  ~ServerThreadFixture() override { Halt(); }

  // Starts listening and runs the loop on a thread until Halt().
  void Run() {
    server.Start();
    port = server.BoundPort();
    thread = std::thread([this] {
      while (!stop) loop.RunOnce(20);
    });
  }
  void Halt() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  test::LoopbackClient Client() { return test::LoopbackClient(port); }

  test::TempDir root;
  platform::EventLoop loop;
  MimeTypeTable mime_types;
  HttpServer server{loop};
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace orvel::server
