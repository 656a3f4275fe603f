// The control endpoint of the real agent binary, over real sockets.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/Envelope.h"
#include "tests/support/Wait.h"
#include "tools/peerkit/LocalHttpServer.h"
#include "tools/peers/PeerKit.h"

using testsupport::AgentProcess;
using testsupport::expectEnvelope;
using testsupport::HttpReply;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

// Drives a running agent over sockets and checks its replies, its log and what its worker and
// desktop peers receive. The Endpoint tests share one agent, so registered folders and log lines
// carry over from test to test, while the tests that need a completed login start an agent of
// their own. Replies come in three shapes: a JSON envelope whose code tells the outcome, an empty
// 200 for a GET that names no command, and a stock HTML page under 400 or 403. A command's reply
// does not wait for the scan, query or report it starts, so the tests follow it with a bounded
// wait on the log or on a peer.
const std::string kBadRequestPage =
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
const std::string kForbiddenPage =
    "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>";

// Starts one agent for the whole suite. A test that registers a folder has to remove it again with
// deletePath, and a log text that an earlier test may have caused has to be counted rather than
// merely found.
class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new AgentProcess(); }
  static void TearDownTestSuite() {
    delete agent_;
    // A test that used the agent after teardown would meet a null pointer instead of a deleted
    // object.
    agent_ = nullptr;
  }
  static AgentProcess* agent_;
};
AgentProcess* Endpoint::agent_ = nullptr;

TEST_F(Endpoint, AnnouncedPortAndWireFormat) {
  EXPECT_GE(agent_->port(), 1000);
  EXPECT_LE(agent_->port(), 9999);
  EXPECT_EQ(agent_->announcement(), "{\"fileServicePort\":" + std::to_string(agent_->port()) + "}");

  // Envelope bytes: keys in byte order, compact.
  const HttpReply put = testsupport::httpRequest(agent_->port(), "PUT", "/backup/start", "");
  // The comparison is on raw bytes, so it pins header order and spacing as well as the JSON.
  // Content-Length 55 is the envelope's own length: 12 for the code member with its brace and
  // comma, 12 for data, 10 for the message key, 20 for the quoted text and 1 for the closing
  // brace.
  EXPECT_EQ(put.raw,
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 55\r\n\r\n"
            "{\"code\":405,\"data\":null,\"message\":\"Method Not Allowed\"}");
  expectEnvelope(testsupport::httpRequest(agent_->port(), "DELETE", "/backup/start", ""), 405, "Method Not Allowed");
  // Method names are matched by case: "get" is not GET and is turned away like PUT and DELETE.
  expectEnvelope(testsupport::httpRequest(agent_->port(), "get", "/backup/start", ""), 405, "Method Not Allowed");

  // A GET for an unknown command gets no envelope at all, while an unknown POST gets code 402 with
  // its target echoed.
  EXPECT_EQ(agent_->get("/backup/other").raw, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  expectEnvelope(agent_->post("/backup/other", "{}"), 402, "POST api:/backup/other failed.");
  // POST commands are matched with their query included, so login with "?x=1" is an unknown
  // command and the query shows up in the message.
  expectEnvelope(agent_->post("/backup/login?x=1", "{}"), 402, "POST api:/backup/login?x=1 failed.");
}

TEST_F(Endpoint, BadTargetsAndMalformedRequests) {
  // The two ways an escape can be broken: digits that are not hexadecimal, and a target that ends
  // after one digit.
  for (const char* target : {"/backup/verify?absPath=%zz", "/backup/verify?absPath=/a%4"}) {
    const HttpReply reply = agent_->get(target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 400 Bad Request") << target;
    // The length of kBadRequestPage in bytes; a change to the page has to change this number with
    // it.
    EXPECT_EQ(reply.header("Content-Length"), "89");
    EXPECT_EQ(reply.body, kBadRequestPage);
  }
  // Sent as raw text because the point is the line ends: LF alone, without CR, does not end a
  // header line here.
  const HttpReply bareLineFeed =
      testsupport::parseReply(testsupport::rawExchange(agent_->port(), "GET /backup/logout HTTP/1.0\n\n"));
  EXPECT_EQ(bareLineFeed.body, kBadRequestPage);

  // Text that is not UTF-8 still gets its reply, with U+FFFD in its place,
  // and the agent goes on.
  const HttpReply echoed = agent_->post("/backup/%ff", "");
  // The escape %ff decodes to the single byte 0xFF, which no UTF-8 text contains. The three bytes
  // EF BF BD are U+FFFD in UTF-8, put in its place so that the envelope stays valid JSON.
  expectEnvelope(echoed, 402, "POST api:/backup/\xEF\xBF\xBD failed.");
  expectEnvelope(agent_->get("/backup/verify"), 65535, "Invalid request param");
}

TEST_F(Endpoint, AbsPathReadingRules) {
  // The three names hold the characters with a meaning in a target: a space, "?" and "%". They
  // exist on disk, so a code 0 below proves that the name was decoded exactly; any other reading
  // would give 5005.
  TestDir tree;
  testsupport::makeDirs(tree / "a b");
  testsupport::makeDirs(tree / "what?now");
  testsupport::makeDirs(tree / "100%");
  const std::string base = "/backup/verify?";
  // The table pins how absPath is cut out and read. Its value runs to the end of the target, so
  // "&x=1" after it becomes part of the name (5005), while "x=1&" before it does no harm. A second
  // bare "?" spoils the request (65535), but %3F is an ordinary character of the name. "+" reads
  // as a space. Dots and double slashes are resolved on the text alone: "/missing/../a%20b"
  // succeeds though "missing" does not exist, and "/tmp/.." is the root. Relative and empty paths
  // count as not existing.
  struct Case {
    std::string target;
    // A code of -1 marks the case that expects an empty reply instead of an envelope; its message
    // is not looked at.
    int code;
    std::string message;
  } cases[] = {
      {"/backup/verify", 65535, "Invalid request param"},
      {base + "absPath=" + tree.path() + "?x", 65535, "Invalid request param"},
      {base + "absPath=" + tree.path() + "/what%3Fnow", 0, "GET request succeed."},
      {base + "absPath=" + tree.path() + "/what%3fnow%3Fx", 5005, "file does not exist!"},
      {base + "absPath=" + tree.path() + "/what?now", 65535, "Invalid request param"},
      {base + "absPath=" + tree.path() + "/100%25", 0, "GET request succeed."},
      {"/backup/verify%3FabsPath=" + tree.path(), -1, ""},
      {base + "path=" + tree.path(), 65535, "Invalid request param"},
      {base + "absPath=" + tree.path(), 0, "GET request succeed."},
      {base + "x=1&absPath=" + tree.path(), 0, "GET request succeed."},
      {base + "absPath=" + tree.path() + "&x=1", 5005, "file does not exist!"},
      {base + "absPath=" + tree.path() + "/a%20b", 0, "GET request succeed."},
      {base + "absPath=" + tree.path() + "/a+b", 0, "GET request succeed."},
      {base + "absPath=/", 5003, "is root dir!"},
      {base + "absPath=//", 5003, "is root dir!"},
      {base + "absPath=/tmp/..", 5003, "is root dir!"},
      {base + "absPath=" + tree.path() + "//a%20b/./", 0, "GET request succeed."},
      {base + "absPath=" + tree.path() + "/missing/../a%20b", 0, "GET request succeed."},
      {base + "absPath=a%20b", 5005, "file does not exist!"},
      {base + "absPath=.", 5005, "file does not exist!"},
      {base + "absPath=", 5005, "file does not exist!"},
      {base + "absPath=" + tree.path() + "/missing", 5005, "file does not exist!"},
      {"/backup/start?absPath=/not/registered", 0, "GET request successful."},
      {"/backup/pause?absPath=/not/registered", 0, "GET request successful."},
      {"/backup/deletePath?absPath=/not/registered", 0, "delete dir succeed."},
      {"/backup/queryPath?absPath=/not/there", 0, "GET request succeed."},
      {"/backup/start", 65535, "Invalid request param"},
  };
  // The last rows hold for folders nobody registered: start, pause, deletePath and queryPath still
  // report success, so their reply says that the command was taken, not that a folder was found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = agent_->get(c.target);
    if (c.code < 0) {
      // An escaped "?" in the command's path leaves no command to run.
      EXPECT_EQ(reply.raw, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    } else {
      expectEnvelope(reply, c.code, c.message);
    }
  }
}

// A NUL byte cuts a path where the system reads it; every command that takes
// a path refuses one, and nothing is walked for it.
TEST_F(Endpoint, PathsWithANulByteAreRefused) {
  // Without the NUL these would get other answers: deletePath succeeds even for unregistered
  // folders, and a path cut at the NUL would turn "/%00" into the root, which is 5003. Code 65535
  // for each target shows that the refusal comes before such checks.
  const std::string targets[] = {
      "/backup/verify?absPath=/srv%00/etc", "/backup/queryPath?absPath=/usr%00",  "/backup/start?absPath=/usr%00",
      "/backup/pause?absPath=/usr%00",      "/backup/deletePath?absPath=%00",      "/backup/verify?absPath=/%00",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    expectEnvelope(agent_->get(target), 65535, "Invalid request param");
  }
  const HttpReply added =
      agent_->post("/backup/addPath", R"({"backupDirs":[{"dirId":1,"backupDir":"/usr\u0000","cloudDirName":"c"}]})");
  const nlohmann::json envelope = testsupport::envelopeOf(added);
  EXPECT_EQ(envelope.value("code", -1), 5001);
  // The length is given because a string built from the bare literal would stop at the NUL. The 26
  // bytes are 21 for "add backupDir failed.", 4 for "/usr" and 1 for the NUL, which the message
  // keeps.
  EXPECT_EQ(envelope.value("message", std::string()), std::string("add backupDir failed./usr\0", 26));
  // A login string with a NUL is a value of the wrong type.
  expectEnvelope(agent_->post("/backup/login", R"({"workerPort":"http://x\u0000","pcHost":"h","platform":"p",)"
                                               R"("version":1,"uid":1,"defaultPaths":["/usr\u0000"]})"),
                 65535, "invalid request json.");
  // The agent answers at once afterwards, and started no walk.
  const auto start = std::chrono::steady_clock::now();
  expectEnvelope(agent_->get("/backup/verify?absPath=/"), 5003, "is root dir!");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // What is checked is that nothing starts: a bounded wait for what would,
  // then the log with all it wrote meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string log = agent_->logThroughNow();
  // An empty log would let the three searches below pass without proving anything.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("开始检索文件夹：/usr"), std::string::npos);
  // No path is part of this text, so a logged query of whatever folder fails the test.
  EXPECT_EQ(log.find("[查询线程] 开始查询"), std::string::npos);
  EXPECT_EQ(log.find("监听中:/usr"), std::string::npos);
}

// A folder whose name holds "?" or "%" is managed like any other: sent with
// its "?" escaped, it is verified, paused, started, queried and removed.
TEST_F(Endpoint, FoldersWithQuestionMarksCanBeManaged) {
  TestDir tree;
  const std::string folder = tree / "why?100%";
  writeFile(folder + "/a.txt", "abc");
  // Escaped by hand: a bare "?" would make the request invalid, and the bare "%" at the end would
  // be a broken escape answered with the 400 page.
  const std::string escaped = tree.path() + "/why%3F100%25";
  // A JSON body needs no URL escaping, so the folder goes here under its real name; only the GET
  // targets below use the escaped one.
  const nlohmann::json add = {{"backupDirs", {{{"dirId", 1}, {"backupDir", folder}, {"cloudDirName", "c"}}}}};
  expectEnvelope(agent_->post("/backup/addPath", add.dump()), 0, "");
  // This text names no folder. It stands for the scan just asked for because no test defined
  // before this one registers a folder with the shared agent.
  ASSERT_TRUE(agent_->waitForLog("[静态备份线程] 检索备份结束. 文件数量:", 10000));
  expectEnvelope(agent_->get("/backup/verify?absPath=" + escaped), 0, "GET request succeed.");
  expectEnvelope(agent_->get("/backup/pause?absPath=" + escaped), 0, "GET request successful.");
  EXPECT_TRUE(agent_->waitForLog("pause backup path:" + folder, 5000));
  expectEnvelope(agent_->get("/backup/start?absPath=" + escaped), 0, "GET request successful.");
  EXPECT_TRUE(agent_->waitForLog("start backup path:" + folder, 5000));
  expectEnvelope(agent_->get("/backup/queryPath?absPath=" + escaped), 0, "GET request succeed.");
  EXPECT_TRUE(agent_->waitForLog("[查询线程] 开始查询自定义备份路径:" + folder, 5000));
  expectEnvelope(agent_->get("/backup/deletePath?absPath=" + escaped), 0, "delete dir succeed.");
  // Removed: registering it again scans it again.
  const int scans = agent_->countInLog("[静态备份线程] 开始检索文件夹：" + folder);
  expectEnvelope(agent_->post("/backup/addPath", add.dump()), 0, "");
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return agent_->countInLog("[静态备份线程] 开始检索文件夹：" + folder) > scans; }, 10000));
  // The agent outlives this test, so the folder must not stay registered with it.
  expectEnvelope(agent_->get("/backup/deletePath?absPath=" + escaped), 0, "delete dir succeed.");
}

TEST_F(Endpoint, VerifyRefusesAnUnreadableFolder) {
  // Permission bits do not hold root back: the folder of mode 0 would open and no 5004 would come.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TestDir tree;
  testsupport::makeDirs(tree / "locked");
  ASSERT_EQ(chmod((tree / "locked").c_str(), 0), 0);
  expectEnvelope(agent_->get("/backup/verify?absPath=" + tree.path() + "/locked"), 5004, "is unreadable!");
}

TEST_F(Endpoint, AddPathBodies) {
  TestDir tree;
  testsupport::makeDirs(tree / "one");
  const std::string one = tree / "one";
  // Two kinds of failure are told apart. A body that does not parse gives 65535, and 1e400 belongs
  // there because it is beyond a double. A body that parses but has the wrong content gives 5001:
  // 1e300 is a valid number yet no usable dirId. The message ends with the rejected element's
  // backupDir when that is a string, in its resolved form: "/x/../" is reported as "/". A null
  // list counts as an empty one, and lastBackupTime may be absent but not null.
  struct Case {
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"not json", 65535, "Invalid request param"},
      {"[1]", 5001, "add backupDir failed."},
      {"{}", 5001, "add backupDir failed."},
      {R"({"backupDirs":[]})", 0, ""},
      {R"({"backupDirs":null})", 0, ""},
      {R"({"backupDirs":[5]})", 5001, "add backupDir failed."},
      {R"({"backupDirs":[{"dirId":1e400}]})", 65535, "Invalid request param"},
      {R"({"backupDirs":[{"dirId":1e300,"backupDir":"/x","cloudDirName":"c"}]})", 5001, "add backupDir failed./x"},
      {R"({"backupDirs":[{"dirId":"7","backupDir":"/x","cloudDirName":"c"}]})", 5001, "add backupDir failed./x"},
      {R"({"backupDirs":[{"dirId":7,"backupDir":9,"cloudDirName":"c"}]})", 5001, "add backupDir failed."},
      {R"({"backupDirs":[{"dirId":7,"backupDir":"/x","cloudDirName":"c","lastBackupTime":"x"}]})", 5001,
       "add backupDir failed./x"},
      {R"({"backupDirs":[{"dirId":7,"backupDir":"/x","cloudDirName":"c","lastBackupTime":null}]})", 5001,
       "add backupDir failed./x"},
      // Any number will do: nothing reads it.
      {R"({"backupDirs":[{"dirId":7,"backupDir":")" + one + R"(","cloudDirName":"c","lastBackupTime":-5}]})", 0, ""},
      {R"({"backupDirs":[{"dirId":7,"backupDir":")" + one + R"(","cloudDirName":"c","lastBackupTime":1.5e300}]})", 0,
       ""},
      // A folder path is absolute; its form is the lexical one.
      {R"({"backupDirs":[{"dirId":7,"backupDir":"relative/dir","cloudDirName":"c"}]})", 5001,
       "add backupDir failed.relative/dir"},
      {R"({"backupDirs":[{"dirId":7,"backupDir":"","cloudDirName":"c"}]})", 5001, "add backupDir failed."},
      {R"({"backupDirs":[{"dirId":"no","backupDir":"/x/../","cloudDirName":"c"}]})", 5001, "add backupDir failed./"},
      {R"({"backupDirs":[{"dirId":1,"backupDir":")" + one + R"(","cloudDirName":"c"},)" +
           R"({"dirId":2,"backupDir":"/second"}]})",
       5001, "add backupDir failed./second"},
  };
  for (const Case& c : cases) expectEnvelope(agent_->post("/backup/addPath", c.body), c.code, c.message);
  // The folder before the rejected element stays registered: its scan ran.
  EXPECT_TRUE(agent_->waitForLog("[静态备份线程] 开始检索文件夹：" + one, 10000));
  // Comes from the last case, whose second folder has no cloudDirName.
  EXPECT_TRUE(agent_->waitForLog("invalid param \"cloudDirName\".", 5000));
  // Leaves the shared agent without this folder for the tests that follow.
  expectEnvelope(agent_->get("/backup/deletePath?absPath=" + one), 0, "delete dir succeed.");
}

TEST_F(Endpoint, BrowserRequestsAreRefused) {
  using testsupport::HeaderList;
  // The port is drawn anew at each start, so the headers that name the endpoint itself are built
  // from the running agent.
  const std::string own = std::to_string(agent_->port());
  // The table separates web pages from other local programs. An Origin is accepted only when it is
  // the endpoint's own, port included, so another port on localhost is refused. An image load
  // carries no Origin and is told by its no-cors mode, while the same cross-site mark with mode
  // cors and no Origin passes. A Host with a foreign name is refused even with the right port.
  const struct {
    const char* what;
    HeaderList headers;
    bool refused;
  } cases[] = {
      {"desktop application", {}, false},
      {"curl", {{"Host", "127.0.0.1:" + own}, {"User-Agent", "curl/7.88"}}, false},
      {"browser-engine client without origin",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       false},
      {"the endpoint's own origin", {{"Host", "127.0.0.1:" + own}, {"Origin", "http://127.0.0.1:" + own}}, false},
      {"page on another local port", {{"Host", "localhost"}, {"Origin", "http://localhost:3000"}}, true},
      {"page's WebSocket handshake",
       {{"Host", "127.0.0.1:" + own},
        {"Origin", "http://localhost:18471"},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}},
       true},
      {"cross-site fetch",
       {{"Host", "127.0.0.1"},
        {"Origin", "https://evil.example"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"}},
       true},
      {"img GET", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, true},
      {"rebound host", {{"Host", "evil.example:" + own}}, true},
  };
  // Compared byte for byte, so the order of the headers counts: here Content-Length stands before
  // Content-Type, the reverse of the envelope replies. 85 is the length of kForbiddenPage.
  const std::string stock403 =
      "HTTP/1.0 403 Forbidden\r\nContent-Length: 85\r\nContent-Type: text/html\r\n\r\n" + kForbiddenPage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The root path needs no folder on disk and has an answer of its own, so 5003 shows that an
    // allowed request reached the command.
    const HttpReply reply = agent_->get("/backup/verify?absPath=/", c.headers);
    if (c.refused) {
      EXPECT_EQ(reply.raw, stock403);
    } else {
      expectEnvelope(reply, 5003, "is root dir!");
    }
  }
  // A browser's quit is refused too: the agent is still there afterwards.
  EXPECT_EQ(agent_->get("/backup/quit", {{"Origin", "https://evil.example"}}).raw, stock403);
  // No Origin is sent here: the WebSocket headers alone have to bring the refusal.
  EXPECT_EQ(agent_->get("/backup/quit", {{"Upgrade", "websocket"}, {"Sec-Fetch-Mode", "websocket"}}).raw, stock403);
  expectEnvelope(agent_->get("/backup/verify?absPath=/"), 5003, "is root dir!");
}

TEST_F(Endpoint, RequestsCannotForgeOrFloodTheLog) {
  const std::string forged = "[2026-12-16 10:00:00.000] [KelvraBackupProvider] [critical] forged line";
  std::string escaped = forged;
  // A space would end the target in the request line, so each one is escaped. The replacement
  // holds no space itself, so searching on from the same position moves ahead and the loop ends.
  for (std::size_t at = escaped.find(' '); at != std::string::npos; at = escaped.find(' ', at)) {
    escaped.replace(at, 1, "%20");
  }
  // %0A decodes to a line feed inside the path. Written to the log as it is, it would end the line
  // and let the rest pass for an entry of its own; the log has to show it as a backslash and "n".
  expectEnvelope(agent_->get("/backup/verify?absPath=/srv%0A" + escaped), 5005, "file does not exist!");
  expectEnvelope(agent_->get("/backup/verify?absPath=/srv%0D%0A" + escaped), 5005, "file does not exist!");
  ASSERT_TRUE(agent_->waitForLog("/srv\\n[2026-12-16 10:00:00.000]", 10000));
  const std::string log = agent_->log();
  // The forged text may well stand inside a line; only at the start of one would it look like a
  // genuine entry.
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);
  EXPECT_NE(log.find("/srv\\r\\n[2026-12-16"), std::string::npos);

  // A 16 MiB body is logged as a prefix and its length.
  const std::size_t before = agent_->log().size();
  // One bracket, 16777214 spaces and one bracket make 16777216 bytes, the largest body the agent
  // takes; OversizeRequestsAreRefused declares one byte more. It is valid JSON, an empty array, so
  // it gets as far as the 5001 for a wrong shape.
  const std::string body = "[" + std::string(16 * 1024 * 1024 - 2, ' ') + "]";
  expectEnvelope(agent_->post("/backup/addPath", body, {}, 60000), 5001, "add backupDir failed.");
  ASSERT_TRUE(agent_->waitForLog("Received: /backup/addPath,[ ", 10000));
  // The number is the length of the whole message, not of the body alone: 10 for "Received: ", 15
  // for "/backup/addPath", 1 for the comma and 16777216 for the body.
  EXPECT_TRUE(agent_->waitForLog(" (16777242 bytes)", 10000));
  // The allowance of 64 KiB leaves room for other lines but is far below the 16 MiB that a full
  // copy of the body would add.
  EXPECT_LT(agent_->log().size() - before, 64u * 1024);
}

TEST_F(Endpoint, OversizeRequestsAreRefused) {
  const std::string bigHeader = "GET /backup/logout HTTP/1.0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(testsupport::parseReply(testsupport::rawExchange(agent_->port(), bigHeader)).body, kBadRequestPage);
  // Only the header is sent. The refusal has to come from the declared length, one byte above the
  // limit, without waiting for a body.
  const std::string bigBody = "POST /backup/addPath HTTP/1.0\r\nContent-Length: 16777217\r\n\r\n";
  EXPECT_EQ(testsupport::parseReply(testsupport::rawExchange(agent_->port(), bigBody)).body, kBadRequestPage);
}

TEST_F(Endpoint, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The user belongs to a process, so the request is made by a child under another uid rather than
  // from the test itself.
  testsupport::ProcessOptions options;
  options.program = "/usr/bin/curl";
  // With -i curl prints the status line and headers before the body, so one output serves both
  // checks.
  options.argv = {"curl", "-s", "-i",
                  "http://127.0.0.1:" + std::to_string(agent_->port()) + "/backup/verify?absPath=/"};
  options.runAsUid = 65534;
  options.runAsGid = 65534;
  testsupport::ChildProcess client(options);
  const std::string output = client.readAll(10000);
  EXPECT_NE(output.find("403 Forbidden"), std::string::npos) << output;
  EXPECT_NE(output.find(kForbiddenPage), std::string::npos) << output;
}

TEST_F(Endpoint, PortNotReachableFromOtherInterfaces) {
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  int tried = 0;
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // A copy, so that the port can be filled in without changing the list that getifaddrs owns.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) continue;
    address.sin_port = htons(static_cast<uint16_t>(agent_->port()));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i->ifa_name;
    close(fd);
    ++tried;
  }
  // Has to come before the skip below, which returns from the test.
  freeifaddrs(interfaces);
  if (tried == 0) GTEST_SKIP() << "no interface besides loopback";
}

TEST(EndpointReports, QueryPathReportReachesTheDesktopWorker) {
  peerkit::LocalHttpServer desktop;
  AgentProcess agent;
  TestDir tree;
  // The expected report follows from these files: a.txt with 5 bytes and sub/c.txt with 3 make 2
  // files and 8 bytes. The subfolder is walked, and b.tmp with its 2 bytes is left out of both
  // numbers.
  writeFile(tree / "docs/a.txt", "12345");
  writeFile(tree / "docs/b.tmp", "xx");
  writeFile(tree / "docs/sub/c.txt", "123");
  // Reports go to pcHost, the server of this test; workerPort only has to be present for the login
  // to be complete.
  const nlohmann::json login = {{"workerPort", "http://127.0.0.1:1"},
                                {"pcHost", desktop.baseUrl()},
                                {"platform", "linux"},
                                {"version", 3},
                                {"uid", 5}};
  expectEnvelope(agent.post("/backup/login", login.dump()), 0, "");
  expectEnvelope(agent.get("/backup/queryPath?absPath=" + tree.path() + "/docs"), 0, "GET request succeed.");
  ASSERT_TRUE(desktop.waitForRequests(1, 10000));
  const auto request = desktop.requests()[0];
  EXPECT_EQ(request.target, "/api/pc/mountDiscMessage/backupDisk/dirDataReport");
  EXPECT_EQ(request.body, "{\"absPath\":\"" + tree.path() + "/docs\",\"fileCount\":2,\"totalSize\":8}");
  EXPECT_EQ(request.header("platform"), "linux");
  // The login's version is a JSON number and travels as header text.
  EXPECT_EQ(request.header("app-version"), "3");

  // A path that is missing gets its reply and no report.
  expectEnvelope(agent.get("/backup/queryPath?absPath=" + tree.path() + "/missing"), 0, "GET request succeed.");
  EXPECT_TRUE(agent.waitForLog("[查询线程] 查询结束,文件数量:2 总大小:8B 耗时:", 5000));
  // The query of the missing path leaves no trace to wait for: a bounded
  // wait for a report that would come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(desktop.requestCount(), 1u);
}

// Reports to a desktop worker that never answers wait on their own thread:
// every command is still answered at once, and each report ends at its
// 15-second limit.
TEST(EndpointReports, ASilentDesktopWorkerHoldsNoCommand) {
  peerkit::CannedResponse hang;
  hang.hang = true;
  // The handler holds a reference to hang, so hang has to be declared first: locals are destroyed
  // in reverse order, and the server must go before the value it answers with.
  peerkit::LocalHttpServer desktop([&hang](const peerkit::HttpRequestRecord&) { return hang; });
  AgentProcess agent;
  TestDir tree;
  testsupport::makeDirs(tree / "docs");
  const nlohmann::json login = {{"workerPort", "http://127.0.0.1:1"},
                                {"pcHost", desktop.baseUrl()},
                                {"platform", "linux"},
                                {"version", 3},
                                {"uid", 5}};
  expectEnvelope(agent.post("/backup/login", login.dump()), 0, "");
  // Three reports are due while the first gets no answer, so the other two have to wait behind it.
  for (int i = 0; i < 3; ++i) {
    expectEnvelope(agent.get("/backup/queryPath?absPath=" + tree.path() + "/docs"), 0, "GET request succeed.");
  }
  ASSERT_TRUE(desktop.waitForRequests(1, 10000));
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The client's own limit is generous, so a slow reply is caught by the 500 ms check below and
    // not as a failed request.
    expectEnvelope(agent.get("/backup/verify?absPath=/", {}, 30000), 5003, "is root dir!");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  // One at a time: the second leaves when the limit has ended the first.
  EXPECT_EQ(desktop.requestCount(), 1u);
  // The 15-second limit plus some margin; the count above is taken well before it, while the first
  // report is still open.
  EXPECT_TRUE(agent.waitForLog("electron response:false", 17000));
  EXPECT_TRUE(desktop.waitForRequests(2, 5000));
}

// Fetches the status and returns its data member, or null when the reply has none. Parsing without
// exceptions turns a malformed body into a value that is no object, so the test fails with the
// body printed. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
nlohmann::json statusData(const AgentProcess& agent) {
  const HttpReply reply = agent.get("/backup/status");
  const nlohmann::json envelope = nlohmann::json::parse(reply.body, nullptr, false);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(envelope.is_object() && envelope.value("code", -1) == 0) << reply.body;
  return envelope.is_object() && envelope.contains("data") ? envelope["data"] : nlohmann::json();
}

// The tasks the worker accepted.
size_t tasksReceived(const peers::UploadWorkerServer& worker) { return worker.worker().stats().tasks; }

// The status command from outside: the agent, the push channel, the worker
// and each folder, before and after a login; the counts agree with what the
// worker received, a failing worker is named with its reason, the command
// leaves no line in the log, and a web page cannot read it.
TEST(EndpointStatus, ReportsTheAgentThePushChannelTheWorkerAndEachFolder) {
  peers::UploadWorkerServer worker(testsupport::kSecret);
  AgentProcess agent;
  TestDir tree;
  for (int f = 0; f < 30; ++f) writeFile(tree / ("docs/f" + std::to_string(f)));
  writeFile(tree / "failing/a.txt");

  nlohmann::json data = statusData(agent);
  ASSERT_TRUE(data.is_object());
  EXPECT_FALSE(data["agent"].value("version", std::string()).empty());
  EXPECT_EQ(data["agent"].value("pid", -1), agent.process().pid());
  // The defaults given to value() here and below are the wrong answer on purpose: a key missing
  // from the status fails the check instead of passing it.
  EXPECT_FALSE(data["agent"].value("loggedIn", true));
  EXPECT_TRUE(data["agent"]["uid"].is_null());
  EXPECT_EQ(data["agent"].value("logFile", std::string()), agent.logPath());
  EXPECT_GE(data["agent"].value("uptimeSeconds", -1.0), 0.0);
  // The push channel connects in its own time after the start, so its state is polled, not read
  // once.
  EXPECT_TRUE(testsupport::waitUntil([&] { return statusData(agent)["push"].value("connected", false); }, 10000));
  EXPECT_EQ(data["push"].value("reconnectTicks", -1), 0);
  // Null means that no batch was accepted yet; zero would claim one just now. After the uploads
  // below it becomes a number.
  EXPECT_TRUE(data["worker"]["secondsSinceAccepted"].is_null());
  EXPECT_EQ(data["worker"].value("consecutiveFailures", -1), 0);
  EXPECT_EQ(data["folders"], nlohmann::json::array());

  const nlohmann::json login = {{"workerPort", worker.baseUrl()},
                                {"pcHost", "http://127.0.0.1:1"},
                                {"platform", "linux"},
                                {"version", 3},
                                {"uid", 77}};
  expectEnvelope(agent.post("/backup/login", login.dump()), 0, "");
  const nlohmann::json add = {{"backupDirs", nlohmann::json::array({{{"dirId", 9},
                                                                    {"backupDir", tree / "docs"},
                                                                    {"cloudDirName", "docs"},
                                                                    {"lastBackupTime", 0}}})}};
  expectEnvelope(agent.post("/backup/addPath", add.dump()), 0, "");
  ASSERT_TRUE(testsupport::waitUntil([&] { return tasksReceived(worker) == 30; }, 20000));
  // A wait of its own: the worker can have counted the last task before the agent has put the
  // folder back to idle.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return statusData(agent)["folders"][0].value("state", std::string()) == "idle"; }, 10000));
  data = statusData(agent);
  EXPECT_TRUE(data["agent"].value("loggedIn", false));
  EXPECT_EQ(data["agent"].value("uid", -1), 77);
  EXPECT_GE(data["worker"].value("secondsSinceAccepted", -1.0), 0.0);
  // Refers into data, so it must not be used after data is assigned again below.
  const nlohmann::json& folder = data["folders"][0];
  EXPECT_EQ(folder.value("path", std::string()), tree / "docs");
  EXPECT_EQ(folder.value("dirId", -1), 9);
  EXPECT_EQ(folder.value("walked", -1), 30);
  EXPECT_EQ(folder.value("submitted", -1), static_cast<int>(tasksReceived(worker)));
  EXPECT_EQ(folder.value("leftOut", -1), 0);
  EXPECT_EQ(folder.value("waiting", -1), 0);
  // Folders are counted, not files: docs has 30 files but no subfolder, so one watch covers it.
  EXPECT_EQ(folder.value("watched", -1), 1);
  EXPECT_EQ(folder.value("unwatched", -1), 0);
  EXPECT_EQ(folder.value("scanStarted", std::string()).back(), 'Z');
  EXPECT_EQ(folder.value("unsendable", -1), 0);
  EXPECT_TRUE(folder["lastError"].is_null());
  EXPECT_TRUE(folder["lastErrorAt"].is_null());

  // A worker that answers 500: the full scan's batch waits, and both the
  // worker's and the folder's rows say why.
  worker.worker().setMode(peers::WorkerMode{peers::WorkerMode::kFail, 0});
  const nlohmann::json addFailing = {{"backupDirs", nlohmann::json::array({{{"dirId", 10},
                                                                           {"backupDir", tree / "failing"},
                                                                           {"cloudDirName", "failing"},
                                                                           {"lastBackupTime", 0}}})}};
  expectEnvelope(agent.post("/backup/addPath", addFailing.dump()), 0, "");
  // At least one, not exactly one: retries may add failures before the status is read.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return statusData(agent)["worker"].value("consecutiveFailures", 0) >= 1; }, 20000));
  data = statusData(agent);
  EXPECT_EQ(data["worker"].value("lastFailure", std::string()), "HTTP status 500");
  ASSERT_EQ(data["folders"].size(), 2u);
  // Folders are listed in the order they were added, so index 1 is the failing one. Its single
  // file is the one entry that waits.
  EXPECT_EQ(data["folders"][1].value("waiting", -1), 1);
  EXPECT_NE(data["folders"][1].value("lastError", std::string()).find("could not take a batch (1 entry waits for a retry)"),
            std::string::npos)
      << data["folders"][1].dump();
  EXPECT_EQ(data["folders"][1].value("lastErrorAt", std::string()).back(), 'Z');

  // The worker back: the batch goes out in the next change cycle, and the
  // folder's error is past.
  worker.worker().setMode(peers::WorkerMode{peers::WorkerMode::kAccept, 0});
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const nlohmann::json failing = statusData(agent)["folders"][1];
        return failing.value("waiting", -1) == 0 && failing["lastError"].is_null() && failing["lastErrorAt"].is_null();
      },
      30000))
      << statusData(agent)["folders"][1].dump();

  // Any query is the same command, and leaves no line either.
  for (const char* target : {"/backup/status?t=1", "/backup/status?absPath=/x"}) {
    const nlohmann::json envelope = testsupport::envelopeOf(agent.get(target));
    EXPECT_EQ(envelope.value("code", -1), 0) << target;
    EXPECT_TRUE(envelope["data"].is_object()) << target;
  }
  EXPECT_EQ(agent.countInLog("/backup/status"), 0) << "polling leaves the log alone";
  // Polling is open to local programs but not to pages: a foreign Origin gets 403 here as it does
  // for other commands.
  const HttpReply fromAPage = agent.get("/backup/status", {{"Origin", "http://localhost:1"}});
  EXPECT_EQ(fromAPage.status, 403);
}

}  // namespace
