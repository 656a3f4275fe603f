/*
 * Drives the HTTP server under test from outside and from within its event loop. A ServerRunner
 * owns the loop and the thread that runs it; test code reaches that thread through posted tasks,
 * LoopHold occupies it, and RequestRecorder hands requests back from it under a mutex. TestClient
 * speaks plain sockets with a deadline on reading, while the two functions ending in AsUser fork a
 * child that changes its user and reports through a pipe. A callback has to be in place before a
 * request arrives, and a recorder must outlive the server that calls it.
 */
#include "tests/http/HttpTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace httptest {

namespace {

// Truncates toward zero: with 0.9 ms left it gives 0, and past the deadline it is 0 or negative,
// so callers treat anything not above 0 as time over.
long long millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

// 127.0.0.1:port, for a child that may only make async-signal-safe calls.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::string wireBytes(const AsioHttpReply& reply) {
  std::string bytes;
  for (const asio::const_buffer& buffer : reply.to_buffers()) {
    bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  return bytes;
}

// A colon in the address selects IPv6. Text that does not parse throws, whereas a socket that
// cannot be created or connected leaves fd_ at -1 for connected() to report.
TestClient::TestClient(unsigned short port, const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) throw std::invalid_argument(address);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) throw std::invalid_argument(address);
    length = sizeof(sockaddr_in);
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) close();
}

TestClient::~TestClient() { close(); }

bool TestClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A write to a closed peer would raise SIGPIPE and by default end the test process; the flag
    // turns it into an error, reported as false. A call may also take just part of the bytes,
    // hence the offset.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends the sending direction alone, so the server sees end of input while its reply can still be
// read.
void TestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TestClient::readUntilClosed(int timeoutMs, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  if (closed != nullptr) *closed = false;
  for (;;) {
    // Measured anew in each round, so a server that keeps trickling bytes cannot stretch the total
    // wait.
    const long long left = millisecondsLeft(deadline);
    if (left <= 0) return bytes;
    pollfd descriptor{fd_, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return bytes;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error such as a reset counts as closed just like an orderly end; a timeout returns what
    // has arrived with *closed still false.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

ServerRunner::ServerRunner(const AsioHttpServerOptions& options, AsioHttpRequestHandler::RequestCallback callback)
    : server_(std::make_unique<AsioHttpServer>(&io_, "127.0.0.1", 0, options)) {
  if (callback) server_->setRequestCallback(callback);
  // A thread cannot be joined with a time limit, so the future of this task, ready once run()
  // returns, is what stopAndJoin() waits on.
  std::packaged_task<void()> loop([this]() { io_.run(); });
  loopDone_ = loop.get_future();
  thread_ = std::thread(std::move(loop));
}

ServerRunner::~ServerRunner() {
  if (!joined_ && !stopAndJoin()) {
    // Leaves no thread behind even when a test left work on the loop.
    io_.stop();
    thread_.join();
  }
}

bool ServerRunner::waitForConnections(std::size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The count must match exactly and is read by a task on the loop, so the loop has to be free
    // to run it; the deadline is looked at between such reads.
    if (connectionCount() == count) return true;
    if (millisecondsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ServerRunner::stopAndJoin(int timeoutMs) {
  if (joined_) return true;
  server_->stop();
  // On a timeout joined_ stays false and the thread keeps running, so a later call or the
  // destructor can try again.
  if (loopDone_.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) return false;
  thread_.join();
  joined_ = true;
  return true;
}

LoopHold::LoopHold(asio::io_context& loop) {
  std::promise<void> holding;
  std::future<void> held = holding.get_future();
  std::shared_future<void> released = released_.get_future().share();
  // The task carries two signals: holding tells the constructor that the loop is inside the task,
  // and released lets the task end. The constructor must not run on the loop's own thread, which
  // would then wait for itself.
  asio::post(loop, [holding = std::move(holding), released]() mutable {
    holding.set_value();
    released.wait();
  });
  held.wait();
}

void LoopHold::release() {
  // A promise accepts one value and throws on a second, and the destructor calls release() again
  // after an explicit one.
  if (done_) return;
  done_ = true;
  released_.set_value();
}

AsioHttpRequestHandler::RequestCallback RequestRecorder::callback(
    std::function<void(const AsioHttpRequest&, AsioHttpReply*)> respond) {
  return [this, respond](const AsioHttpRequest& request, AsioHttpReply* reply) {
    // Runs before the request is recorded, so once waitForCount() has seen a request its reply has
    // been filled, and outside the mutex, so it may call requests().
    if (respond) respond(request, reply);
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
  };
}

bool RequestRecorder::waitForCount(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return requests_.size() >= count; });
}

std::vector<AsioHttpRequest> RequestRecorder::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string exchangeAsUser(uid_t uid, unsigned short port, const std::string& request, bool* ok) {
  *ok = false;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string();
  const sockaddr_in server = loopback(port);

  const pid_t child = fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::string();
  }
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::close(pipeFds[0]);
    // The order matters: once setuid() gives up root, the groups could no longer be changed. The
    // exit codes 2 to 5 tell which step failed.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) _exit(3);
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(4);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (::write(pipeFds[1], buffer, static_cast<std::size_t>(n)) != n) _exit(5);
    }
    _exit(0);
  }
  ::close(pipeFds[1]);
  // The parent has closed its own write end above; otherwise the read below would not see end of
  // file when the child exits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  std::string bytes;
  bool ended = false;
  while (!ended && millisecondsLeft(deadline) > 0) {
    pollfd descriptor{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(millisecondsLeft(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(pipeFds[0]);
  // A child that did not finish may be blocked on the socket, and waitpid() would then wait as
  // long as it does.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  *ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return bytes;
}

}  // namespace httptest

namespace httptest {

int connectManyAsUser(uid_t uid, unsigned short port, int count, const std::string& prefix) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const sockaddr_in server = loopback(port);

  const pid_t child = fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return -1;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    int matched = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) _exit(3);
      // The reply's first bytes are kept; the rest is read and dropped.
      char buffer[4096];
      char rest[4096];
      std::size_t got = 0;
      for (;;) {
        // A reply of 5000 bytes puts 4096 into buffer and 904 into rest while got stays at 4096,
        // so a prefix longer than 4096 cannot match.
        const bool room = got < sizeof buffer;
        const ssize_t n = ::recv(fd, room ? buffer + got : rest, room ? sizeof buffer - got : sizeof rest, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (room) got += static_cast<std::size_t>(n);
      }
      if (got >= prefix.size() && std::memcmp(buffer, prefix.data(), prefix.size()) == 0) ++matched;
      ::close(fd);
    }
    if (::write(pipeFds[1], &matched, sizeof matched) != static_cast<ssize_t>(sizeof matched)) _exit(5);
    _exit(0);
  }
  ::close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  int matched = -1;
  for (;;) {
    const long long left = millisecondsLeft(deadline);
    if (left <= 0) break;
    pollfd descriptor{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    int value = 0;
    const ssize_t n = ::read(pipeFds[0], &value, sizeof value);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof value)) matched = value;
    break;
  }
  ::close(pipeFds[0]);
  if (matched < 0) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return matched;
}

}  // namespace httptest
