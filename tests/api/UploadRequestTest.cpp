// Signed upload-task requests and statistics reports against a real HTTP
// server on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/HttpServer.h"
#include "api/UploadClient.h"
#include "base/Globals.h"
#include "fs/MD5.h"
#include "http/AsioHttpReply.h"
#include "net/AbortSignal.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tools/peerkit/LocalHttpServer.h"
#include "tools/peers/PeerKit.h"

using peerkit::CannedResponse;
using peerkit::HttpRequestRecord;
using peerkit::LocalHttpServer;
using peers::UploadWorkerServer;
using peers::WorkerMode;
using testsupport::LogCapture;
using testsupport::waitUntil;

namespace {

constexpr const char* kSecret = "0123456789abcdefghijklmnopqrstuvwxyzA";  // 37 characters

// A fresh upload client, as the endpoint makes its own: the secret read
// from the environment.
std::unique_ptr<UploadClient> makeClient(const std::string& workerPort, const std::string& platform = "mac",
                                         std::int64_t version = 30201) {
  setenv("KELVRA_CLIENT_SECRET", kSecret, 1);
  auto client = std::make_unique<UploadClient>(UploadClient::configuredClientSecret());
  client->setWorkerPort(workerPort);
  client->setPlatform(platform);
  client->setVersion(version);
  return client;
}

backupDirInfo_t folder() {
  backupDirInfo_t info;
  info.dirId = 12;
  info.backupDir = "/Users/ann/文档";
  info.cloudDirName = "备份";
  return info;
}

CannedResponse reply(int status, const std::string& body) {
  CannedResponse canned;
  canned.status = status;
  canned.body = body;
  return canned;
}

// Checks "<time>-<nonce>-<md5>" against the six fields it signs.
void expectKeySigns(const std::string& key, const std::string& methodAndPath, const std::string& platform,
                    std::int64_t version) {
  std::smatch match;
  ASSERT_TRUE(std::regex_match(key, match, std::regex(R"((\d+)-(\d+)-([0-9a-f]{32}))"))) << key;
  const long long time = std::stoll(match[1].str());
  EXPECT_LE(std::llabs(time - static_cast<long long>(std::time(nullptr))), 5);
  const std::string signedText = match[1].str() + "|" + match[2].str() + "|" + methodAndPath + "|" + platform + "|" +
                                 std::to_string(version) + "|" + kSecret;
  EXPECT_EQ(match[3].str(), MD5(signedText).toStr());
}

}  // namespace

class UploadRequest : public ::testing::Test {
 protected:
  void SetUp() override { g_logout_.store(false); }
};

TEST_F(UploadRequest, ExactRequestBytes) {
  UploadWorkerServer worker(kSecret);
  auto client = makeClient(worker.baseUrl());
  LogCapture log;
  EXPECT_EQ(client->requestUpload(folder(), {{"/Users/ann/文档/a \"b\".txt", 5}}), UploadResult::Accepted);
  ASSERT_EQ(worker.server().requestCount(), 1u);
  const HttpRequestRecord request = worker.server().requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/svc/backup-disk/upload/create");

  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  const std::vector<std::string> signedHeaders = {"platform", "app-version", "auth-key", "Content-Type"};
  auto first = std::search(names.begin(), names.end(), signedHeaders.begin(), signedHeaders.end());
  EXPECT_NE(first, names.end()) << "the four headers go out in this order";
  EXPECT_EQ(request.header("platform"), "mac");
  EXPECT_EQ(request.header("app-version"), "30201");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  expectKeySigns(request.header("auth-key"), "POST/svc/backup-disk/upload/create", "mac", 30201);

  EXPECT_EQ(request.body,
            "{\"backupDirID\":12,\"backupDiskPath\":\"/Users/ann/文档\",\"cloudDirName\":\"备份\","
            "\"tasks\":[{\"absPath\":\"/Users/ann/文档/a \\\"b\\\".txt\",\"conflict\":2}]}");
  EXPECT_TRUE(log.contains(spdlog::level::info, worker.baseUrl() + "/svc/backup-disk/upload/create"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "upload request : 1 备份文件夹 :/Users/ann/文档"));
  EXPECT_TRUE(log.contains(spdlog::level::critical, "Upload response: {\"code\":0,\"message\":\"\"}"));
  EXPECT_EQ(log.countContaining(kSecret), 0) << "the secret is never logged";
}

TEST_F(UploadRequest, EmptyBatchEmptyPlatformAndKeyNonces) {
  UploadWorkerServer worker(kSecret);
  auto client = makeClient(worker.baseUrl(), "", 0);
  EXPECT_EQ(client->requestUpload(folder(), {}), UploadResult::Accepted);
  const HttpRequestRecord request = worker.server().requests()[0];
  EXPECT_NE(request.body.find("\"tasks\":[]"), std::string::npos);
  expectKeySigns(request.header("auth-key"), "POST/svc/backup-disk/upload/create", "", 0);

  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    const std::string key = client->getAuthKey("POST/x");
    nonces.insert(key.substr(key.find('-') + 1, key.rfind('-') - key.find('-') - 1));
  }
  EXPECT_GT(nonces.size(), 15u) << "the nonce changes from key to key";
}

TEST_F(UploadRequest, FailuresAreLoggedAndReported) {
  // A worker that answers with a code refused this batch; any other failure
  // means it cannot take batches now. Most of these replies are no worker's,
  // so a plain server gives them.
  struct Case {
    CannedResponse response;
    std::string line;
    UploadResult result;
  } cases[] = {
      {reply(500, ""), "Upload request failed.", UploadResult::Unavailable},
      {reply(200, R"({"code":5})"), "upload response:", UploadResult::Refused},
      {reply(200, ""), "Upload response body is empty.", UploadResult::Unavailable},
      {reply(200, "not json"), "not invalid json: not json, what: ", UploadResult::Unavailable},
      {reply(200, "[1,2]"), "upload response has no numeric \"code\": [1,2]", UploadResult::Unavailable},
      {reply(200, R"({"code":"0"})"), "upload response has no numeric \"code\"", UploadResult::Unavailable},
      {reply(200, R"({"code":1e300})"), "upload response:", UploadResult::Refused},
  };
  for (const Case& c : cases) {
    LocalHttpServer worker([&c](const HttpRequestRecord&) { return c.response; });
    auto client = makeClient(worker.baseUrl());
    LogCapture log;
    EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), c.result) << c.line;
    EXPECT_GT(log.countContaining(c.line), 0) << c.line;
  }
  {
    LogCapture log;
    auto client = makeClient("http://127.0.0.1:1");
    EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Unavailable);
    ASSERT_EQ(log.countContaining("Upload request failed."), 1);
    EXPECT_GT(log.lines().back().text.size(), std::string("Upload request failed.").size())
        << "an unreachable worker adds the client's description";
  }
}

// A reply larger than any the worker sends (a valid {"code":0} padded to
// 64 MiB, or one without end) is a worker that cannot take batches now: the
// request ends as soon as the reply passes 1 MiB, and nothing of it stays.
TEST_F(UploadRequest, AnOversizedOrEndlessReplyIsAnUnavailableWorker) {
  UploadWorkerServer worker(kSecret);
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless" : "64 MiB");
    worker.worker().setMode(endless ? WorkerMode{WorkerMode::kEndless, 0, 0}
                                    : WorkerMode{WorkerMode::kHuge, 0, 64LL * 1024 * 1024});
    auto client = makeClient(worker.baseUrl());
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client->workerStatus().lastFailure, "transport error: the response body is larger than 1048576 bytes");
    EXPECT_EQ(log.countContaining("Upload response:"), 0) << "no part of the reply is logged";
  }
  // The same worker, now answering as a worker does, takes the batch.
  worker.worker().setMode(WorkerMode{WorkerMode::kAccept, 0});
  auto client = makeClient(worker.baseUrl());
  EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Accepted);
}

TEST_F(UploadRequest, LoggedOutSendsAndLogsNothing) {
  UploadWorkerServer worker(kSecret);
  auto client = makeClient(worker.baseUrl());
  LogCapture log;
  g_logout_.store(true);
  EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Skipped);
  g_logout_.store(false);
  EXPECT_EQ(worker.server().requestCount(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UploadRequest, PathsThatAreNotUtf8AreLeftOut) {
  UploadWorkerServer worker(kSecret);
  auto client = makeClient(worker.baseUrl());
  LogCapture log;
  EXPECT_EQ(client->requestUpload(folder(), {{"/ok", 1}, {"/bad\xff", 1}}), UploadResult::Accepted);
  const nlohmann::json body = nlohmann::json::parse(worker.server().requests()[0].body);
  ASSERT_EQ(body["tasks"].size(), 1u);
  EXPECT_EQ(body["tasks"][0]["absPath"], "/ok");
  EXPECT_EQ(log.countContaining("path is not valid UTF-8, left out of the upload request: /bad"), 1);
}

TEST_F(UploadRequest, AbortEndsARequestToASilentWorker) {
  UploadWorkerServer worker(kSecret, WorkerMode{WorkerMode::kHang, 0});
  auto client = makeClient(worker.baseUrl());
  AbortSignal abort;
  std::thread stopper([&] {
    // The server has the whole request: the client waits for the answer.
    ASSERT_TRUE(worker.server().waitForRequests(1, 10000));
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}, &abort), UploadResult::Unavailable);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Without an abort the overall limit ends it.
  client->setTimeouts(300, 300);
  const auto limited = std::chrono::steady_clock::now();
  EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - limited, std::chrono::seconds(3));
}

// Batches sent one after another go over the connection the worker keeps
// open; a request that fails leaves its connection behind; an abort still
// ends a request hanging on a kept connection at once; a worker that closes
// its connections is connected to again for each request.
TEST_F(UploadRequest, BatchesGoOverTheConnectionTheWorkerKeeps) {
  UploadWorkerServer worker(kSecret);
  auto client = makeClient(worker.baseUrl());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Accepted);
  EXPECT_EQ(worker.server().requestCount(), 5u);
  EXPECT_EQ(worker.server().connectionCount(), 1u);

  worker.worker().setMode(WorkerMode{WorkerMode::kHang, 0});
  AbortSignal abort;
  std::thread stopper([&] {
    ASSERT_TRUE(worker.server().waitForRequests(6, 10000));
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}, &abort), UploadResult::Unavailable);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(worker.server().connectionCount(), 1u) << "the hanging request went over the kept connection";

  worker.worker().setMode(WorkerMode{WorkerMode::kAccept, 0});
  EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Accepted);
  EXPECT_EQ(worker.server().connectionCount(), 2u) << "the aborted connection is not used again";

  worker.server().setKeepAlive(false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->requestUpload(folder(), {{"/a", 1}}), UploadResult::Accepted);
  EXPECT_EQ(worker.server().connectionCount(), 4u) << "the kept connection's last request, then one connection each";
}

TEST_F(UploadRequest, StatisticsReport) {
  LocalHttpServer desktop;
  auto client = makeClient("http://unused");
  client->setPcHost(desktop.baseUrl());
  LogCapture log;
  client->slotRequestElectronDirData(std::make_shared<dirBasicData_t>(dirBasicData_t{"/d/文档", 3, 1234}));
  ASSERT_EQ(desktop.requestCount(), 1u);
  const HttpRequestRecord request = desktop.requests()[0];
  EXPECT_EQ(request.target, "/api/pc/mountDiscMessage/backupDisk/dirDataReport");
  EXPECT_EQ(request.body, "{\"absPath\":\"/d/文档\",\"fileCount\":3,\"totalSize\":1234}");
  expectKeySigns(request.header("auth-key"), "POST/api/pc/mountDiscMessage/backupDisk/dirDataReport", "mac", 30201);
  EXPECT_TRUE(log.contains("request electron dir data:" + request.body));
  EXPECT_TRUE(log.contains("electron response:true"));

  client->setPcHost("http://127.0.0.1:1");
  client->slotRequestElectronDirData(std::make_shared<dirBasicData_t>(dirBasicData_t{"/d", 0, 0}));
  EXPECT_TRUE(log.contains("electron response:false"));
}

// Reports leave one at a time from the report thread, each bounded by its
// limit, whatever thread queued them; ending the reports drops those still
// waiting and ends the one in flight at once.
TEST_F(UploadRequest, ReportsGoOutOneAtATimeAndEndAtOnce) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  LocalHttpServer desktop([&](const HttpRequestRecord&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    CannedResponse canned;
    canned.hang = true;
    return canned;
  });
  auto client = makeClient("http://unused");
  client->setPcHost(desktop.baseUrl());
  client->setTimeouts(60000, 300);
  LogCapture log;
  const auto queued = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->queueReport(std::make_shared<dirBasicData_t>(dirBasicData_t{"/d" + std::to_string(i), i, i})));
  }
  // Queuing never waits for the receiver.
  EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(100));
  ASSERT_TRUE(desktop.waitForRequests(3, 10000));
  const auto requests = desktop.requests();
  for (int i = 0; i < 3; ++i) EXPECT_NE(requests[i].body.find("\"/d" + std::to_string(i) + "\""), std::string::npos);
  {
    // The next report leaves only once the limit has ended the one before.
    // (The server records a request just before it asks the handler.)
    waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return arrivals.size() >= 3;
        },
        1000);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(250));
    EXPECT_GE(arrivals[2] - arrivals[1], std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(log.contains("electron response:false"));

  // A fourth in flight and a fifth waiting: ending takes neither further.
  client->setTimeouts(60000, 60000);
  ASSERT_TRUE(waitUntil([&] { return log.count("electron response:false") == 3; }, 10000)) << "the third has ended";
  ASSERT_TRUE(client->queueReport(std::make_shared<dirBasicData_t>(dirBasicData_t{"/d3", 3, 3})));
  ASSERT_TRUE(client->queueReport(std::make_shared<dirBasicData_t>(dirBasicData_t{"/d4", 4, 4})));
  ASSERT_TRUE(desktop.waitForRequests(4, 10000));
  const auto ending = std::chrono::steady_clock::now();
  client->endReports();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2));
  EXPECT_FALSE(client->queueReport(std::make_shared<dirBasicData_t>(dirBasicData_t{"/d5", 5, 5})));
  // What is checked is that the waiting report never leaves: a bounded wait
  // for it to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(desktop.requestCount(), 4u);
}

// The endpoint sends through the client it was handed: its login points
// that client at the worker and signs with the login's platform and
// version, and its status shows what that client saw of the worker.
TEST_F(UploadRequest, TheEndpointsLoginSetsUpTheClientItWasHanded) {
  UploadWorkerServer worker(kSecret);
  HttpServer endpoint(std::make_unique<UploadClient>(kSecret));
  AsioHttpReply reply;
  const nlohmann::json login = {{"workerPort", worker.baseUrl()},
                                {"pcHost", "http://127.0.0.1:1"},
                                {"platform", "linux"},
                                {"version", 7},
                                {"uid", 1001},
                                {"defaultPaths", nlohmann::json::array()}};
  ASSERT_TRUE(endpoint.login_logic(&reply, login.dump()));
  ASSERT_EQ(nlohmann::json::parse(reply.content)["code"], 0) << reply.content;

  EXPECT_EQ(endpoint.uploadClient().requestUpload(folder(), {{"/a", 1}}), UploadResult::Accepted);
  ASSERT_EQ(worker.server().requestCount(), 1u);
  const HttpRequestRecord request = worker.server().requests()[0];
  EXPECT_EQ(request.header("platform"), "linux");
  EXPECT_EQ(request.header("app-version"), "7");
  expectKeySigns(request.header("auth-key"), "POST/svc/backup-disk/upload/create", "linux", 7);

  const nlohmann::json status = endpoint.statusReport()["worker"];
  EXPECT_EQ(status["consecutiveFailures"], 0);
  EXPECT_TRUE(status["secondsSinceAccepted"].is_number()) << status.dump();
  worker.worker().setMode(WorkerMode{WorkerMode::kFail, 0});
  EXPECT_EQ(endpoint.uploadClient().requestUpload(folder(), {{"/a", 1}}), UploadResult::Unavailable);
  EXPECT_EQ(endpoint.statusReport()["worker"]["lastFailure"], "HTTP status 500");
}
