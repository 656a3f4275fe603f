// The peer kit in-process over real sockets on 127.0.0.1: routing, the
// control endpoints, the hang mode against a client that gives up, and the
// guard against requests from web pages.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/UploadRecords.h"
#include "net/CUrlHttpClient.h"
#include "tests/support/Ports.h"
#include "tests/support/TestDir.h"
#include "tests/support/TestSecret.h"
#include "tests/support/Wait.h"
#include "tools/peers/AuthKey.h"
#include "tools/peers/PeerKit.h"
#include "tools/peers/RecordWriter.h"

using testsupport::TestDir;

namespace {

using testsupport::kSecret;

// The outcome of one request. transferred tells whether the exchange was completed at all, apart
// from the HTTP status, and json() gives a discarded value instead of throwing when the body is
// not JSON.
struct Reply {
  bool transferred = false;
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Uses a new client for each call, so no headers carry over from one request to the next. Any
// method other than "GET" is sent as a POST, and the body is ignored for a GET.
Reply send(const std::string& method, const std::string& url, const std::string& body = "", const Headers& headers = {},
           long totalTimeoutMs = 20000) {
  CUrlHttpClient client;
  client.setUrl(url);
  client.setTotalTimeout(totalTimeoutMs);
  for (const auto& [name, value] : headers) client.addQueryHeader(name, value);
  Reply reply;
  reply.transferred = method == "GET" ? client.doGet("", 5000) : client.doPost(body, 5000);
  reply.status = client.responseCode();
  reply.body = client.responseBody();
  return reply;
}

Headers signedHeaders(const std::string& path) {
  // The key covers the method, the path, the platform, the version and the current time. The
  // headers therefore fit only a POST to this path, and the platform and version must be the same
  // in the key and in the plain headers.
  return {
      {"platform", "linux"},
      {"app-version", "1"},
      {"auth-key", peers::makeAuthKey(std::to_string(std::time(nullptr)), "7", "POST" + path, "linux", "1", kSecret)},
      {"Content-Type", "application/json"}};
}

// Each test gets its own directory, record database and kit. The order of the members matters:
// they are destroyed in reverse, so the kit goes before the writer it was given as a raw pointer,
// and the writer before the directory that holds its database.
class PeerKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    writer_ = peers::RecordWriter::open(dir_ / "records.db", &error);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use kit_ without
    // checking it.
    ASSERT_TRUE(writer_) << error;
    peers::PeerKitConfig config;
    config.secret = kSecret;
    kit_ = std::make_unique<peers::PeerKit>(config, writer_.get(), nullptr);
  }

  std::string worker(const std::string& path) const { return kit_->workerUrl() + path; }
  std::string desktop(const std::string& path) const { return kit_->desktopUrl() + path; }

  TestDir dir_{"kelvra-peerkit"};
  std::unique_ptr<peers::RecordWriter> writer_;
  std::unique_ptr<peers::PeerKit> kit_;
};

TEST_F(PeerKitTest, AnnouncementNamesThePeersInAFixedOrder) {
  // Parsing throws if the text is not JSON. The order has to be compared as text, since a parsed
  // object sorts its keys and would put desktop first.
  const nlohmann::json parsed = nlohmann::json::parse(kit_->announcement());
  EXPECT_EQ(kit_->announcement(), "{\"push\":\"" + kit_->pushUri() + "\",\"worker\":\"" + kit_->workerUrl() +
                                      "\",\"desktop\":\"" + kit_->desktopUrl() + "\"}");
  EXPECT_EQ(kit_->pushUri().rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_EQ(kit_->pushUri().substr(kit_->pushUri().size() - 5), "/push");
  EXPECT_EQ(kit_->workerUrl().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(kit_->workerUrl(), kit_->desktopUrl());
}

// The steps build on each other: the counters add up until the reset, and the mode set by one
// request decides the answer to the next upload.
TEST_F(PeerKitTest, UploadAndControlEndpointsOverHttp) {
  testsupport::writeFile(dir_ / "folder/a");
  const std::string body = nlohmann::json{{"backupDirID", 1},
                                          {"backupDiskPath", dir_ / "folder"},
                                          {"cloudDirName", "c"},
                                          {"tasks", {{{"absPath", dir_ / "folder/a"}, {"conflict", 2}}}}}
                               .dump();
  const std::string upload = "/svc/backup-disk/upload/create";
  Reply reply = send("POST", worker(upload), body, signedHeaders(upload));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"code":0,"message":""})");
  // The same body with a wrong key is refused in the envelope with code 401 and leaves its tasks
  // uncounted.
  reply = send("POST", worker(upload), body, {{"auth-key", "1-2-00000000000000000000000000000000"}});
  EXPECT_EQ(reply.body, R"({"code":401,"message":"invalid auth-key"})");

  // Two requests are one accepted and one with a bad key. batches lists the task count of the
  // accepted one only, and the stats request itself is not counted.
  EXPECT_EQ(send("GET", worker("/peerkit/stats")).body,
            R"({"requests":2,"accepted":1,"failed":0,"badKey":1,"tasks":1,"batches":[1]})");
  EXPECT_EQ(send("GET", worker("/peerkit/tasks")).json(), nlohmann::json({{"tasks", {dir_ / "folder/a"}}}));
  // With what the worker saw of each entry when it took it.
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "folder/a").c_str(), &st), 0);
  const nlohmann::json seen = send("GET", worker("/peerkit/tasks?seen=1")).json();
  // The change time is seconds times 1000000000 plus nanoseconds: 2 s and 5 ns give 2000000005.
  // The file must not be touched between the upload and the lstat above, or its change time would
  // differ.
  EXPECT_EQ(seen["seen"], nlohmann::json::array({{{"ctimeNs", st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec},
                                                  {"inode", st.st_ino}}}));

  // The two modes fail at different levels: "fail" answers with HTTP status 500, "reject" with an
  // envelope of code 5. The line break after "reject" checks that the mode is still recognised
  // with it.
  EXPECT_EQ(send("POST", worker("/peerkit/mode"), "fail").body, R"({"code":0})");
  EXPECT_EQ(send("POST", worker(upload), body, signedHeaders(upload)).status, 500);
  EXPECT_EQ(send("POST", worker("/peerkit/mode"), "reject\n").body, R"({"code":0})");
  EXPECT_EQ(send("POST", worker(upload), body, signedHeaders(upload)).body, R"({"code":5,"message":"rejected"})");
  reply = send("POST", worker("/peerkit/mode"), "sometimes");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json().value("code", -1), 400);
  // An unknown mode name must leave the mode set before in force.
  EXPECT_EQ(kit_->uploadWorker().mode().kind, peers::WorkerMode::kReject);

  EXPECT_EQ(send("POST", worker("/peerkit/reset")).body, R"({"code":0})");
  EXPECT_EQ(send("GET", worker("/peerkit/stats")).body,
            R"({"requests":0,"accepted":0,"failed":0,"badKey":0,"tasks":0,"batches":[]})");

  const std::string report = "/api/pc/mountDiscMessage/backupDisk/dirDataReport";
  EXPECT_EQ(
      send("POST", desktop(report), R"({"absPath":"/a b","fileCount":2,"totalSize":9})", signedHeaders(report)).body,
      R"({"code":0})");
  EXPECT_EQ(send("GET", desktop("/peerkit/reports")).body,
            R"({"reports":[{"absPath":"/a b","fileCount":2,"totalSize":9}]})");

  const nlohmann::json messages = send("GET", worker("/peerkit/push/messages")).json();
  EXPECT_EQ(messages, nlohmann::json({{"messages", nlohmann::json::array()}, {"connections", 0}}));

  // A known path with the wrong method gives 405, an unknown path 404. The stats exist on the
  // worker's server alone, so the desktop's server answers 404 for them.
  struct Wrong {
    std::string method, url;
    int status;
  };
  for (const Wrong& wrong : std::vector<Wrong>{{"GET", worker("/peerkit/mode"), 405},
                                               {"POST", worker("/peerkit/stats"), 405},
                                               {"GET", worker(upload), 405},
                                               {"GET", worker("/peerkit/nothing"), 404},
                                               {"GET", worker("/elsewhere"), 404},
                                               {"GET", desktop("/peerkit/stats"), 404},
                                               {"GET", desktop(report), 405}}) {
    EXPECT_EQ(send(wrong.method, wrong.url).status, wrong.status) << wrong.method << " " << wrong.url;
  }

  EXPECT_FALSE(kit_->shutdownRequested());
  EXPECT_EQ(send("POST", worker("/peerkit/shutdown")).body, R"({"code":0})");
  // The request shows up as a flag that the owner of the kit can ask for.
  EXPECT_TRUE(kit_->shutdownRequested());
}

TEST_F(PeerKitTest, HangingRequestEndsWhenTheClientGivesUpAndStopLeavesNothing) {
  ASSERT_EQ(send("POST", worker("/peerkit/mode"), "hang").body, R"({"code":0})");
  const std::string upload = "/svc/backup-disk/upload/create";
  const std::string body = R"({"backupDiskPath":"/x","tasks":[]})";
  // The client gives up after 300 ms. As the worker never answers in this mode, the transfer
  // cannot complete.
  const Reply gaveUp = send("POST", worker(upload), body, signedHeaders(upload), 300);
  EXPECT_FALSE(gaveUp.transferred);

  // A second hanging request is still open when the kit stops.
  std::thread client([&] { send("POST", worker(upload), body, signedHeaders(upload), 30000); });
  // Both hanging requests count, so a count of 2 shows that the second has reached the worker and
  // that stop() will meet it open.
  testsupport::waitUntil([&] { return kit_->uploadWorker().stats().requests >= 2; }, 10000);
  ASSERT_EQ(kit_->uploadWorker().stats().requests, 2u);
  const auto start = std::chrono::steady_clock::now();
  // stop() comes before join(): the client would otherwise wait for its own limit of 30 s. That
  // limit is far above the 5 s allowed below, so a quick end can only come from the stop.
  kit_->stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(kit_->uploadWorker().stats().accepted, 0u);
}

TEST_F(PeerKitTest, RequestsFromWebPagesAreRefused) {
  struct Case {
    Headers headers;
    int status;
  };
  // Host and Origin are checked as whole names: one that merely begins with a loopback name is
  // refused, and so is the origin "null". The port does not matter, and a request without an
  // Origin passes, as programs other than browsers send none.
  const std::vector<Case> cases = {
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "127.0.0.1.evil.example:80"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://localhost.evil.example"}}, 403},
      {{{"Host", "localhost:1"}, {"Origin", "http://localhost:3000"}}, 200},
      {{{"Origin", "http://127.0.0.1"}}, 200},
      {{}, 200},
  };
  for (const Case& c : cases) {
    const Reply reply = send("GET", worker("/peerkit/stats"), "", c.headers);
    // The last case has no headers, so front() must not be called for it.
    EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "" : c.headers.front().second);
  }
  // Requests to the control endpoints, refused or answered, do not count as uploads.
  EXPECT_EQ(kit_->uploadWorker().stats().requests, 0u);
}

// The upload worker on its server alone, as tests and benchmarks run it:
// the upload path is the worker's, nothing else is there, web pages are
// refused, and a server told so keeps no copy of the requests.
TEST(UploadWorkerServerTest, ServesTheUploadPathAloneAndKeepsNoRequestsWhenToldSo) {
  TestDir dir("kelvra-worker-server");
  testsupport::writeFile(dir / "folder/a");
  peers::UploadWorkerServer::Options options;
  options.secret = kSecret;
  options.keepRequests = false;
  peers::UploadWorkerServer server(options);
  const std::string upload = "/svc/backup-disk/upload/create";
  // The path is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  // The body also leaves out the folder id, the cloud name and the conflict value, and is still
  // accepted.
  const std::string body =
      R"({"backupDiskPath":")" + dir.path() + R"(/folder","tasks":[{"absPath":")" + dir.path() + R"(/folder/a"}]})";
  EXPECT_EQ(send("POST", server.baseUrl() + upload, body, signedHeaders(upload)).body, R"({"code":0,"message":""})");
  server.worker().setMode(peers::WorkerMode{peers::WorkerMode::kFail, 0});
  EXPECT_EQ(send("POST", server.baseUrl() + upload, body, signedHeaders(upload)).status, 500);
  EXPECT_EQ(send("GET", server.baseUrl() + upload).status, 405);
  EXPECT_EQ(send("GET", server.baseUrl() + "/peerkit/stats").status, 404);
  EXPECT_EQ(send("POST", server.baseUrl() + upload, body, {{"Origin", "http://evil.example"}}).status, 403);

  // Only the two signed uploads reach the worker. The wrong method, the unknown path and the
  // foreign origin are turned away before it counts them.
  EXPECT_EQ(server.worker().statsJson().dump(),
            R"({"requests":2,"accepted":1,"failed":1,"badKey":0,"tasks":1,"batches":[1]})");
  EXPECT_EQ(server.worker().acceptedPaths(), std::vector<std::string>{dir / "folder/a"});
  // The server counts all five requests sent above, and goes on counting although it keeps none of
  // them.
  EXPECT_EQ(server.server().requestCount(), 5u);
  EXPECT_TRUE(server.server().requests().empty());
}

TEST(PeerKitPortsTest, FixedPortsAreUsedAndATakenPortFails) {
  TestDir dir("kelvra-peerkit-ports");
  peers::PeerKitConfig config;
  config.workerPort = testsupport::unusedPort();
  config.desktopPort = testsupport::unusedPort();
  config.pushPort = testsupport::unusedPort();
  // This kit runs without a record writer, and its ports are given rather than chosen by the kit.
  peers::PeerKit kit(config, nullptr, nullptr);
  EXPECT_EQ(kit.workerUrl(), "http://127.0.0.1:" + std::to_string(config.workerPort));
  EXPECT_EQ(kit.desktopUrl(), "http://127.0.0.1:" + std::to_string(config.desktopPort));
  EXPECT_EQ(kit.pushUri(), "ws://127.0.0.1:" + std::to_string(config.pushPort) + "/push");
  EXPECT_EQ(send("GET", kit.workerUrl() + "/peerkit/stats").status, 200);

  peers::PeerKitConfig clash;
  // Only the worker port clashes, and the first kit still holds it. The constructor has to throw,
  // so a caller never gets a kit that lacks one of its servers.
  clash.workerPort = config.workerPort;
  EXPECT_THROW(peers::PeerKit(clash, nullptr, nullptr), std::runtime_error);
}

}  // namespace
