/*
 * Runs a small HTTP/1.1 server on the loopback address that records requests and answers them with
 * what a handler returns. One thread accepts connections and each connection gets its own thread,
 * which reads a request, records it, calls the handler, sends the response and then closes or
 * waits for another request. mutex_ guards the settings, counters, recorded requests and
 * connection list shared by these threads and the callers. Waits watch a stop pipe beside the
 * socket; its byte is never read, so a single write wakes every thread. stop() relies on that to
 * join them all before the pipe is closed.
 */
#include "tools/peerkit/LocalHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/ErrnoText.h"

namespace peerkit {

namespace {

// Limits a request head, and also a single line of a chunked body. It is tested before each
// further read, so the buffer may pass it by one read.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// 256 MiB, for a body with a declared length as well as for the sum of all chunks.
constexpr size_t kMaxBodyBytes = 256u << 20;
// The longest time serve() keeps reading leftovers after its final response.
constexpr int kDrainMs = 1000;

// Changes ASCII letters only, independent of the locale, which is enough for comparing header
// names and tokens.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Blanks inside the text stay: " a b " gives "a b". Text made of blanks alone gives an empty
// string.
std::string trimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Used when a response names no reason of its own; a status outside the list is sent as "Unknown".
const char* reasonFor(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

bool hasHeaderIn(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& header : headers) {
    if (lower(header.first) == wanted) return true;
  }
  return false;
}

// What a wait on a connection ended with.
enum class Wait { kReady, kStopped, kTimeout, kError };

// Waits until fd shows `events` or the stop pipe becomes readable.
// timeoutMs < 0 waits without limit.
Wait waitFor(int fd, short events, int wakeFd, int timeoutMs) {
  // The deadline is fixed once, so a wait restarted after a signal uses up what is left of the
  // time rather than starting over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // With no time left poll() still runs once without blocking, so a pending event or stop is
      // seen even with a timeout of 0.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
    // A negative fd leaves only the pipe to watch, which makes the call a sleep that a stop can
    // cut short.
    const int count = poll(fds, fd >= 0 ? 2 : 1, wait);
    if (count < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // Tested first, so a stop wins over data that is ready at the same moment.
    if (fds[0].revents != 0) return Wait::kStopped;
    if (count == 0) return Wait::kTimeout;
    // Hang-ups and socket errors count as ready too; the caller's next recv or send then reports
    // them.
    if (fds[1].revents != 0) return Wait::kReady;
  }
}

// Reads the bytes of one request from a connection, served from a buffer
// that grows as more is needed.
class RequestReader {
 public:
  // Borrows both descriptors and closes neither. One reader must serve the whole connection,
  // because bytes of the next request may already be in its buffer.
  RequestReader(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  // True when a complete request was read; false when the peer closed early,
  // sent something unreadable, or the server stopped.
  // firstByteMs: how long to wait for the request's first byte when none is
  // buffered (-1: until the peer closes or the server stops).
  bool read(HttpRequestRecord* record, int firstByteMs = -1) {
    // Bytes left over from the previous read may already start the next request, so the idle limit
    // applies only to an empty buffer. Once a first byte is here, the rest is awaited without a
    // limit.
    if (buffer_.empty() && firstByteMs >= 0 && waitFor(fd_, POLLIN, wakeFd_, firstByteMs) != Wait::kReady) {
      return false;
    }
    size_t headerEnd = std::string::npos;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxHeaderBytes || !fill()) return false;
    }
    // The head is passed without its closing blank line, which the 4 added below steps over.
    if (!parseHead(buffer_.substr(0, headerEnd), record)) return false;
    size_t pos = headerEnd + 4;

    // A client that sends this header may hold its body back until it gets the interim answer. It
    // must go out before the body is read, or both sides would wait for each other.
    if (lower(record->header("Expect")) == "100-continue") {
      const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(fd_, interim.data(), interim.size(), MSG_NOSIGNAL) < 0) return false;
    }

    // Chunked framing takes precedence; a Content-Length beside it is not looked at.
    if (lower(record->header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      if (!readChunked(&pos, &record->body)) return false;
    } else {
      const std::string lengthText = record->header("Content-Length");
      if (!lengthText.empty()) {
        char* end = nullptr;
        const unsigned long long length = std::strtoull(lengthText.c_str(), &end, 10);
        // The whole value must parse as a number: "12x" is refused, since strtoull would otherwise
        // stop quietly at 12.
        if (end == lengthText.c_str() || *end != '\0' || length > kMaxBodyBytes) return false;
        if (!need(pos, length)) return false;
        record->body = buffer_.substr(pos, length);
        pos += length;
      }
    }
    // Holds the request as received, chunk sizes and trailers included, whereas body holds the
    // decoded content.
    record->raw = buffer_.substr(0, pos);
    buffer_.erase(0, pos);  // what follows belongs to the next request
    return true;
  }

 private:
  // Blocks until at least one byte has been appended. False means a stop, an error or the peer's
  // close, so every reading loop here ends on it.
  bool fill() {
    if (waitFor(fd_, POLLIN, wakeFd_, -1) != Wait::kReady) return false;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      // 0 is the peer's orderly close; it fails the read because callers ask for more only when a
      // request is incomplete.
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  // Makes `count` bytes from `pos` available in the buffer, so the caller may then cut them out
  // without checking.
  bool need(size_t pos, size_t count) {
    while (buffer_.size() < pos + count) {
      if (!fill()) return false;
    }
    return true;
  }

  // `pos` is a copy, so a caller may pass the address of its own position as `next`, as
  // readChunked does. The search restarts at `pos` after each read and so finds a line end split
  // across two reads.
  bool lineAt(size_t pos, std::string* line, size_t* next) {
    size_t end;
    while ((end = buffer_.find("\r\n", pos)) == std::string::npos) {
      if (buffer_.size() - pos > kMaxHeaderBytes || !fill()) return false;
    }
    *line = buffer_.substr(pos, end - pos);
    *next = end + 2;
    return true;
  }

  // For "5\r\nhello\r\n0\r\n\r\n" the first line gives size 5, 7 bytes are awaited, 5 are appended
  // and all 7 skipped; then size 0 and an empty line end the body.
  bool readChunked(size_t* pos, std::string* body) {
    for (;;) {
      std::string line;
      if (!lineAt(*pos, &line, pos)) return false;
      char* end = nullptr;
      // Sizes are hexadecimal, and parsing stops at the first other character, so an extension is
      // ignored: "1a;x=1" means 26 bytes.
      const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str() || body->size() + size > kMaxBodyBytes) return false;
      if (size == 0) {
        // Trailers, up to the empty line.
        do {
          if (!lineAt(*pos, &line, pos)) return false;
        } while (!line.empty());
        return true;
      }
      // The 2 is the line end that closes each chunk's data and is not part of the body.
      if (!need(*pos, size + 2)) return false;
      body->append(buffer_, *pos, size);
      *pos += size + 2;
    }
  }

  static bool parseHead(const std::string& head, HttpRequestRecord* record) {
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // The method ends at the first space and the version begins after the last, so spaces within
    // the target are kept. A line with fewer than two spaces is refused.
    const size_t firstSpace = requestLine.find(' ');
    const size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
    record->method = requestLine.substr(0, firstSpace);
    record->target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    record->version = requestLine.substr(lastSpace + 1);
    // lineEnd is the end of the line just handled; npos means it was the last one. A request
    // without headers therefore skips the loop.
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return false;
      // Names keep their spelling and repeated headers stay as separate entries in order of
      // arrival; lookups ignore case.
      record->headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
    }
    return true;
  }

  int fd_;
  int wakeFd_;
  // Bytes received but not yet consumed. Positions used while reading count from its start, so it
  // is cut only once a request is complete.
  std::string buffer_;
};

// False when the peer has gone or the server stops; part of the data may have been sent by then.
bool sendAll(int fd, int wakeFd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (waitFor(fd, POLLOUT, wakeFd, -1) != Wait::kReady) return false;
    // MSG_DONTWAIT sends what fits and returns, so the thread goes back to waitFor, where a stop
    // is noticed. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t put = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    sent += static_cast<size_t>(put);
  }
  return true;
}

// Sends `count` filler bytes, or without end for a negative count, until
// the peer goes away or the server stops; false then.
bool sendFiller(int fd, int wakeFd, long long count) {
  const std::string filler(64 * 1024, ' ');
  while (count != 0) {
    // 150000 bytes go out as 65536, 65536 and 18928. A negative count is never reduced, so that
    // loop ends only by a failed send.
    const std::size_t size = count < 0 ? filler.size() : static_cast<std::size_t>(std::min<long long>(count, 65536));
    if (!sendAll(fd, wakeFd, size == filler.size() ? filler : filler.substr(0, size))) return false;
    if (count > 0) count -= static_cast<long long>(size);
  }
  return true;
}

// Headers set by the response win over the defaults, so a handler can send a Content-Length that
// differs from the real size.
std::string serializeResponse(const CannedResponse& response, bool headRequest) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    (response.reason.empty() ? std::string(reasonFor(response.status)) : response.reason) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (!hasHeaderIn(response.headers, "Content-Length") && !response.endless) {
    // The filler is sent separately but belongs to the body: 5 body bytes and 100 of filler
    // announce 105. An endless response gets no length, so only the closing connection ends it.
    out += "Content-Length: " + std::to_string(static_cast<long long>(response.body.size()) + response.fillerBytes) +
           "\r\n";
  }
  if (!hasHeaderIn(response.headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD answer keeps the headers of the full response, length included, but carries no body.
  if (!headRequest) out += response.body;
  return out;
}

}  // namespace

// Gives the first match. A missing header and an empty one both return "", and hasHeader() tells
// them apart.
std::string HttpRequestRecord::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

bool HttpRequestRecord::hasHeader(const std::string& name) const { return hasHeaderIn(headers, name); }

// serve() closes the fd itself; the thread object stays until reapFinished() or stop() joins it.
struct LocalHttpServer::Connection {
  int fd = -1;
  std::thread thread;
  bool done = false;  // guarded by the server's mutex_
};

// Once constructed, the server is already listening. On failure it closes what it opened and
// throws, with no thread started.
LocalHttpServer::LocalHttpServer(Handler handler, int port) : handler_(std::move(handler)) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("LocalHttpServer: pipe2 failed");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname then writes the real port into `address`
  // for port_.
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // A port must be reusable at once after this run's connections, also when
  // the kernel chose it: a closed connection waits in TIME_WAIT, and the
  // next run may bind only if that socket allowed reuse too.
  const int reuse = 1;
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before the close calls, which may overwrite errno.
    const std::string reason = errnoText(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw std::runtime_error("LocalHttpServer: cannot listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listening socket and the pipe at once.
  acceptThread_ = std::thread(&LocalHttpServer::acceptLoop, this);
}

LocalHttpServer::~LocalHttpServer() { stop(); }

std::string LocalHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Applies to requests still to come: those already stored stay, and later ones are merely counted
// while this is off.
void LocalHttpServer::setKeepRequests(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepRequests_ = keep;
}

// Connection threads read both values again for each request, so a change also reaches open
// connections, though not an idle wait that has already begun.
void LocalHttpServer::setKeepAlive(bool on, std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepAlive_ = on;
  keepAliveIdle_ = idle;
}

// Each request runs on its own copy of the handler, so a call in progress finishes with the old
// one.
void LocalHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequestRecord> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts since construction: 3 stored and 2 merely counted requests give 5.
size_t LocalHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size() + unkept_;
}

// `count` is a total and not a number of new requests, so the call returns at once if it has been
// reached. False means the time ran out.
bool LocalHttpServer::waitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return requests_.size() + unkept_ >= count; });
}

size_t LocalHttpServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

size_t LocalHttpServer::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

// May be called repeatedly; stopMutex_ makes a second caller wait until the first has finished. A
// handler must not call it, because its own thread is among those joined here.
void LocalHttpServer::stop() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  if (stopped_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const char byte = 'x';
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  // The accept thread goes first: after it no connection can be added, and the listening socket is
  // no longer in use when it is closed.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);

  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is taken out under the lock but joined without it, since each connection thread
    // needs mutex_ once more before it ends.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection->thread.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
  stopped_ = true;
}

// The caller holds mutex_. Joining under it cannot deadlock, because a thread that has set `done`
// does not take the lock again.
void LocalHttpServer::reapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalHttpServer::acceptLoop() {
  for (;;) {
    if (waitFor(listenFd_, POLLIN, wakeRead_, -1) != Wait::kReady) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between the poll and the accept; the loop simply waits for the next
    // one.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished threads are collected when a new connection arrives, so their number does not grow
    // over a long run.
    reapFinished();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    ++accepted_;
    ++open_;
    // Started while mutex_ is held. The new thread needs that lock to set `done`, so
    // reapFinished() never meets a finished connection whose thread member is not yet assigned.
    raw->thread = std::thread(&LocalHttpServer::serve, this, raw);
  }
}

void LocalHttpServer::serve(Connection* connection) {
  const int fd = connection->fd;
  RequestReader reader(fd, wakeRead_);
  for (int served = 0;; ++served) {
    int idleMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idleMs = static_cast<int>(keepAliveIdle_.count());
    }
    HttpRequestRecord record;
    // The first request may take as long as it likes to begin; later ones must start within the
    // idle time or the connection is closed.
    if (!reader.read(&record, served == 0 ? -1 : idleMs)) break;
    Handler handler;
    bool keepAlive = false;  // as set when the request came
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepRequests_) {
        // Recorded before the handler runs, so waitForRequests() can return while the answer is
        // still being prepared.
        requests_.push_back(record);
      } else {
        ++unkept_;
      }
      // Copied so that the call happens outside the lock; a handler may then use requests() or
      // setHandler() without deadlock.
      handler = handler_;
      keepAlive = keepAlive_;
    }
    changed_.notify_all();

    CannedResponse response;
    // Without a handler the default CannedResponse is sent.
    if (handler) {
      try {
        response = handler(record);
      } catch (const std::exception& error) {
        response = CannedResponse{};
        response.status = 500;
        response.body = std::string("handler threw: ") + error.what();
      }
    }

    if (response.hang) {
      // Until the server stops or the client goes away.
      waitFor(fd, POLLRDHUP, wakeRead_, -1);
      break;
    }
    if (response.closeWithoutResponse) break;
    // Another request may follow on this connection when both sides keep it.
    keepAlive = keepAlive && !response.endless && record.version == "HTTP/1.1" &&
                lower(record.header("Connection")) != "close" && !hasHeaderIn(response.headers, "Connection");
    if (keepAlive) response.headers.emplace_back("Connection", "keep-alive");
    // Only a stop ends the delay early. The client's leaving goes unnoticed until the send.
    const bool stopped = response.delayMs > 0 && waitFor(-1, 0, wakeRead_, response.delayMs) == Wait::kStopped;
    const bool head = record.method == "HEAD";
    // The order matters: nothing is sent after a stop, and filler follows only a complete head and
    // body. HEAD gets no filler.
    const bool sent = !stopped && sendAll(fd, wakeRead_, serializeResponse(response, head)) &&
                      (head || sendFiller(fd, wakeRead_, response.endless ? -1 : response.fillerBytes));
    if (sent && keepAlive) continue;
    if (sent) {
      // Half-close and let the client read everything before the socket
      // goes, so unread request bytes cannot turn the close into a reset.
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
      while (std::chrono::steady_clock::now() < deadline) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The peer's close, a stop or the deadline ends the draining, so a client that keeps
        // sending cannot hold this thread longer than kDrainMs.
        if (waitFor(fd, POLLIN, wakeRead_, left) != Wait::kReady) break;
        const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
    }
    break;
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The socket is already closed here, so an open count of 0 means that every accepted
    // connection's descriptor is gone.
    --open_;
    connection->done = true;
  }
  changed_.notify_all();
}

}  // namespace peerkit
