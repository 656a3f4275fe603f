// CUrlHttpClient: a synchronous HTTP(S) client over one libcurl easy handle.
// Each transfer blocks the calling thread until the exchange is over. A caller
// queues the settings of the next request (headers, method, parameters, an
// output file, a byte range), runs one transfer, and reads the status, body
// and headers of the response from the same object. Those per-request
// settings are cleared when the transfer ends, failed or not; the URL, user
// agent, referer, proxy, total time-out, progress callback, abort signal and
// options set directly stay for the life of the object.
//
//   CUrlHttpClient client;
//   client.setUrl(url);
//   client.addQueryHeader("Content-Type", "application/json");
//   if (client.doPost(json, 5000) && client.responseCode() == 200) use(client.responseBody());
//
// Threads: an object is used by one thread at a time and holds no lock;
// objects on different threads are independent. The one exception is the
// AbortSignal attached with setAbortSignal, which any thread may fire to end
// the running transfer. libcurl runs without signals (CURLOPT_NOSIGNAL).
//
// Failures: transfers return false when libcurl fails the exchange
// (connection refused, time-out, TLS failure, aborted read or write, ...);
// the detail is in errorString() and getCurlResult(). An HTTP error status is
// a completed exchange: the transfer returns true and responseCode() tells.
// Nothing here throws or logs.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class AbortSignal;

namespace CUrlHttpClientInternal {

// Holds libcurl's global initialisation (curl_global_init(CURL_GLOBAL_ALL)
// to curl_global_cleanup()). One exists in the process, a function-local
// static of CUrlHttpClient's constructor.
class CurlInitializer {
 public:
  CurlInitializer();
  ~CurlInitializer();
  CurlInitializer(const CurlInitializer&) = delete;
  CurlInitializer& operator=(const CurlInitializer&) = delete;
};

// Appends to *pieces the maximal runs of `text` without any character of
// `separators`; runs of separators give no empty pieces. When the number of
// pieces reaches `limit` the last one is the whole rest of the text, from that
// piece's first character and separators included. limit -1: no limit.
void SplitString(const std::string& text, const std::string& separators, std::vector<std::string>* pieces, int limit);
// Without spaces, tabs, line feeds and carriage returns at both ends.
std::string TrimString(const std::string& text);
// A copy with the ASCII letters lower-cased.
std::string StrToLower(const std::string& text);

// Move-only owners of the C handles the client keeps.
struct EasyHandleDeleter {
  void operator()(CURL* handle) const;
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const;
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct FileCloser {
  void operator()(FILE* file) const;
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace CUrlHttpClientInternal

class CUrlHttpClient {
 public:
  // One text parameter of a form or query, or (isFile) one file part of a
  // multipart post, whose value is the local path of the file.
  struct QueryParam {
    bool isFile = false;
    std::string name;
    std::string value;
    std::string fileName;
    std::string contentType;
  };

  // One request or response header.
  struct CustomHeaderItem {
    std::string name;
    std::string value;
  };

  // Receives (user data, download total, downloaded now, upload total,
  // uploaded now) during a transfer, on the transfer's thread; a non-zero
  // result aborts the transfer.
  using ProgressCallback = int (*)(void* userData, double downloadTotal, double downloadNow, double uploadTotal,
                                   double uploadNow);

  CUrlHttpClient();
  ~CUrlHttpClient();
  // The easy handle holds pointers into the object.
  CUrlHttpClient(const CUrlHttpClient&) = delete;
  CUrlHttpClient& operator=(const CUrlHttpClient&) = delete;

  // Settings that stay for the life of the object.
  void setUrl(const std::string& url);
  void setUserAgent(const std::string& userAgent);
  // A limit on the whole exchange (CURLOPT_TIMEOUT_MS); none unless set.
  void setTotalTimeout(long timeoutMs);
  // A limit on what a reply may bring into memory: the response body, and
  // the response headers, each at most `bytes`. A reply that brings more
  // fails the transfer ("the response ... is larger than N bytes"); 0 (the
  // default) sets none. The body written to an output file is not held in
  // memory and not limited.
  void setMaxResponseBytes(std::size_t bytes);
  void setReferer(const std::string& referer);
  // type: a CURLPROXY_* value. No host bypasses the proxy.
  void setProxy(const std::string& host, int port, int type);
  // Both empty: no proxy authentication. Otherwise both are URL-encoded.
  void setProxyUserPassword(const std::string& user, const std::string& password);
  void setProgressCallback(ProgressCallback callback, void* userData);
  // Attaches the signal whose abort() ends this client's transfers; null
  // detaches. REQUIRES: the signal outlives the attachment.
  void setAbortSignal(AbortSignal* signal);
  // One option straight to libcurl; false when libcurl refuses it. Text
  // options that libcurl does not copy (CURLOPT_POSTFIELDS) must not be set
  // this way: the text is gone when the call returns.
  bool setCurlOption(CURLoption option, const std::string& value);
  bool setCurlOptionInt(CURLoption option, long value);

  // Settings for the next transfer only.
  // Headers go out in the order added, as "name: value".
  void addQueryHeader(const std::string& name, const std::string& value);
  // "GET", "PUT" and "POST" (exactly so) select libcurl's own handling; any
  // other non-empty text is sent as a custom method.
  void setMethod(const std::string& method);
  void addQueryParam(const std::string& name, const std::string& value);
  void addQueryParamFile(const std::string& name, const std::string& filePath, const std::string& fileName,
                         const std::string& contentType);
  // The response body goes to this file (created or replaced) instead of
  // memory.
  void setOutputFile(const std::string& path);
  // The byte range that the next file upload sends; both must be set (offset
  // 0 or more, size above 0) for a range to apply.
  void setChunkOffset(int64_t offset);
  void setChunkSize(int64_t size);

  // Transfers. Each returns true when the exchange completed. The argument
  // connectTimeoutMs limits connecting only (CURLOPT_CONNECTTIMEOUT_MS).
  //
  // Posts `body`, or when it is empty the text parameters URL-encoded as
  // "name=value&" each.
  bool doPost(const std::string& body, long connectTimeoutMs);
  // A non-empty url replaces the stored one first.
  bool doGet(const std::string& url, long connectTimeoutMs);
  // Sends the file (or its byte range) as the body of an HTTP/1.0 PUT; the
  // handle keeps HTTP/1.0 for its later transfers. False at once, with
  // nothing cleared, when the file cannot be opened or sized.
  bool doUpload(const std::string& filePath, long connectTimeoutMs);
  // Posts (or sends with the set method) the file or its byte range, or with
  // an empty path the given data.
  bool doUpload(const std::string& filePath, const std::string& data, long connectTimeoutMs);
  // Posts the queued parameters as a multipart form (method POST unless set).
  bool doUploadMultipartData(long connectTimeoutMs);

  // Results of the last transfer.
  // CURLINFO_RESPONSE_CODE: 0 when no response arrived, -1 when unknown.
  int responseCode() const;
  const std::string& responseBody() const { return responseBody_; }
  // Every header line received, in order, with its line ends.
  const std::string& responseHeaderText() const { return responseHeaderText_; }
  // The headers of every response of the exchange (each redirect included).
  int responseHeaderCount() const { return static_cast<int>(responseHeaders_.size()); }
  // The value of header `index`; its name goes to *name when not null. The
  // caller keeps 0 <= index < responseHeaderCount(); outside that range both
  // are empty.
  std::string responseHeaderByIndex(int index, std::string* name) const;
  // The first header whose name matches without regard to ASCII case; "" when
  // there is none.
  std::string responseHeaderByName(const std::string& name) const;
  // Why the last transfer failed; empty after a success.
  std::string errorString() const { return errorBuffer_; }
  int getCurlResult() const { return curlResult_; }
  std::string getCurlResultString() const;
  CURL* getCurlHandle() { return curl_.get(); }

  // curl_easy_escape: every byte but ASCII letters, digits and "-._~"
  // becomes "%XX".
  std::string urlEncode(const std::string& text) const;

 private:
  enum TransferKind { kIdle = 0, kPostOrMemoryUpload = 1, kFileUploadOrMultipart = 2, kGet = 3 };
  enum SinkKind { kBodySink = 0, kHeaderSink = 1 };

  // What libcurl receives as its write and header data.
  struct Sink {
    int kind;
    CUrlHttpClient* client;
  };

  void startTransfer();
  // True when the stored method set libcurl's method.
  bool applyMethod();
  // Opens, sizes and positions the upload file; sets the upload length.
  bool openUploadFile(const std::string& filePath);
  // perform() then finishTransfer(). True on success.
  bool performTransfer();
  // curl_easy_perform, unless the handle is missing or the abort signal is
  // raised already; sets curlResult_.
  void perform();
  void failWithoutPerform(CURLcode code, const std::string& message);
  // Closes the source and output files, settles the error text, ends the
  // transfer and parses the headers. True on success.
  bool finishTransfer();
  void finishOutputFile();
  void endTransfer();
  void parseResponseHeaders();
  bool hasChunkRange() const { return chunkOffset_ >= 0 && chunkSize_ > 0; }

  // libcurl callbacks, run on the transfer's thread.
  static size_t writeFunction(char* data, size_t size, size_t count, void* sink);
  static size_t readFunction(char* buffer, size_t size, size_t count, void* client);
  static int progressFunction(void* client, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                              curl_off_t uploadNow);
  static int sockoptFunction(void* client, curl_socket_t fd, curlsocktype purpose);
  static curl_socket_t openSocketFunction(void* client, curlsocktype purpose, struct curl_sockaddr* address);
  static int closeSocketFunction(void* client, curl_socket_t fd);

  CUrlHttpClientInternal::EasyHandle curl_;
  CUrlHttpClientInternal::File outputFile_;  // opened on the first body bytes
  std::string outputPath_;
  CUrlHttpClientInternal::File uploadFile_;  // open during a file upload only
  std::string uploadText_;
  int transferKind_ = kIdle;
  int64_t readPosition_ = 0;  // bytes of uploadText_ handed to libcurl
  Sink bodySink_{kBodySink, this};
  ProgressCallback progressCallback_ = nullptr;
  Sink headerSink_{kHeaderSink, this};
  std::string url_;
  void* progressUserData_ = nullptr;
  int curlResult_ = CURLE_OK;
  int64_t uploadSourceSize_ = -1;
  int64_t uploadLength_ = 0;  // bytes announced for the current upload
  std::vector<QueryParam> queryParams_;
  std::vector<CustomHeaderItem> requestHeaders_;
  std::vector<CustomHeaderItem> responseHeaders_;
  std::string responseBody_;
  std::string responseHeaderText_;
  std::string userAgent_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string method_;
  CUrlHttpClientInternal::HeaderList headerList_;
  int64_t chunkOffset_ = -1;
  int64_t chunkSize_ = -1;

  // Why a callback or the client itself failed the transfer; replaces
  // libcurl's less specific text in the error buffer.
  std::string callbackError_;
  std::size_t maxResponseBytes_ = 0;  // 0: no limit
  AbortSignal* abortSignal_ = nullptr;
  std::vector<curl_socket_t> openSockets_;  // every socket libcurl opened through this client and has not closed
};
