// The peer kit's worker logic in-process: the key check, recording in the
// upload-record database (read back through the agent's own lookup), the
// modes and the counters.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "tests/support/TestDir.h"
#include "tests/support/TestSecret.h"
#include "tests/support/Wait.h"
#include "tools/peers/AuthKey.h"
#include "tools/peers/DesktopWorker.h"
#include "tools/peers/RecordWriter.h"
#include "tools/peers/UploadWorker.h"

using peers::WorkerMode;
using testsupport::TestDir;

namespace {

using testsupport::kSecret;
// Method and path are joined without a separator, the form in which they go into the digest of the
// key.
const std::string kUpload = "POST/svc/backup-disk/upload/create";

// A request as the agent signs it: fresh time, a nonce, the given fields.
peerkit::HttpRequestRecord signedRequest(const std::string& methodAndPath, const std::string& body,
                                         const std::string& secret = kSecret, const std::string& platform = "linux",
                                         const std::string& version = "1") {
  peerkit::HttpRequestRecord request;
  request.method = "POST";
  // Cuts the four letters of "POST" off, so "POST/svc/..." gives the target "/svc/...". The helper
  // therefore works for POST only.
  request.target = methodAndPath.substr(4);
  // The position of these headers matters: a test below removes the auth-key by its index, 2.
  request.headers = {{"platform", platform},
                     {"app-version", version},
                     {"auth-key", peers::makeAuthKey(std::to_string(std::time(nullptr)), "1234", methodAndPath,
                                                     platform, version, secret)},
                     {"Content-Type", "application/json"}};
  request.body = body;
  return request;
}

// The tasks carry paths but no modification times, so the worker has to take those from the disk.
// The folder in backupDiskPath, together with the worker's uid, selects the record table.
std::string uploadBody(const std::string& folder, const std::vector<std::string>& paths) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const std::string& path : paths) tasks.push_back({{"absPath", path}, {"conflict", 2}});
  return nlohmann::json{{"backupDirID", 1}, {"backupDiskPath", folder}, {"cloudDirName", "c"}, {"tasks", tasks}}.dump();
}

// parse throws on a body that is not JSON, so use this only on replies that are meant to have a
// JSON answer.
nlohmann::json bodyOf(const peerkit::CannedResponse& reply) { return nlohmann::json::parse(reply.body); }

// Rows of (path, file_update_time) in the table, read with a fresh connection.
std::vector<std::pair<std::string, long long>> rows(const std::string& database, const std::string& table) {
  std::vector<std::pair<std::string, long long>> result;
  // A connection of its own sees only what the writer has committed. A table that does not exist
  // gives an empty list, so "nothing recorded" holds whether or not the table was created.
  SqliteDb db(records::openDatabase(database));
  if (!records::tableExists(db.get(), table)) return result;
  // A table name cannot be bound as a parameter, so it is quoted into the text. Ordering by id
  // makes the result comparable with a fixed list.
  SqliteStatement statement = prepareStatement(
      db.get(), ("SELECT path, file_update_time FROM " + records::quoteIdentifier(table) + " ORDER BY id;").c_str());
  while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
    // SQLite's text pointer is good only until the next step, so the path is copied into a
    // std::string here.
    result.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)),
                        sqlite3_column_int64(statement.get(), 1));
  }
  return result;
}

// Gives each test its own database and a small folder with known modification times. The workers
// in the tests get a plain pointer to writer_, which the fixture owns and which outlives them
// because they are locals of the test body.
class UploadWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    writer_ = peers::RecordWriter::open(database_, &error);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use writer_
    // without checking it.
    ASSERT_TRUE(writer_) << error;
    testsupport::makeDirs(dir_ / "folder/sub");
    testsupport::writeFile(dir_ / "folder/a.txt");
    testsupport::writeFile(dir_ / "folder/sub/b.txt");
    testsupport::setMtime(dir_ / "folder/a.txt", 1600000000);
    testsupport::setMtime(dir_ / "folder/sub/b.txt", 1600000100);
    // The directory comes last because creating b.txt in it changes its modification time. Set
    // before that, the value would be lost.
    testsupport::setMtime(dir_ / "folder/sub", 1600000200);
  }

  std::string folder() const { return dir_ / "folder"; }
  // The uid must be the one the worker was built with, here 1001; with another one the tests would
  // look into a different table and find it empty.
  std::string table() const { return records::tableName(1001, folder()); }

  // dir_ has to stay ahead of database_, whose initial value is built from it. Members are
  // destroyed in reverse order, so the writer is gone before the directory object.
  TestDir dir_{"kelvra-peers-worker"};
  const std::string database_ = dir_ / "home/Library/Application Support/kelvra/kelvra-backup-disk-upload.db";
  std::unique_ptr<peers::RecordWriter> writer_;
};

TEST(AuthKeyTest, DigestIsMd5OfTheSixFieldsWithAnEmptyPlatform) {
  // md5("1700000000|42|POST/svc/backup-disk/upload/create||1|<secret>"), computed outside the project.
  const std::string key = "1700000000-42-dbad955a9340c5093772b98d16dfe566";
  // A key is time, nonce and digest joined by dashes. Checking against a digest from elsewhere
  // matters because makeAuthKey and checkAuthKey could share a mistake and still agree with each
  // other.
  EXPECT_TRUE(peers::checkAuthKey(key, kUpload, "", "1", kSecret));
  // The platform is part of the digested text: "linux" would stand between the two bars that are
  // adjacent in the text above, so the same digest no longer fits.
  EXPECT_FALSE(peers::checkAuthKey(key, kUpload, "linux", "1", kSecret));
  EXPECT_EQ(peers::makeAuthKey("1700000000", "42", kUpload, "", "1", kSecret), key);
  EXPECT_TRUE(peers::checkAuthKey("1700000000-42-e53f331752b1403a87458cdecc292bb6",
                                  "POST/api/pc/mountDiscMessage/backupDisk/dirDataReport", "linux", "7", kSecret));
}

// Every row departs from a good key in one respect. The good key is asserted first, as otherwise
// all rows could be refused for some unrelated reason and the test would still pass.
TEST(AuthKeyTest, RefusesEveryMismatchAndMalformedKey) {
  const std::string digest = "dbad955a9340c5093772b98d16dfe566";
  const std::string good = "1700000000-42-" + digest;
  ASSERT_TRUE(peers::checkAuthKey(good, kUpload, "", "1", kSecret));
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string key, path, platform, version, secret;
  };
  // The first rows keep the key and change what it is checked against; the later ones change the
  // key. Among those, "no nonce" has two fields and "extra field" four where three are expected,
  // and "short digest" has 31 digits instead of 32.
  const std::vector<Case> cases = {
      {"other secret", good, kUpload, "", "1", kSecret + "x"},
      {"empty secret", good, kUpload, "", "1", ""},
      {"other path", good, "POST/api/pc/mountDiscMessage/backupDisk/dirDataReport", "", "1", kSecret},
      {"other platform", good, kUpload, "linux", "1", kSecret},
      {"other version", good, kUpload, "", "2", kSecret},
      {"missing key", "", kUpload, "", "1", kSecret},
      {"changed time", "1700000001-42-" + digest, kUpload, "", "1", kSecret},
      {"changed nonce", "1700000000-43-" + digest, kUpload, "", "1", kSecret},
      {"upper-case digest", "1700000000-42-" + upper, kUpload, "", "1", kSecret},
      {"short digest", "1700000000-42-" + digest.substr(1), kUpload, "", "1", kSecret},
      {"no nonce", "1700000000-" + digest, kUpload, "", "1", kSecret},
      {"empty time", "-42-" + digest, kUpload, "", "1", kSecret},
      {"letters in time", "17000x0000-42-" + digest, kUpload, "", "1", kSecret},
      {"extra field", good + "-1", kUpload, "", "1", kSecret},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(peers::checkAuthKey(c.key, c.path, c.platform, c.version, c.secret)) << c.what << ": " << c.key;
  }
}

TEST(WorkerModeTest, ParsesTheModesAndRefusesOthers) {
  struct Case {
    std::string text;
    WorkerMode::Kind kind;
    int delayMs;
  };
  // The row " delay:0\n" shows that white space around the text is ignored, as when a request body
  // ends in a newline. The size given to "huge" does not end up in delayMs, which stays 0.
  for (const Case& c : std::vector<Case>{{"accept", WorkerMode::kAccept, 0},
                                         {"fail", WorkerMode::kFail, 0},
                                         {"reject", WorkerMode::kReject, 0},
                                         {"hang", WorkerMode::kHang, 0},
                                         {"delay:250", WorkerMode::kDelay, 250},
                                         {" delay:0\n", WorkerMode::kDelay, 0},
                                         {"huge:1073741824", WorkerMode::kHuge, 0},
                                         {"endless", WorkerMode::kEndless, 0}}) {
    WorkerMode mode;
    // Starts from something other than the default kAccept, so the "accept" row passes only if the
    // parser really writes the kind.
    mode.kind = WorkerMode::kHang;
    ASSERT_TRUE(peers::parseWorkerMode(c.text, &mode)) << c.text;
    EXPECT_EQ(mode.kind, c.kind) << c.text;
    EXPECT_EQ(mode.delayMs, c.delayMs) << c.text;
  }
  // Some of these sit just past a limit. 86400001 is one more than the milliseconds in a day (24 ×
  // 3600 × 1000). "huge:9" is one byte too small for {"code":0}, which has 10 characters.
  // 10000000000001 is ten million million plus one. "hang2" and "endless:1" show that a known word
  // with something after it is refused too.
  for (const std::string bad : {"", "Accept", "delay", "delay:", "delay:-1", "delay:1x", "delay:99999999999",
                                "delay:86400001", "hang2", "accept reject", "huge", "huge:", "huge:9",
                                "huge:1x", "huge:10000000000001", "endless:1"}) {
    WorkerMode mode;
    EXPECT_FALSE(peers::parseWorkerMode(bad, &mode)) << bad;
    EXPECT_EQ(mode.kind, WorkerMode::kAccept) << "a refused text changed the mode: " << bad;
  }
}

TEST_F(UploadWorkerTest, GoodKeyIsRecordedWithTheEntryMtimeSoTheAgentsLookupDropsIt) {
  peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr);
  // A file, a directory, a file in it and a path that does not exist: four tasks, of which three
  // can be looked up on the disk.
  const std::vector<std::string> paths = {folder() + "/a.txt", folder() + "/sub", folder() + "/sub/b.txt",
                                          folder() + "/gone.txt"};
  const peerkit::CannedResponse reply = worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), paths)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(bodyOf(reply), nlohmann::json({{"code", 0}, {"message", ""}}));

  // The entry that vanished is accepted but has nothing to record.
  const std::vector<std::pair<std::string, long long>> expected = {
      {folder() + "/a.txt", 1600000000}, {folder() + "/sub", 1600000200}, {folder() + "/sub/b.txt", 1600000100}};
  EXPECT_EQ(rows(database_, table()), expected);

  // The agent's read-only lookup, on the same file, now drops what was
  // recorded with the same time and keeps what changed or is new.
  records::RecordLookup lookup(records::openDatabase(database_), table());
  // A recorded time has to match exactly: b.txt was recorded with 1600000100, so 1600000101 counts
  // as changed and stays in the batch. The entries a.txt and sub match and are dropped, and
  // new.txt has no record.
  FileBatch batch = {{folder() + "/a.txt", 1600000000},
                     {folder() + "/sub/b.txt", 1600000101},
                     {folder() + "/sub", 1600000200},
                     {folder() + "/new.txt", 1600000000}};
  lookup.filter(batch);
  EXPECT_EQ(batch, (FileBatch{{folder() + "/sub/b.txt", 1600000101}, {folder() + "/new.txt", 1600000000}}));

  const peers::UploadStats stats = worker.stats();
  EXPECT_EQ(stats.requests, 1u);
  EXPECT_EQ(stats.accepted, 1u);
  // Tasks are counted as submitted, not as recorded, so gone.txt is included and the count is 4
  // against 3 rows.
  EXPECT_EQ(stats.tasks, 4u);
  // The braces make a list with the single element 4, for one batch of four tasks; with
  // parentheses it would be four zeros.
  EXPECT_EQ(stats.batches, std::vector<size_t>{4});
  EXPECT_EQ(worker.acceptedPaths(), paths);
}

TEST_F(UploadWorkerTest, WrongOrMissingKeyIsRefusedAndRecordsNothing) {
  peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr);
  peerkit::HttpRequestRecord wrong = signedRequest(kUpload, uploadBody(folder(), {folder() + "/a.txt"}), "other");
  peerkit::HttpRequestRecord missing = signedRequest(kUpload, uploadBody(folder(), {folder() + "/a.txt"}));
  // Index 2 is the auth-key in the header list that signedRequest builds.
  missing.headers.erase(missing.headers.begin() + 2);
  // Signed for the report path, sent to the upload path.
  peerkit::HttpRequestRecord otherPath = signedRequest("POST/api/pc/mountDiscMessage/backupDisk/dirDataReport",
                                                       uploadBody(folder(), {folder() + "/a.txt"}));
  for (const peerkit::HttpRequestRecord* request : {&wrong, &missing, &otherPath}) {
    const peerkit::CannedResponse reply = worker.handleUpload(*request);
    // A refusal is still HTTP 200, and the 401 is only in the JSON, so a client that looks at the
    // status alone would take it for a success.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":401,"message":"invalid auth-key"})");
  }
  EXPECT_TRUE(rows(database_, table()).empty());
  const nlohmann::ordered_json stats = worker.statsJson();
  // Refused keys have a counter of their own and do not add to "failed".
  EXPECT_EQ(stats.dump(), R"({"requests":3,"accepted":0,"failed":0,"badKey":3,"tasks":0,"batches":[]})");
  EXPECT_TRUE(worker.acceptedPaths().empty());
}

TEST_F(UploadWorkerTest, ModesDecideTheAnswerAndWhatIsRecorded) {
  struct Case {
    const char* mode;
    int status;
    int code;  // -1: no JSON answer
    bool hang;
    bool recorded;
  };
  // The columns are mode, HTTP status, JSON code, hang and recorded. Only "accept" and "delay"
  // record: "huge" and "endless" answer with code 0 too, but leave no row and do not count as
  // accepted.
  const Case cases[] = {
      {"accept", 200, 0, false, true},   {"fail", 500, 500, false, false}, {"reject", 200, 5, false, false},
      {"delay:50", 200, 0, false, true}, {"hang", 200, -1, true, false},
      // Padded with spaces after {"code":0}: the reply is the test.
      {"huge:100000", 200, 0, false, false}, {"endless", 200, 0, false, false},
  };
  size_t expectedAccepted = 0, expectedFailed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new folder and a new worker for each mode keep the table and the counters at zero to begin
    // with, though all modes share one writer and database.
    TestDir folderDir("kelvra-peers-mode");
    testsupport::writeFile(folderDir / "f");
    peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr);
    WorkerMode mode;
    ASSERT_TRUE(peers::parseWorkerMode(c.mode, &mode));
    worker.setMode(mode);
    const auto start = std::chrono::steady_clock::now();
    const peerkit::CannedResponse reply =
        worker.handleUpload(signedRequest(kUpload, uploadBody(folderDir.path(), {folderDir / "f"})));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.hang, c.hang);
    // A hanging request has no answer to parse, and bodyOf would throw on it.
    if (c.code >= 0) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(bodyOf(reply).value("code", -1), c.code);
    }
    if (mode.kind == WorkerMode::kDelay) {
      // Only a lower bound is checked, as a busy machine can make the request take longer but
      // never shorter than the delay.
      EXPECT_GE(elapsed, std::chrono::milliseconds(mode.delayMs));
    }
    EXPECT_EQ(reply.endless, mode.kind == WorkerMode::kEndless);
    if (mode.kind == WorkerMode::kHuge) {
      // The reply holds its padding partly as a number, fillerBytes, next to the real body, so the
      // requested size is the sum of the two.
      EXPECT_EQ(static_cast<long long>(reply.body.size()) + reply.fillerBytes, 100000);
    }
    // text() gives back what was parsed, parameter included, so "delay:50" and "huge:100000"
    // survive the round trip.
    EXPECT_EQ(WorkerMode(mode).text(), std::string(c.mode));
    EXPECT_EQ(rows(database_, records::tableName(1001, folderDir.path())).size(), c.recorded ? 1u : 0u);
    const peers::UploadStats stats = worker.stats();
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(stats.accepted, c.recorded ? 1u : 0u);
    // "fail" and "reject" are the two outcomes counted as failed. "hang", "huge" and "endless"
    // count as a request and nothing more.
    EXPECT_EQ(stats.failed, c.status == 500 || c.code == 5 ? 1u : 0u);
    EXPECT_EQ(worker.acceptedPaths().size(), c.recorded ? 1u : 0u);
    expectedAccepted += stats.accepted;
    expectedFailed += stats.failed;
  }
  // Totals over the seven modes: "accept" and "delay:50" are accepted, "fail" and "reject" failed.
  EXPECT_EQ(expectedAccepted, 2u);
  EXPECT_EQ(expectedFailed, 2u);
}

TEST_F(UploadWorkerTest, ShutdownEndsALongDelayWithoutAnAnswer) {
  // The delay of 60 s is far above the 10 s allowed below, so the test can pass only if shutdown
  // cuts the wait short.
  peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr, WorkerMode{WorkerMode::kDelay, 60000});
  peerkit::CannedResponse reply;
  const auto start = std::chrono::steady_clock::now();
  std::thread request(
      [&] { reply = worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {folder() + "/a.txt"}))); });
  // Counted on arrival, right before the delay.
  EXPECT_TRUE(testsupport::waitUntil([&] { return worker.stats().requests == 1; }, 10000));
  worker.shutdown();
  // The reply is written by the other thread, so it may be read only after the join.
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(reply.closeWithoutResponse);
  // Recording comes after the delay, so a request that is cut off in it leaves neither a row nor
  // an accepted batch.
  EXPECT_TRUE(rows(database_, table()).empty());
  EXPECT_EQ(worker.stats().accepted, 0u);
}

TEST_F(UploadWorkerTest, CountersFollowEveryOutcomeAndResetKeepsTheDatabase) {
  peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr);
  const std::string a = folder() + "/a.txt", b = folder() + "/sub/b.txt";
  worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {a, b})));
  worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {a})));  // repeats are kept
  worker.handleUpload(signedRequest(kUpload, "not json"));
  // Properly signed and valid JSON, but absPath is a number, so this one gets past the key check
  // and fails on the content of the body.
  worker.handleUpload(signedRequest(kUpload, R"({"backupDiskPath":"/x","tasks":[{"absPath":1}]})"));
  worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {a}), "wrong"));
  // A mode set on a worker already in use applies to the requests that follow.
  worker.setMode(WorkerMode{WorkerMode::kReject, 0});
  worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {b})));

  // The six requests in turn: {a, b} accepted, {a} accepted, no JSON failed, bad absPath failed,
  // wrong secret badKey, reject mode failed. That is 2 accepted, 3 failed and 1 bad key, with 2 +
  // 1 = 3 tasks.
  EXPECT_EQ(worker.statsJson().dump(),
            R"({"requests":6,"accepted":2,"failed":3,"badKey":1,"tasks":3,"batches":[2,1]})");
  // Paths are kept in the order of acceptance and with repeats, unlike the table, where a has a
  // single row.
  EXPECT_EQ(worker.tasksJson(), nlohmann::json({{"tasks", {a, b, a}}}));

  worker.reset();
  EXPECT_EQ(worker.statsJson().dump(), R"({"requests":0,"accepted":0,"failed":0,"badKey":0,"tasks":0,"batches":[]})");
  EXPECT_EQ(worker.tasksJson(), nlohmann::json({{"tasks", nlohmann::json::array()}}));
  EXPECT_EQ(worker.mode().kind, WorkerMode::kReject) << "reset is about counters, not the mode";
  EXPECT_EQ(rows(database_, table()).size(), 2u) << "one row per path: its latest upload";
}

TEST_F(UploadWorkerTest, RecordsWhileTheAgentHoldsAReadTransaction) {
  // A reader inside a read transaction, as the agent's lookup is while it
  // filters a batch. Without WAL the writer could not commit until it ends.
  std::string error;
  // Records one row up front so that the table exists; the reader's SELECT could not be prepared
  // without it.
  ASSERT_TRUE(writer_->record(table(), {{folder() + "/a.txt", 1}}, &error)) << error;
  SqliteDb reader(records::openDatabase(database_, 100));
  ASSERT_EQ(sqlite3_exec(reader.get(), "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
  SqliteStatement count =
      prepareStatement(reader.get(), ("SELECT count(*) FROM " + records::quoteIdentifier(table()) + ";").c_str());
  ASSERT_TRUE(count);
  // BEGIN alone takes no lock: in SQLite the read transaction starts with the first read. This
  // step starts it, and the statement is left unfinished so that it stays open during the upload.
  ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 1);

  peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  const peerkit::CannedResponse reply =
      worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {folder() + "/sub/b.txt"})));
  EXPECT_EQ(bodyOf(reply).value("code", -1), 0) << reply.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the writer waited for the reader";
  // The statement goes first, because a SELECT still in progress would keep its view of the
  // database open past the COMMIT.
  count.reset();
  sqlite3_exec(reader.get(), "COMMIT;", nullptr, nullptr, nullptr);
  EXPECT_EQ(rows(database_, table()).size(), 2u);

  SqliteDb check(records::openDatabase(database_));
  SqliteStatement mode = prepareStatement(check.get(), "PRAGMA journal_mode;");
  ASSERT_TRUE(mode);
  ASSERT_EQ(sqlite3_step(mode.get()), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal");
}

TEST_F(UploadWorkerTest, ConcurrentRequestsAreAllRecorded) {
  peers::UploadWorker worker(kSecret, 1001, writer_.get(), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = folder() + "/t" + std::to_string(t) + "-" + std::to_string(i);
        // The file has to exist before the upload, since a path that is not on the disk gets no
        // row.
        testsupport::writeFile(name);
        // Every request also names a.txt, so the four threads keep writing to the same row as well
        // as to new ones.
        worker.handleUpload(signedRequest(kUpload, uploadBody(folder(), {name, folder() + "/a.txt"})));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads × 10 requests make 40 batches, and two paths in each make 80 tasks.
  EXPECT_EQ(worker.stats().accepted, 40u);
  EXPECT_EQ(worker.stats().tasks, 80u);
  EXPECT_EQ(rows(database_, table()).size(), 41u) << "forty new paths and a.txt, one row each";
}

// What an owner in the same process asks besides the mode: no kept paths
// (the database is still written), tasks counted without reading the body
// (nothing recorded or kept; a body that is no JSON is taken as it comes),
// and every accepted batch handed to it before the answer.
TEST_F(UploadWorkerTest, KeptPathsReadBodiesAndTheAcceptedBatchesHandedOn) {
  struct Case {
    const char* what;
    bool keepPaths;
    bool readBodies;
    size_t kept;  // paths in acceptedPaths() and in tasksJson's "seen"
    size_t rows;  // rows recorded
    std::string handedFolder;
    size_t handedPaths;
  };
  // The last row has keepPaths set and still keeps nothing, as paths that are never read cannot be
  // kept. Its callback gets an empty folder and no paths, just the number of tasks.
  const Case cases[] = {
      {"defaults", true, true, 2, 2, folder(), 2},
      {"no paths kept", false, true, 0, 2, folder(), 2},
      {"tasks counted only", true, false, 0, 0, "", 0},
  };
  std::int64_t uid = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++uid;  // a record table of its own
    // A start value that no row expects: "" is what the last row should be handed, so an empty
    // string here could not show whether the callback ran at all.
    std::string handedFolder = "none";
    std::vector<std::string> handedPaths;
    size_t handedTasks = 0;
    peers::UploadWorkerOptions options;
    options.keepPaths = c.keepPaths;
    options.readBodies = c.readBodies;
    // The callback refers to the locals above, which are declared before the worker and so outlive
    // it. The task numbers are added up to show a second call, too.
    options.onAccepted = [&](const std::string& batchFolder, const std::vector<std::string>& paths, size_t tasks) {
      handedFolder = batchFolder;
      handedPaths = paths;
      handedTasks += tasks;
    };
    peers::UploadWorker worker(kSecret, uid, writer_.get(), nullptr, WorkerMode(), options);
    const peerkit::CannedResponse reply = worker.handleUpload(
        signedRequest(kUpload, uploadBody(folder(), {folder() + "/a.txt", folder() + "/sub/b.txt"})));
    EXPECT_EQ(bodyOf(reply), nlohmann::json({{"code", 0}, {"message", ""}}));
    EXPECT_EQ(handedFolder, c.handedFolder);
    EXPECT_EQ(handedPaths.size(), c.handedPaths);
    EXPECT_EQ(handedTasks, 2u);
    // The count is 2 even when the body is not read as JSON, so it does not depend on readBodies.
    EXPECT_EQ(worker.stats().tasks, 2u);
    EXPECT_EQ(worker.stats().batches, std::vector<size_t>{2});
    EXPECT_EQ(worker.acceptedPaths().size(), c.kept);
    // Passing true adds the "seen" list to the JSON, which follows keepPaths in the same way as
    // acceptedPaths().
    EXPECT_EQ(worker.tasksJson(true)["seen"].size(), c.kept);
    EXPECT_EQ(rows(database_, records::tableName(uid, folder())).size(), c.rows);

    const peerkit::CannedResponse malformed = worker.handleUpload(signedRequest(kUpload, "not json"));
    // With bodies read, the text is refused with code 400 and accepted stays at 1. Without, it
    // passes as a batch of no tasks: accepted goes to 2, while the tasks handed on remain 2.
    EXPECT_EQ(bodyOf(malformed).value("code", -1), c.readBodies ? 400 : 0);
    EXPECT_EQ(worker.stats().accepted, c.readBodies ? 1u : 2u);
    EXPECT_EQ(handedTasks, 2u);
  }
}

TEST(DesktopWorkerTest, KeepsSignedReportsAndRefusesOthers) {
  peers::DesktopWorker worker(kSecret, nullptr);
  const std::string report = "POST/api/pc/mountDiscMessage/backupDisk/dirDataReport";
  const std::string body = R"({"absPath":"/a & b/é","fileCount":3,"totalSize":12})";
  EXPECT_EQ(worker.handleReport(signedRequest(report, body)).body, R"({"code":0})");
  EXPECT_EQ(worker.handleReport(signedRequest(report, body, "other")).body,
            R"({"code":401,"message":"invalid auth-key"})");
  // The key here fits the target of its own request, the upload path. It is still refused, which
  // shows that handleReport checks against the report path and not against the target the request
  // names.
  EXPECT_EQ(worker.handleReport(signedRequest(kUpload, body)).body, R"({"code":401,"message":"invalid auth-key"})");
  // The key is good this time, but fileCount and totalSize are absent, so the body is what gets it
  // refused.
  EXPECT_EQ(bodyOf(worker.handleReport(signedRequest(report, R"({"absPath":"/x"})"))).value("code", -1), 400);
  // Of the four reports only the first is kept. Its fields keep their order, and "&" and "é" come
  // out as they went in, without escapes.
  EXPECT_EQ(worker.reportsJson().dump(), R"({"reports":[{"absPath":"/a & b/é","fileCount":3,"totalSize":12}]})");
}

}  // namespace
