/*
 * Runs CUrlHttpClient transfers whose data comes from or goes to files, along with stored URLs,
 * in-memory uploads and multipart forms. Input files are written to a test directory, a transfer
 * runs against a local server, and the server's records, the output file or the client's error
 * text are then compared with the source data. Helpers split a multipart body into its parts,
 * record upload progress and look for descriptors left open. The tests also separate failures that
 * happen before a connection is made from those during a transfer, since the two treat queued
 * settings differently.
 */
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "net/CUrlHttpClient.h"
#include "tests/net/NetTestUtil.h"
#include "tools/peerkit/LocalHttpServer.h"
#include "tests/support/TestDir.h"

using peerkit::CannedResponse;
using peerkit::HttpRequestRecord;
using peerkit::LocalHttpServer;

namespace {

// Whether this process holds a descriptor open on `path`.
bool isOpenInProcess(const std::string& path) {
  // On Linux this directory holds a symbolic link for each descriptor the process has open,
  // pointing at the file behind it.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink does not terminate its result, so the string below is built from the returned
    // length. Entries that are not links, such as "." and "..", give -1 and drop out through the
    // length test.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    // The comparison is purely textual, so the path has to be absolute and spelled as the kernel
    // reports it.
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found = true;
  }
  closedir(dir);
  return found;
}

// The parts of a multipart body: headers text and content of each.
struct Part {
  // Header lines joined by CRLF, without the blank line that ends them.
  std::string headers;
  std::string content;
};

// Moves from delimiter to delimiter and stops at the closing one or at the first part that is
// incomplete. A malformed body therefore yields fewer parts, which callers notice by checking the
// count.
std::vector<Part> multipartParts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    const size_t headersEnd = body.find("\r\n\r\n", pos);
    // If the blank line was not found, this search starts at npos and finds nothing either, so one
    // check after both searches is enough.
    const size_t next = body.find("\r\n" + delimiter, headersEnd);
    if (headersEnd == std::string::npos || next == std::string::npos) break;
    // The 4 skips the CRLF pair that ends the headers. With headersEnd at 50 and next at 65, the
    // content is 65 - 50 - 4 = 11 bytes, the length of "hello world". The CRLF before the next
    // delimiter belongs to the delimiter and is left out.
    parts.push_back({body.substr(pos, headersEnd - pos), body.substr(headersEnd + 4, next - headersEnd - 4)});
    // Steps over that CRLF only, so that pos stands on the delimiter again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

class CUrlHttpClientTransfersTest : public ::testing::Test {
 protected:
  std::vector<HttpRequestRecord> requests() const { return server_.requests(); }

  // Declared first and so destroyed last: the directory outlives the server and the client that
  // may use files in it.
  testsupport::TestDir dir_{"kelvra-net"};
  LocalHttpServer server_;
  CUrlHttpClient client_;
};

TEST_F(CUrlHttpClientTransfersTest, GetReplacesTheStoredUrlOnlyWhenGiven) {
  client_.setUrl(server_.baseUrl() + "/stored");
  // The given address replaces the stored one for good, as the second request shows by asking for
  // /given again. Its %20 must arrive as written and not be encoded a second time.
  ASSERT_TRUE(client_.doGet(server_.baseUrl() + "/given?x=%20", 5000)) << client_.errorString();
  ASSERT_TRUE(client_.doGet("", 5000));

  const std::vector<HttpRequestRecord> got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/given?x=%20");
  EXPECT_EQ(got[1].target, "/given?x=%20");
  EXPECT_EQ(got[1].body, "");
}

TEST_F(CUrlHttpClientTransfersTest, PutUploadSendsTheWholeFileOverHttp10) {
  const std::string content = nettest::patternBytes(300000);
  testsupport::writeFile(dir_ / "whole.bin", content);
  client_.setUrl(server_.baseUrl() + "/put");
  // The form with a path and no data argument sends a PUT by default and switches the handle to
  // HTTP/1.0.
  ASSERT_TRUE(client_.doUpload(dir_ / "whole.bin", 5000)) << client_.errorString();
  // The handle keeps HTTP/1.0 for later transfers.
  ASSERT_TRUE(client_.doGet("", 5000));

  const std::vector<HttpRequestRecord> got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].version, "HTTP/1.0");
  EXPECT_EQ(got[0].header("Content-Length"), "300000");
  EXPECT_FALSE(got[0].hasHeader("Expect"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary data.
  EXPECT_TRUE(got[0].body == content);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].version, "HTTP/1.0");
  EXPECT_FALSE(isOpenInProcess(dir_ / "whole.bin"));
}

struct UploadProgress {
  // The -1 values mean that no progress call has come yet. Real counts are never negative, which
  // lets recordUpload recognise its first call.
  double uploadTotal = -1;
  double firstUploadNow = -1;
  double lastUploadNow = -1;
};

int recordUpload(void* data, double, double, double uploadTotal, double uploadNow) {
  auto* progress = static_cast<UploadProgress*>(data);
  progress->uploadTotal = uploadTotal;
  // Keeps the first report only. It shows whether counting begins at the range's offset or at
  // zero.
  if (progress->firstUploadNow < 0) progress->firstUploadNow = uploadNow;
  progress->lastUploadNow = uploadNow;
  return 0;
}

TEST_F(CUrlHttpClientTransfersTest, ByteRangeUploadSendsTheRangeAndReportsWholeFileProgress) {
  const std::string content = nettest::patternBytes(1200);
  testsupport::writeFile(dir_ / "ranged.bin", content);
  UploadProgress progress;
  client_.setProgressCallback(&recordUpload, &progress);
  client_.setUrl(server_.baseUrl());

  // Selects bytes 200 to 699 of the 1200. Content-Length announces just these 500, but progress is
  // given in terms of the whole file, so it ends at 200 + 500 = 700 out of 1200.
  client_.setChunkOffset(200);
  client_.setChunkSize(500);
  ASSERT_TRUE(client_.doUpload(dir_ / "ranged.bin", 5000)) << client_.errorString();
  EXPECT_EQ(progress.uploadTotal, 1200);
  // Not an exact match, because some bytes may already have been sent when the first report comes.
  EXPECT_GE(progress.firstUploadNow, 200);
  EXPECT_EQ(progress.lastUploadNow, 700);

  // The range applied to that upload only; the read-callback post takes one too.
  ASSERT_TRUE(client_.doUpload(dir_ / "ranged.bin", "", 5000));
  client_.setChunkOffset(0);
  client_.setChunkSize(10);
  // With a path given, the data argument is not used; the first 10 bytes of the file are posted.
  ASSERT_TRUE(client_.doUpload(dir_ / "ranged.bin", "ignored", 5000));

  const std::vector<HttpRequestRecord> got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].header("Content-Length"), "500");
  EXPECT_TRUE(got[0].body == content.substr(200, 500));
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_TRUE(got[1].body == content);
  EXPECT_TRUE(got[2].body == content.substr(0, 10));
}

TEST_F(CUrlHttpClientTransfersTest, RangeBeyondTheFileFailsInsteadOfWaiting) {
  // The server would wait for the announced bytes that never come; the
  // upload must fail at the file's end, well before the guard time-out.
  testsupport::writeFile(dir_ / "short.bin", nettest::patternBytes(1200));
  client_.setUrl(server_.baseUrl());
  client_.setTotalTimeout(20000);
  // The file has 1200 bytes. The range 1000+500 runs out after 200 of them, and an offset of 5000
  // has nothing to send at all. The third case repeats the first through the form that posts.
  const struct {
    int64_t offset;
    int64_t size;
    bool twoArgumentForm;
  } cases[] = {{1000, 500, false}, {5000, 10, false}, {1000, 500, true}};
  for (const auto& c : cases) {
    client_.setChunkOffset(c.offset);
    client_.setChunkSize(c.size);
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        c.twoArgumentForm ? client_.doUpload(dir_ / "short.bin", "", 5000) : client_.doUpload(dir_ / "short.bin", 5000);
    EXPECT_FALSE(ok) << c.offset << "+" << c.size;
    // Half of the 20000 ms guard set above, so passing proves that the upload stopped by itself
    // and was not cut off by the time-out.
    EXPECT_LT(nettest::millisecondsSince(start), 10000);
    EXPECT_EQ(client_.getCurlResult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(client_.errorString(), "The upload file ended before the announced length");
  }
  // Headers with an announced length may have reached the server, but a request whose body stays
  // incomplete is not counted.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(CUrlHttpClientTransfersTest, UnopenableUploadFileFailsAtOnceAndKeepsTheQueue) {
  const std::string missing = dir_ / "missing.bin";
  client_.setUrl(server_.baseUrl());
  client_.addQueryHeader("X-Kept", "1");
  client_.setMethod("PATCH");

  // The file is opened before any connection is made, so no transfer starts and nothing queued is
  // used up. A transfer that does start and then fails clears its settings instead.
  EXPECT_FALSE(client_.doUpload(missing, 5000));
  EXPECT_NE(client_.errorString().find(missing), std::string::npos) << client_.errorString();
  EXPECT_FALSE(client_.doUpload(missing, "data", 5000));
  // Without a data argument there is nothing to fall back on, so an empty path is an error here.
  // In the form with data it selects the memory upload.
  EXPECT_FALSE(client_.doUpload("", 5000));
  EXPECT_EQ(client_.errorString(), "No upload file given");
  EXPECT_EQ(server_.connectionCount(), 0u);

  // The header and method queued before the three failures go out with this post.
  ASSERT_TRUE(client_.doPost("later", 5000));
  const std::vector<HttpRequestRecord> got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PATCH");
  EXPECT_EQ(got[0].header("X-Kept"), "1");
}

TEST_F(CUrlHttpClientTransfersTest, MemoryUploadPostsTheData) {
  const std::string data = nettest::patternBytes(70000);
  client_.setUrl(server_.baseUrl());
  // Memory uploads stay on HTTP/1.1 and default to POST, in contrast to the file upload that sends
  // a PUT over HTTP/1.0.
  ASSERT_TRUE(client_.doUpload("", data, 5000)) << client_.errorString();

  const std::vector<HttpRequestRecord> got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  EXPECT_EQ(got[0].header("Content-Length"), "70000");
  EXPECT_FALSE(got[0].hasHeader("Expect"));
  EXPECT_TRUE(got[0].body == data);
}

TEST_F(CUrlHttpClientTransfersTest, MultipartPostCarriesTextAndFileParts) {
  const std::string content = "line one\nline two\n";
  testsupport::writeFile(dir_ / "local-name.txt", content);
  client_.setUrl(server_.baseUrl() + "/form");
  client_.addQueryParam("note", "hello world");
  // The part must carry the given name report.txt and not the name on disk, which is why the two
  // differ.
  client_.addQueryParamFile("upload", dir_ / "local-name.txt", "report.txt", "text/plain");
  // No content type is given for this part. Its headers are therefore matched only at their start
  // further down, leaving open which type, if any, follows.
  client_.addQueryParamFile("raw", dir_ / "local-name.txt", "raw.bin", "");
  ASSERT_TRUE(client_.doUploadMultipartData(5000)) << client_.errorString();

  const std::vector<HttpRequestRecord> got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  const std::string contentType = got[0].header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(contentType.compare(0, prefix.size(), prefix), 0) << contentType;
  // The boundary is generated per request, so it has to be read from the Content-Type header
  // before the body can be split.
  const std::vector<Part> parts = multipartParts(got[0].body, contentType.substr(prefix.size()));
  ASSERT_EQ(parts.size(), 3u) << got[0].body;
  EXPECT_EQ(parts[0].headers, "Content-Disposition: form-data; name=\"note\"");
  EXPECT_EQ(parts[0].content, "hello world");
  EXPECT_EQ(parts[1].headers,
            "Content-Disposition: form-data; name=\"upload\"; filename=\"report.txt\"\r\nContent-Type: text/plain");
  EXPECT_EQ(parts[1].content, content);
  EXPECT_EQ(parts[2].headers.find("Content-Disposition: form-data; name=\"raw\"; filename=\"raw.bin\""), 0u);
  EXPECT_EQ(parts[2].content, content);
}

TEST_F(CUrlHttpClientTransfersTest, MultipartMethodAndMissingFile) {
  client_.setUrl(server_.baseUrl());
  client_.setMethod("PUT");
  client_.addQueryParam("a", "1");
  ASSERT_TRUE(client_.doUploadMultipartData(5000)) << client_.errorString();

  client_.addQueryParamFile("upload", dir_ / "missing.txt", "m.txt", "text/plain");
  EXPECT_FALSE(client_.doUploadMultipartData(5000));
  EXPECT_FALSE(client_.errorString().empty());

  const std::vector<HttpRequestRecord> got = requests();
  // At least one, not exactly one: the test leaves open whether the failed second upload gets
  // recorded. The checks below look at the first request alone.
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_NE(got[0].body.find("name=\"a\""), std::string::npos);
}

TEST_F(CUrlHttpClientTransfersTest, OutputFileReceivesTheBodyAndIsClosed) {
  const std::string body = nettest::patternBytes(200000);
  // Targets other than these two get an empty body, which the /empty request at the end relies on.
  server_.setHandler([&body](const HttpRequestRecord& request) {
    CannedResponse response;
    if (request.target == "/file") response.body = body;
    if (request.target == "/memory") response.body = "in memory";
    return response;
  });
  const std::string out = dir_ / "out.bin";
  client_.setOutputFile(out);
  ASSERT_TRUE(client_.doGet(server_.baseUrl() + "/file", 5000)) << client_.errorString();
  EXPECT_EQ(client_.responseBody(), "");
  EXPECT_TRUE(testsupport::readFile(out) == body);
  // An open descriptor could mean that buffered bytes are not in the file yet, and on a long-lived
  // client it would be a leak.
  EXPECT_FALSE(isOpenInProcess(out));

  // The output file applied to one transfer.
  ASSERT_TRUE(client_.doGet(server_.baseUrl() + "/memory", 5000));
  EXPECT_EQ(client_.responseBody(), "in memory");
  EXPECT_TRUE(testsupport::readFile(out) == body);

  // An empty body still replaces what the file held.
  client_.setOutputFile(out);
  // With no body data there is no write that would create or truncate the file, so the client must
  // do it separately. Otherwise the 200000 old bytes would remain and look like this response.
  ASSERT_TRUE(client_.doGet(server_.baseUrl() + "/empty", 5000)) << client_.errorString();
  EXPECT_EQ(testsupport::readFile(out), "");
}

TEST_F(CUrlHttpClientTransfersTest, OutputFileThatCannotBeWrittenFailsTheTransfer) {
  const struct {
    std::string path;
    size_t bodySize;
    // Compared as a prefix of the error text, so whatever detail follows it is left open.
    const char* errorStart;
  } cases[] = {
      {dir_ / "no-such-dir/out.bin", 1000, "Cannot create the output file"},
      {dir_ / "no-such-dir/empty.bin", 0, "Cannot create the output file"},
      {"/dev/full", 100, "Cannot write the output file"},     // fails when flushed at close
      {"/dev/full", 300000, "Cannot write the output file"},  // fails while writing
  };
  client_.setUrl(server_.baseUrl());
  for (const auto& c : cases) {
    // The handler holds a reference to the current case, so it is replaced in every round to serve
    // that round's body size.
    server_.setHandler([&c](const HttpRequestRecord&) {
      CannedResponse response;
      response.body = std::string(c.bodySize, 'b');
      return response;
    });
    // Must be repeated for each case because an output file applies to one transfer only.
    client_.setOutputFile(c.path);
    EXPECT_FALSE(client_.doGet("", 5000)) << c.path << " " << c.bodySize;
    // Failing to create, to write and to flush the file all end in the same result code, even when
    // the body itself arrived in full. Only the error text tells them apart.
    EXPECT_EQ(client_.getCurlResult(), CURLE_WRITE_ERROR) << c.path << " " << c.bodySize;
    EXPECT_EQ(client_.errorString().find(c.errorStart), 0u) << client_.errorString();
  }
  // All four requests reached the server, even those whose file could not be created. An output
  // path is thus not checked up front, unlike the path of an upload file.
  EXPECT_EQ(server_.requestCount(), 4u);
}

}  // namespace
