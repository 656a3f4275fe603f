// A file system that never answers (a FUSE mount whose daemon never replies,
// which is what a network share looks like when its server goes away),
// against the real agent and its peer kit: the control endpoint, the other
// folders and the exit go on. Needs root and /dev/fuse; skipped otherwise.
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/E2eSupport.h"
#include "tests/support/HungFuseMount.h"

using e2e::Road;
using e2e::waitUntil;
using testsupport::HungFuseMount;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reply of a command, and how long it took.
struct Timed {
  nlohmann::json body;
  double seconds = 0;
};

Timed timedGet(Road& road, const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  Timed out;
  out.body = nlohmann::json::parse(road.agent().get(target, {}, 60000).body, nullptr, false);
  out.seconds = secondsSince(start);
  return out;
}

// The skip reason when this machine cannot make a hung mount, or empty.
std::string cannotHang() {
  if (geteuid() != 0) return "mounting needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return "";
}

}  // namespace

// verify and queryPath of a path on the hung mount: the loop goes on
// answering every other command meanwhile, and verify answers that the path
// cannot be read once the file system has not answered within its bound.
TEST(HungMount, VerifyAndQueryPathNeverHoldTheControlEndpoint) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  Road road;
  TestDir share("kelvra-share");
  testsupport::makeDirs(share / "m");
  HungFuseMount hung(share / "m");
  if (!hung.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here: " << hung.why();
  ASSERT_EQ(road.login().value("code", -1), 0);

  const std::string onTheMount = share / "m/Documents";
  auto verify = std::async(std::launch::async, [&] { return timedGet(road, "/backup/verify?absPath=" + onTheMount); });
  // Meanwhile every other command is answered at once.
  ASSERT_TRUE(road.agent().waitForLog("Received: /backup/verify?absPath=" + onTheMount, 10000));
  for (const std::string& target : {std::string("/backup/status"), "/backup/pause?absPath=" + onTheMount,
                                   "/backup/queryPath?absPath=" + onTheMount,
                                   "/backup/deletePath?absPath=" + onTheMount}) {
    const Timed reply = timedGet(road, target);
    EXPECT_EQ(reply.body.value("code", -1), 0) << target;
    EXPECT_LT(reply.seconds, 1.0) << target;
  }
  const Timed verified = verify.get();
  EXPECT_EQ(verified.body.value("code", -1), 5004);
  EXPECT_EQ(verified.body.value("message", ""), "is unreadable!");
  EXPECT_GT(verified.seconds, 2.5);
  EXPECT_LT(verified.seconds, 10.0);
  EXPECT_TRUE(road.agent().waitForLog(
      "verify: no answer from the file system within 3000 ms, answered as unreadable: " + onTheMount, 5000));

  // Once the file system answers again (here: it is gone), verify says so.
  hung.release();
  const Timed after = timedGet(road, "/backup/verify?absPath=" + onTheMount);
  EXPECT_EQ(after.body.value("code", -1), 5005);
  EXPECT_LT(after.seconds, 2.0);
}
