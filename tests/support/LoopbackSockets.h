// Plain POSIX TCP sockets on 127.0.0.1 for tests that check from outside
// what a socket of the code under test does: whether a port still takes
// connections, whether another listener can have it, whether a connection
// was closed by the other end. They share nothing with the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/UniqueFd.h"

namespace testsupport {

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// What a connect to 127.0.0.1:port meets within timeoutMs: 0 when it is
// accepted, else its errno (ETIMEDOUT when nothing came back in time).
inline int connectOutcome(int port, int timeoutMs) {
  const mf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd descriptor{fd.get(), POLLOUT, 0};
  if (::poll(&descriptor, 1, timeoutMs) <= 0) return ETIMEDOUT;
  int outcome = 0;
  socklen_t length = sizeof outcome;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &outcome, &length);
  return outcome;
}

// A listener on 127.0.0.1:port (0: one the kernel picks), bound as servers
// bind, with SO_REUSEADDR: connections of an earlier listener still in
// TIME_WAIT do not hinder it, a socket still listening there does. Invalid
// on failure, with *error (if given) set to the errno.
inline mf::UniqueFd listenOn(int port, int* error = nullptr) {
  mf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  const sockaddr_in address = loopbackAddress(port);
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    if (error != nullptr) *error = errno;
    return mf::UniqueFd();
  }
  if (error != nullptr) *error = 0;
  return fd;
}

// The port a socket is bound to.
inline int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A blocking connection to 127.0.0.1:port; invalid when it is refused.
inline mf::UniqueFd connectTo(int port) {
  mf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopbackAddress(port);
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return mf::UniqueFd();
  }
  return fd;
}

// Whether the other end of a connection has gone (end of stream, or a
// reset) within timeoutMs; data that arrives first is read and dropped.
inline bool closedByPeer(int fd, int timeoutMs) {
  for (;;) {
    pollfd descriptor{fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

}  // namespace testsupport
