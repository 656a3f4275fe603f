#include "base/PeerSockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/UniqueFd.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using testsupport::closedByPeer;
using testsupport::connectOutcome;
using testsupport::connectTo;
using testsupport::listenOn;
using testsupport::portOf;

// Both ends of one loopback connection.
struct Connection {
  mf::UniqueFd listener = listenOn(0);
  mf::UniqueFd client = connectTo(portOf(listener.get()));
  mf::UniqueFd server{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
};

bool exchanges(int from, int to) {
  if (::send(from, "x", 1, MSG_NOSIGNAL) != 1) return false;
  char byte = 0;
  return ::recv(to, &byte, 1, 0) == 1 && byte == 'x';
}

// Listed sockets are shut down, so their peers see them gone at once,
// although they stay open; a socket taken off the list before is left
// alone, and one listed afterwards is shut down as it comes.
TEST(PeerSockets, ShutDownAllEndsWhatIsListedThenAndLater) {
  PeerSockets list;
  mf::UniqueFd listener = listenOn(0);
  ASSERT_TRUE(listener.valid());
  const int port = portOf(listener.get());
  Connection listed;
  Connection removed;
  ASSERT_TRUE(listed.server.valid() && removed.server.valid());
  list.add(listener.get());
  list.add(listed.server.get());
  list.add(removed.server.get());
  list.remove(removed.server.get());
  EXPECT_EQ(list.size(), 2U);

  list.shutDownAll();
  EXPECT_EQ(connectOutcome(port, 5000), ECONNREFUSED);
  int error = -1;
  EXPECT_TRUE(listenOn(port, &error).valid()) << "another listener on the port: errno " << error;
  EXPECT_TRUE(closedByPeer(listed.client.get(), 5000));
  EXPECT_TRUE(exchanges(removed.client.get(), removed.server.get()));
  EXPECT_TRUE(exchanges(removed.server.get(), removed.client.get()));
  // Shut down, not closed: the number is still its owner's.
  EXPECT_EQ(::fcntl(listed.server.get(), F_GETFD), FD_CLOEXEC);

  Connection later;
  ASSERT_TRUE(later.server.valid());
  list.add(later.server.get());
  EXPECT_TRUE(closedByPeer(later.client.get(), 5000));
}

}  // namespace
