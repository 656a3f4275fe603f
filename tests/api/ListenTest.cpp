// Opening the control endpoint: the port draw and its failures.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "api/HttpServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"

namespace {

TEST(ListenLocalHost, OpensAnAnnouncedPortInTheRange) {
  testsupport::LogCapture log;
  asio::io_context loop;
  HttpServer server;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(server.listenLocalHost(&loop));
  const std::string announced = testing::internal::GetCapturedStdout();
  EXPECT_GE(server.listeningPort(), 1000);
  EXPECT_LE(server.listeningPort(), 9999);
  EXPECT_EQ(announced, "{\"fileServicePort\":" + std::to_string(server.listeningPort()) + "}\n");
}

// Only a taken port calls for another draw: a failure that every port would
// meet ends the attempt at once, without a port line.
TEST(ListenLocalHost, GivesUpAtOnceWhenNoSocketCanBeMade) {
  testsupport::LogCapture log;
  asio::io_context loop;
  HttpServer server;
  testing::internal::CaptureStdout();
  testsupport::NoFreeDescriptors exhausted;
  const auto start = std::chrono::steady_clock::now();
  const bool listening = server.listenLocalHost(&loop);
  const auto took = std::chrono::steady_clock::now() - start;
  exhausted.release();
  const std::string announced = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(listening);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(announced, "");
  EXPECT_EQ(server.listeningPort(), 0);
  EXPECT_EQ(log.countContaining("create socket error, 24"), 1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "cannot open the control endpoint: Too many open files"));
}

}  // namespace

namespace {

// Once main has ended the reports, a statistics job that finishes late
// queues nothing and says so.
TEST(EventLoopHandOff, ALateStatisticsJobReportsNothingOnceReportsHaveEnded) {
  testsupport::TestDir folder;
  testsupport::LogCapture log;
  HttpServer server;
  server.uploadClient().endReports();
  HttpServer::dirStatisticsJob(&server, folder.path(), DirStatisticsKind::CustomPath);
  EXPECT_TRUE(
      log.contains(spdlog::level::err, "the statistics of " + folder.path() + " are not sent: the agent is stopping"));
  // A custom path that cannot be counted leaves no trace.
  log.clear();
  HttpServer::dirStatisticsJob(&server, folder / "missing", DirStatisticsKind::CustomPath);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
