/*
 * Turns command lines from stream sockets into calls on the Gate and sends one answer line back
 * for each. listen and serveOwner both hand a body to start, which runs it on a new thread kept in
 * threads_; connection bodies run serve, which cuts the bytes into lines for executeCommand. The
 * loops poll stopEvent_ beside their own descriptor and never read it, so the single write in
 * stop() stays visible and ends them all.
 */
#include "tests/support/faultfs/ControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ErrnoText.h"

namespace faultfs {

namespace {

// Longer than any command with a path of PATH_MAX bytes, all encoded.
constexpr size_t kMaxLine = 64 * 1024;

// send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer an error
// return; without it SIGPIPE could end the whole daemon.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

Rule ruleOf(const Command& command, Action action) {
  Rule rule;
  rule.op = command.op;
  rule.scope = command.scope;
  rule.action = action;
  rule.error = command.error;
  rule.entries = command.count;
  return rule;
}

}  // namespace

// A line that does not parse is answered with the parser's problem and leaves the gate untouched.
std::string executeCommand(Gate& gate, std::string_view line) {
  std::string problem;
  const std::optional<Command> parsed = parseCommand(line, &problem);
  if (!parsed) return "error " + problem;
  const Command& command = *parsed;
  switch (command.verb) {
    case Verb::kFail:
      gate.setRule(ruleOf(command, Action::kFail));
      return "ok";
    case Verb::kFailAfter:
      gate.setRule(ruleOf(command, Action::kFailAfter));
      return "ok";
    case Verb::kHang:
      gate.setRule(ruleOf(command, Action::kHang));
      return "ok";
    case Verb::kPass:
      gate.setRule(ruleOf(command, Action::kPass));
      return "ok";
    case Verb::kCount:
      return "ok " + std::to_string(gate.calls(command.op, command.scope));
    case Verb::kHung:
      return "ok " + std::to_string(gate.hung(command.op, command.scope));
    case Verb::kWaitHung: {
      std::uint64_t seen = 0;
      const bool reached =
          gate.waitHung(command.op, command.scope, command.count, std::chrono::milliseconds(command.timeoutMs), &seen);
      // Both outcomes carry the number seen: if waitHung gives up with seen at 1, the answer is
      // "timeout 1".
      return (reached ? "ok " : "timeout ") + std::to_string(seen);
    }
    case Verb::kRelease:
      gate.release();
      return "ok";
    case Verb::kClear:
      gate.clear();
      return "ok";
    case Verb::kPing:
      return "ok";
  }
  return "error unknown command";
}

ControlServer::ControlServer(Gate& gate) : gate_(gate), stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::listen(const std::string& path, std::string* problem) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) {
    *problem = "control socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  mf::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    *problem = "cannot listen on " + path + ": " + errnoText(errno);
    return false;
  }
  // Set only once the socket listens: after a failed bind, stop() must not unlink a file that
  // belongs to someone else.
  socketPath_ = path;
  listenFd_ = std::move(fd);
  // The thread uses the bare number, which stays valid because stop() joins it before closing
  // listenFd_.
  const int listening = listenFd_.get();
  start([this, listening] { acceptLoop(listening); });
  return true;
}

void ControlServer::serveOwner(mf::UniqueFd stream, std::function<void()> gone) {
  // std::function needs a callable that can be copied, so the descriptor is shared; it lives as
  // long as the thread's body.
  auto owned = std::make_shared<mf::UniqueFd>(std::move(stream));
  start([this, owned, gone = std::move(gone)] {
    // gone runs on a thread that stop() joins, so it must not call stop() itself.
    if (serve(owned->get()) && gone) gone();
  });
}

void ControlServer::start(std::function<void()> body) {
  mf::MutexLock lock(mutex_);
  try {
    // When no thread can be made, the body is dropped together with the stream it owns, and the
    // daemon goes on.
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "kelvra_faultfs: cannot serve a control connection: %s\n", error.what());
  }
}

void ControlServer::acceptLoop(int listenFd) {
  for (;;) {
    pollfd waits[2] = {{listenFd, POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accept4, so a connection still queued at the stop is not taken.
    if (waits[1].revents != 0) return;
    mf::UniqueFd peer(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      continue;  // another user's process steers nothing here
    }
    auto owned = std::make_shared<mf::UniqueFd>(std::move(peer));
    start([this, owned] { serve(owned->get()); });
  }
}

// A failed send or an overlong line also gives true, so an owner's gone runs after those as well.
bool ControlServer::serve(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waits[1].revents != 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    pending.append(buffer, static_cast<size_t>(got));
    size_t newline;
    // One recv may bring several commands or part of one: "a\nb" runs "a" and keeps "b" until its
    // newline comes.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!writeAll(fd, executeCommand(gate_, line) + "\n")) return true;
    }
    // Only an unfinished line is left here: 65536 bytes may wait for their newline, one more ends
    // the connection.
    if (pending.size() > kMaxLine) {
      writeAll(fd, "error line too long\n");
      return true;
    }
  }
}

// May be called again, as the destructor does: a second call finds no threads and no path.
void ControlServer::stop() {
  if (stopEvent_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopEvent_.get(), &one, sizeof one);
  }
  // The accepting thread may start one more connection before it sees the
  // stop: join until no thread is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      mf::MutexLock lock(mutex_);
      // Taken out under the lock but joined outside it, since the accepting thread needs mutex_ in
      // start and would otherwise never finish.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  if (!socketPath_.empty()) {
    ::unlink(socketPath_.c_str());
    socketPath_.clear();
  }
  listenFd_.reset();
}

}  // namespace faultfs
