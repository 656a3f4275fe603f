// The shared machinery of CUrlHttpClient: construction, settings, the start
// and end of every transfer, the libcurl callbacks, header parsing and POST.
// The other transfers live in CUrlHttpClientTransfers.cpp.
#include "net/CUrlHttpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/ErrnoText.h"
#include "net/AbortSignal.h"

namespace CUrlHttpClientInternal {

CurlInitializer::CurlInitializer() { curl_global_init(CURL_GLOBAL_ALL); }

CurlInitializer::~CurlInitializer() { curl_global_cleanup(); }

// Walks the text with start at the first character of a piece and end at the separator behind it.
// Jumping over separator runs means "a,,b" gives "a" and "b", and a text of separators alone
// appends nothing. Pieces already in the vector stay.
void SplitString(const std::string& text, const std::string& separators, std::vector<std::string>* pieces, int limit) {
  int count = 0;
  size_t start = text.find_first_not_of(separators);
  while (start != std::string::npos) {
    if (limit > 0 && count + 1 == limit) {
      pieces->push_back(text.substr(start));
      return;
    }
    const size_t end = text.find_first_of(separators, start);
    pieces->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    ++count;
    if (end == std::string::npos) return;
    start = text.find_first_not_of(separators, end);
  }
}

std::string TrimString(const std::string& text) {
  static const char kBlanks[] = " \t\n\r";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  // For " a b\r" the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain.
  // The inner blank stays.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Plain byte arithmetic instead of tolower(): the result does not depend on the locale, and bytes
// outside A to Z, UTF-8 sequences among them, pass through unchanged.
std::string StrToLower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

void EasyHandleDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

// Frees the whole chain starting from the node it is given, so a HeaderList must own the head of
// its list.
void HeaderListDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }

// The result of fclose is lost here. finishOutputFile() therefore closes a download itself, where
// a failed flush can still fail the transfer.
void FileCloser::operator()(FILE* file) const { std::fclose(file); }

}  // namespace CUrlHttpClientInternal

namespace {

const char kAbortedText[] = "Transfer aborted by its abort signal";

// Memory from curl_easy_escape has to go back through curl_free, because libcurl may use another
// allocator than the program.
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

// Sets the options that hold for all transfers of this handle. The callbacks receive pointers to
// this object or to its two sinks, so the object must stay at one address while the handle lives.
CUrlHttpClient::CUrlHttpClient() {
  // The language runs this initialisation once, even when threads construct their first clients
  // together. It completes before the constructor that triggers it, so a client with static
  // storage is destroyed before curl_global_cleanup() runs.
  static CUrlHttpClientInternal::CurlInitializer initializer;
  curl_.reset(curl_easy_init());
  CURL* curl = curl_.get();
  if (curl == nullptr) return;  // every transfer then fails with CURLE_FAILED_INIT

  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CUrlHttpClient::writeFunction);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodySink_);
  // No header function is set, so libcurl hands header lines to the write function as well, with
  // this pointer as its data. The kind stored in the sink is how writeFunction tells headers from
  // body.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerSink_);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CUrlHttpClient::progressFunction);
  // libcurl calls the progress function only with this option at 0. Without it, neither the
  // caller's progress callback nor the abort check in progressFunction would run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  // Redirects are followed inside one curl_easy_perform, so the header text of one transfer can
  // hold several responses.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &CUrlHttpClient::sockoptFunction);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, this);
  // HTTP/2 is offered on TLS connections only; plain http URLs use HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // After 30 idle seconds the system probes the peer, then again every 15 seconds, so a dead
  // connection is noticed even when no data is due.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 15L);
  // The two checks work as a pair: this one requires a certificate chain to a trusted root, and
  // the value 2 below requires the certificate to match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 32768L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  // Threads run transfers: no SIGALRM for resolver time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Every socket passes through the client so an AbortSignal can shut it down.
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CUrlHttpClient::openSocketFunction);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CUrlHttpClient::closeSocketFunction);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

// Members are destroyed in reverse order of declaration, so openSockets_ would go before curl_.
// Closing the handle by hand first lets closeSocketFunction still reach the list and the signal.
// The progress function is removed so that the cleanup cannot call back into the user's code.
CUrlHttpClient::~CUrlHttpClient() {
  if (curl_) curl_easy_setopt(curl_.get(), CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  // Now, while the members that the close-socket callback uses still live.
  curl_.reset();
}

void CUrlHttpClient::setUrl(const std::string& url) {
  url_ = url;
  curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
}

// Only stored here; startTransfer() hands it to libcurl, so a change applies from the next
// transfer on.
void CUrlHttpClient::setUserAgent(const std::string& userAgent) { userAgent_ = userAgent; }

// The limit covers name lookup, connecting and followed redirects together, unlike the connect
// time-out passed to each transfer.
void CUrlHttpClient::setTotalTimeout(long timeoutMs) { curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, timeoutMs); }

void CUrlHttpClient::setReferer(const std::string& referer) {
  curl_easy_setopt(curl_.get(), CURLOPT_REFERER, referer.c_str());
}

void CUrlHttpClient::setProxy(const std::string& host, int port, int type) {
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(port));
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(type));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
}

void CUrlHttpClient::setProxyUserPassword(const std::string& user, const std::string& password) {
  CURL* curl = curl_.get();
  if (user.empty() && password.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_NONE);
    return;
  }
  // libcurl splits this text at the first colon and URL-decodes both halves. Encoding keeps a
  // colon in the user name from ending it early: user "a:b" with password "c" becomes "a%3Ab:c".
  const std::string credentials = urlEncode(user) + ":" + urlEncode(password);
  curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
  // libcurl asks the proxy which methods it supports and picks one, which can cost an extra round
  // trip.
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
}

void CUrlHttpClient::setProgressCallback(ProgressCallback callback, void* userData) {
  progressCallback_ = callback;
  progressUserData_ = userData;
}

void CUrlHttpClient::setMaxResponseBytes(std::size_t bytes) { maxResponseBytes_ = bytes; }

// Moves the sockets of kept-alive connections along with the client. If they stayed behind, the
// old signal would hold numbers that closeSocketFunction no longer removes from it, and the new
// one could not end a transfer that reuses such a connection.
void CUrlHttpClient::setAbortSignal(AbortSignal* signal) {
  if (signal == abortSignal_) return;
  // Connections kept open from earlier transfers move to the new signal.
  if (abortSignal_ != nullptr) {
    for (curl_socket_t fd : openSockets_) abortSignal_->detachSocket(fd);
  }
  abortSignal_ = signal;
  if (abortSignal_ != nullptr) {
    for (curl_socket_t fd : openSockets_) abortSignal_->attachSocket(fd);
  }
}

bool CUrlHttpClient::setCurlOption(CURLoption option, const std::string& value) {
  return curl_easy_setopt(curl_.get(), option, value.c_str()) == CURLE_OK;
}

bool CUrlHttpClient::setCurlOptionInt(CURLoption option, long value) {
  return curl_easy_setopt(curl_.get(), option, value) == CURLE_OK;
}

void CUrlHttpClient::addQueryHeader(const std::string& name, const std::string& value) {
  requestHeaders_.push_back({name, value});
}

void CUrlHttpClient::setMethod(const std::string& method) { method_ = method; }

void CUrlHttpClient::addQueryParam(const std::string& name, const std::string& value) {
  QueryParam param;
  param.name = name;
  param.value = value;
  queryParams_.push_back(std::move(param));
}

void CUrlHttpClient::addQueryParamFile(const std::string& name, const std::string& filePath,
                                       const std::string& fileName, const std::string& contentType) {
  QueryParam param;
  // doPost() leaves parameters with this flag out of its text; the value is a local path, not data
  // to send.
  param.isFile = true;
  param.name = name;
  param.value = filePath;
  param.fileName = fileName;
  param.contentType = contentType;
  queryParams_.push_back(std::move(param));
}

// Nothing is opened yet. A path that cannot be created shows up later as a failed transfer, from
// writeFunction or finishOutputFile().
void CUrlHttpClient::setOutputFile(const std::string& path) { outputPath_ = path; }

void CUrlHttpClient::setChunkOffset(int64_t offset) { chunkOffset_ = offset; }

void CUrlHttpClient::setChunkSize(int64_t size) { chunkSize_ = size; }

// Sends body or, if that is empty, the queued text parameters: a=1 and b="x y" give
// "a=1&b=x%20y&", with the last "&" kept. The parameters survive startTransfer() and are cleared
// by endTransfer().
bool CUrlHttpClient::doPost(const std::string& body, long connectTimeoutMs) {
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  startTransfer();
  // With a custom method such as "PATCH", applyMethod() sets the verb, and the POSTFIELDS option
  // below makes libcurl send the body with it.
  if (!applyMethod()) curl_easy_setopt(curl, CURLOPT_POST, 1L);

  std::string params;
  for (const QueryParam& param : queryParams_) {
    if (!param.isFile) params += urlEncode(param.name) + "=" + urlEncode(param.value) + "&";
  }
  const std::string& fields = body.empty() ? params : body;
  // The length goes with the text: the body is sent whole, NUL bytes
  // included, and no size left over from an earlier upload applies.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fields.size()));
  // libcurl keeps this pointer and does not copy the text. Both candidates, params and the
  // caller's body, live until performTransfer() has returned.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.c_str());
  // Tells progressFunction to pass libcurl's upload figures on unchanged.
  transferKind_ = kPostOrMemoryUpload;
  return performTransfer();
}

// Asks the handle, which still knows the status after endTransfer() has cleared the request. After
// redirects it is the status of the last response.
int CUrlHttpClient::responseCode() const {
  long code = 0;
  if (!curl_ || curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return -1;
  return static_cast<int>(code);
}

std::string CUrlHttpClient::responseHeaderByIndex(int index, std::string* name) const {
  if (index < 0 || static_cast<size_t>(index) >= responseHeaders_.size()) {
    if (name != nullptr) name->clear();
    return "";
  }
  const CustomHeaderItem& header = responseHeaders_[static_cast<size_t>(index)];
  if (name != nullptr) *name = header.name;
  return header.value;
}

// Headers are stored in order of arrival across redirects, so a name present in several responses
// gives the value from the earliest one.
std::string CUrlHttpClient::responseHeaderByName(const std::string& name) const {
  const std::string wanted = CUrlHttpClientInternal::StrToLower(name);
  for (const CustomHeaderItem& header : responseHeaders_) {
    if (CUrlHttpClientInternal::StrToLower(header.name) == wanted) return header.value;
  }
  return "";
}

std::string CUrlHttpClient::getCurlResultString() const {
  return curl_easy_strerror(static_cast<CURLcode>(curlResult_));
}

std::string CUrlHttpClient::urlEncode(const std::string& text) const {
  // curl_easy_escape takes its length as an int, so a longer text is refused before the cast could
  // change its size. An empty result can thus also mean failure.
  if (!curl_ || text.size() > static_cast<size_t>(INT32_MAX)) return "";
  std::unique_ptr<char, CurlFree> escaped(curl_easy_escape(curl_.get(), text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

// Clears the results of the previous transfer and builds the header list. Callers run it before
// setting their method and body, since it also resets the read side of the handle.
void CUrlHttpClient::startTransfer() {
  CURL* curl = curl_.get();
  // "Expect:" with nothing after it keeps libcurl from sending its own
  // "Expect: 100-continue" and waiting for the interim reply.
  requestHeaders_.push_back({"Expect", ""});
  responseHeaders_.clear();
  responseBody_.clear();
  responseHeaderText_.clear();
  callbackError_.clear();

  // Options persist on an easy handle. Going back to libcurl's default reader and its stdin keeps
  // the source of an earlier upload from feeding this request.
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
  curl_easy_setopt(curl, CURLOPT_READDATA, stdin);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());

  CUrlHttpClientInternal::HeaderList list;
  for (const CustomHeaderItem& header : requestHeaders_) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) continue;  // out of memory: the list so far stays intact
    // Appending to a non-empty list returns the same head. Calling reset(head) while still owning
    // it would free the list just extended, so ownership is given up first.
    list.release();
    list.reset(head);
  }
  // libcurl does not copy the list, so the member keeps it alive through the transfer until
  // endTransfer() detaches it.
  headerList_ = std::move(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList_.get());
}

bool CUrlHttpClient::applyMethod() {
  CURL* curl = curl_.get();
  // Both options outlive a transfer, so they are cleared before the method is looked at; otherwise
  // an earlier custom verb or PUT would carry over.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
  // False leaves the choice to the caller: doPost() then selects POST.
  if (method_.empty()) return false;
  if (method_ == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  return true;
}

// Leaves its outcome in curlResult_ and callbackError_ for finishTransfer(), whether or not
// libcurl ran.
void CUrlHttpClient::perform() {
  if (!curl_) {
    failWithoutPerform(CURLE_FAILED_INIT, "No libcurl handle");
    return;
  }
  // Counted before the check, so an abort that lands between the two is
  // still seen as the cause of the failure it brings.
  const uint64_t abortsBefore = abortSignal_ != nullptr ? abortSignal_->abortCount() : 0;
  if (abortSignal_ != nullptr && abortSignal_->aborted()) {
    failWithoutPerform(CURLE_ABORTED_BY_CALLBACK, kAbortedText);
    return;
  }
  CURLcode code = curl_easy_perform(curl_.get());
  // A transfer that completed before the abort reached it stays a success. Comparing counts rather
  // than asking aborted() still finds the cause when reset() was called in the meantime.
  if (code != CURLE_OK && abortSignal_ != nullptr && abortSignal_->abortCount() != abortsBefore) {
    // A shut-down socket shows up as some receive or send error; say why.
    code = CURLE_ABORTED_BY_CALLBACK;
    callbackError_ = kAbortedText;
  }
  curlResult_ = code;
}

// Only records the failure. finishTransfer() follows as after a real transfer, so the queued
// settings are cleared here too.
void CUrlHttpClient::failWithoutPerform(CURLcode code, const std::string& message) {
  curlResult_ = code;
  callbackError_ = message;
}

bool CUrlHttpClient::finishTransfer() {
  uploadFile_.reset();
  // Must come before the error text is settled, since closing the file can turn a success into a
  // failure, and before endTransfer(), which clears the path.
  finishOutputFile();
  if (curlResult_ != CURLE_OK) {
    // The client's own reason wins, then the text libcurl left in the buffer, then the generic
    // text for the result code. A long message is cut to leave room for the final NUL.
    std::string message = callbackError_;
    if (message.empty() && errorBuffer_[0] == '\0') message = getCurlResultString();
    if (!message.empty()) {
      const size_t length = std::min(message.size(), sizeof errorBuffer_ - 1);
      std::memcpy(errorBuffer_, message.data(), length);
      errorBuffer_[length] = '\0';
    }
  }
  endTransfer();
  parseResponseHeaders();
  return curlResult_ == CURLE_OK;
}

bool CUrlHttpClient::performTransfer() {
  perform();
  return finishTransfer();
}

// writeFunction opens the file with the first body bytes. A transfer that fails before any arrive
// therefore leaves an existing file untouched, while a later failure leaves the part already
// written.
void CUrlHttpClient::finishOutputFile() {
  if (outputPath_.empty()) return;
  // An empty body still replaces the file: a download of nothing leaves an
  // empty file, not whatever was there before.
  if (curlResult_ == CURLE_OK && !outputFile_) {
    outputFile_.reset(std::fopen(outputPath_.c_str(), "wb"));
    if (!outputFile_) {
      curlResult_ = CURLE_WRITE_ERROR;
      callbackError_ = "Cannot create the output file " + outputPath_ + ": " + errnoText(errno);
      return;
    }
  }
  // release() hands the stream over, because fclose ends it even when it reports an error and the
  // deleter must not close it again. An earlier failure keeps its own code and message.
  if (outputFile_ && std::fclose(outputFile_.release()) != 0 && curlResult_ == CURLE_OK) {
    // Buffered bytes that never reached the disk make the download a failure.
    curlResult_ = CURLE_WRITE_ERROR;
    callbackError_ = "Cannot write the output file " + outputPath_ + ": " + errnoText(errno);
  }
}

// Returns the per-request state to its defaults, after failures as well, so nothing queued for one
// request leaks into the next. Response data and curlResult_ stay for the caller to read.
void CUrlHttpClient::endTransfer() {
  CURL* curl = curl_.get();
  transferKind_ = kIdle;
  requestHeaders_.clear();
  queryParams_.clear();
  outputFile_.reset();
  outputPath_.clear();
  method_.clear();
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  uploadText_.clear();
  uploadFile_.reset();
  // -1 marks the size and the range as not set; hasChunkRange() needs an offset of 0 or more and a
  // size above 0.
  uploadSourceSize_ = -1;
  chunkOffset_ = -1;
  chunkSize_ = -1;
  readPosition_ = 0;
  // The handle must drop its pointer before the next line frees the list.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  headerList_.reset();
}

void CUrlHttpClient::parseResponseHeaders() {
  std::vector<std::string> lines;
  CUrlHttpClientInternal::SplitString(responseHeaderText_, "\n", &lines, -1);
  for (const std::string& line : lines) {
    std::vector<std::string> pieces;
    CUrlHttpClientInternal::SplitString(line, ":", &pieces, 2);
    // Status lines such as "HTTP/1.1 200 OK" and the blank line ending a header block have no
    // colon, give fewer than two pieces and are skipped. A header without a value is kept, because
    // the "\r" after its colon forms the second piece.
    if (pieces.size() != 2) continue;
    responseHeaders_.push_back(
        {CUrlHttpClientInternal::TrimString(pieces[0]), CUrlHttpClientInternal::TrimString(pieces[1])});
  }
}

// Receives both header lines and body data. Any result other than the number of bytes offered
// makes libcurl fail the transfer; a reason put in callbackError_ then becomes the error text.
size_t CUrlHttpClient::writeFunction(char* data, size_t size, size_t count, void* sinkData) {
  const auto* sink = static_cast<const Sink*>(sinkData);
  if (sink == nullptr || sink->client == nullptr) return 0;
  CUrlHttpClient* client = sink->client;
  const size_t bytes = size * count;
  // A stop ends a reply that is still coming at once, whatever its pace.
  if (client->abortSignal_ != nullptr && client->abortSignal_->aborted()) return 0;
  // An exception must not pass through libcurl's C frames, so one thrown by the string work is
  // turned into a short count here.
  try {
    const auto tooLarge = [client, bytes](const std::string& held, const char* what) {
      // The bytes are counted before they are stored: with a limit of 100 and 90 held, 10 more fit
      // and 11 are refused with nothing appended. For headers the sum runs over all responses of
      // the exchange.
      if (client->maxResponseBytes_ == 0 || held.size() + bytes <= client->maxResponseBytes_) return false;
      client->callbackError_ = std::string("the response ") + what + " is larger than " +
                               std::to_string(client->maxResponseBytes_) + " bytes";
      return true;
    };
    if (sink->kind == kHeaderSink) {
      if (tooLarge(client->responseHeaderText_, "headers")) return 0;
      client->responseHeaderText_.append(data, bytes);
      return bytes;
    }
    if (client->outputPath_.empty()) {
      if (tooLarge(client->responseBody_, "body")) return 0;
      client->responseBody_.append(data, bytes);
      return bytes;
    }
    if (!client->outputFile_) {
      client->outputFile_.reset(std::fopen(client->outputPath_.c_str(), "wb"));
      if (!client->outputFile_) {
        client->callbackError_ = "Cannot create the output file " + client->outputPath_ + ": " + errnoText(errno);
        return 0;
      }
    }
    // Success here may only mean that stdio has buffered the data; finishOutputFile() finds errors
    // that appear at the flush.
    const size_t written = std::fwrite(data, 1, bytes, client->outputFile_.get());
    if (written != bytes) {
      client->callbackError_ = "Cannot write the output file " + client->outputPath_ + ": " + errnoText(errno);
    }
    return written;
  } catch (const std::exception&) {
    return 0;  // out of memory: libcurl fails the transfer with a write error
  }
}

int CUrlHttpClient::progressFunction(void* clientData, curl_off_t downloadTotal, curl_off_t downloadNow,
                                     curl_off_t uploadTotal, curl_off_t uploadNow) {
  auto* client = static_cast<CUrlHttpClient*>(clientData);
  if (client == nullptr) return 0;
  // Non-zero makes libcurl stop. libcurl also calls this while no data moves, so an abort is
  // noticed in quiet phases, too.
  if (client->abortSignal_ != nullptr && client->abortSignal_->aborted()) return 1;
  if (client->progressCallback_ == nullptr) return 0;

  double upTotal = static_cast<double>(uploadTotal);
  double upNow = static_cast<double>(uploadNow);
  if (client->transferKind_ == kFileUploadOrMultipart) {
    // Report the progress of the whole file, also when a range of it goes.
    if (client->hasChunkRange()) {
      // For a 1000-byte file with offset 400 and size 200, 50 bytes sent are reported as 450 of
      // 1000.
      upTotal = static_cast<double>(client->uploadSourceSize_);
      upNow += static_cast<double>(client->chunkOffset_);
    } else if (uploadTotal <= 0 && client->uploadSourceSize_ > 0) {
      upTotal = static_cast<double>(client->uploadSourceSize_);
    }
  }
  return client->progressCallback_(client->progressUserData_, static_cast<double>(downloadTotal),
                                   static_cast<double>(downloadNow), upTotal, upNow);
}

int CUrlHttpClient::sockoptFunction(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

curl_socket_t CUrlHttpClient::openSocketFunction(void* clientData, curlsocktype, struct curl_sockaddr* address) {
  auto* client = static_cast<CUrlHttpClient*>(clientData);
  // Close-on-exec is set as the socket is created, so a program started by another thread at that
  // moment does not inherit it.
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD || client == nullptr) return fd;
  try {
    // Listed before it is attached: if the list cannot grow, the signal has not seen the socket
    // yet, and if attaching throws, the handler below takes it off the list again.
    client->openSockets_.push_back(fd);
    if (client->abortSignal_ != nullptr && !client->abortSignal_->attachSocket(fd)) {
      // Aborted before the connection even started.
      client->abortSignal_->detachSocket(fd);
      client->openSockets_.pop_back();
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
  } catch (const std::exception&) {
    client->openSockets_.erase(std::remove(client->openSockets_.begin(), client->openSockets_.end(), fd),
                               client->openSockets_.end());
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Undoes openSocketFunction. It can run long after the transfer that opened the socket, since
// libcurl keeps connections for reuse, and also from the destructor's cleanup.
int CUrlHttpClient::closeSocketFunction(void* clientData, curl_socket_t fd) {
  auto* client = static_cast<CUrlHttpClient*>(clientData);
  if (client != nullptr) {
    // Off the signal before the number can be handed out again.
    if (client->abortSignal_ != nullptr) client->abortSignal_->detachSocket(fd);
    client->openSockets_.erase(std::remove(client->openSockets_.begin(), client->openSockets_.end(), fd),
                               client->openSockets_.end());
  }
  return ::close(fd);
}
