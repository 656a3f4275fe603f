/*
 * Checks that the user behind a loopback connection is found, and that no owner is given when
 * there is none to name. The live tests pair a Listener with a client and look up the owner
 * through the accepted socket, the netlink query and the /proc/net tables. The others feed
 * hand-built datagrams and table text to the parsers, which makes rare states and cut-off input
 * repeatable. Direct lookups take the peer's local end first, so the accepted socket's remote
 * endpoint goes in that place. Where a uid starts at 12345, a lookup that reports success without
 * writing it shows up.
 */
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "http/PeerCredentials.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/Wait.h"

namespace {

using asio::ip::tcp;
using httptest::kDeadlineMs;
using httptest::TestClient;

constexpr uid_t kOtherUid = 65534;

bool isLittleEndian() {
  const std::uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// A listener on `address` and the server side of connections to it.
class Listener {
 public:
  explicit Listener(const std::string& address, bool v6Only = true) : acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    // Has to come between open() and bind(), for the option cannot change on a bound socket. With
    // v6Only false, a listener on :: takes IPv4 clients as well.
    if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(v6Only));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The next connection, or none after the deadline.
  std::unique_ptr<tcp::socket> accept() {
    pollfd descriptor{acceptor_.native_handle(), POLLIN, 0};
    // Bounds the wait, as accept() itself would block for good if the client failed to connect.
    // The returned socket uses io_, so it must be destroyed before the Listener; the tests declare
    // it later, which gives that order.
    if (::poll(&descriptor, 1, kDeadlineMs) != 1) return nullptr;
    auto socket = std::make_unique<tcp::socket>(io_);
    acceptor_.accept(*socket);
    return socket;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

bool ipv6LoopbackAvailable() {
  try {
    // Binding is the probe: without an IPv6 loopback address the constructor throws.
    Listener probe("::1");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Asks three ways for the owner of the peer's socket. The uid is reset before each lookup so an
// earlier answer cannot pass for a new one. An ASSERT that fails here leaves this helper but not
// the test that called it.
void expectOwner(const tcp::socket& server, uid_t expected) {
  uid_t uid = 12345;
  ASSERT_TRUE(peerUid(server, &uid));
  EXPECT_EQ(expected, uid);
  // The peer's socket seen from its side: our remote end is its local end.
  const tcp::endpoint peerLocal = server.remote_endpoint();
  const tcp::endpoint peerRemote = server.local_endpoint();
  uid = 12345;
  EXPECT_TRUE(peer_credentials::ownerByNetlink(peerLocal, peerRemote, &uid));
  EXPECT_EQ(expected, uid);
  uid = 12345;
  EXPECT_TRUE(peer_credentials::ownerByProcNet(peerLocal, peerRemote, &uid));
  EXPECT_EQ(expected, uid);
  // Our own socket of the connection is found too, with the ends swapped.
  uid = 12345;
  EXPECT_TRUE(peer_credentials::ownerByNetlink(peerRemote, peerLocal, &uid));
  // The server end belongs to this process whoever the client is, so the comparison is with our
  // own uid and not with expected.
  EXPECT_EQ(::geteuid(), uid);
}

TEST(PeerCredentials, OwnConnectionBelongsToUs) {
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (ipv6LoopbackAvailable()) addresses.push_back("::1");
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Listener listener(address);
    TestClient client(listener.port(), address);
    ASSERT_TRUE(client.connected());
    const auto server = listener.accept();
    ASSERT_TRUE(server);
    expectOwner(*server, ::geteuid());
  }
}

TEST(PeerCredentials, Ipv4ClientOfADualStackListener) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 on this machine";
  Listener listener("::", false);
  TestClient client(listener.port(), "127.0.0.1");
  ASSERT_TRUE(client.connected());
  const auto server = listener.accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->remote_endpoint().address().to_v6().is_v4_mapped());
  uid_t uid = 12345;
  ASSERT_TRUE(peerUid(*server, &uid));
  EXPECT_EQ(::geteuid(), uid);
}

// A closed peer leaves a TIME_WAIT entry that the kernel reports as owned
// by user 0; it must not pass for a root-owned peer.
TEST(PeerCredentials, ClosedPeerHasNoOwner) {
  Listener listener("127.0.0.1");
  TestClient client(listener.port());
  ASSERT_TRUE(client.connected());
  const auto server = listener.accept();
  ASSERT_TRUE(server);
  const tcp::endpoint peerLocal = server->remote_endpoint();
  const tcp::endpoint peerRemote = server->local_endpoint();
  client.close();
  uid_t uid = 12345;
  // The close takes effect in the kernel in its own time, so the lookup is repeated until it
  // fails. The accepted socket stays open, so the client's end has sent its FIN but gets none
  // back.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !peerUid(*server, &uid); }, kDeadlineMs, 5));
  EXPECT_FALSE(peer_credentials::ownerByNetlink(peerLocal, peerRemote, &uid));
  EXPECT_FALSE(peer_credentials::ownerByProcNet(peerLocal, peerRemote, &uid));
  // The kernel's answer is final: nothing to read the tables for.
  EXPECT_EQ(PeerOwner::notFound, lookupPeerOwner(*server).status);
}

// The kernel's answers to one lookup: a live socket with its owner, an entry
// without one, and none at all (which a kernel without inet sock_diag gives
// too; lookupPeerOwner tells the two apart by a socket that is there).
TEST(PeerCredentials, NetlinkAnswers) {
  using peer_credentials::NetlinkAnswer;
  using peer_credentials::queryNetlink;
  Listener listener("127.0.0.1");
  TestClient client(listener.port());
  ASSERT_TRUE(client.connected());
  const auto server = listener.accept();
  ASSERT_TRUE(server);
  const tcp::endpoint peerLocal = server->remote_endpoint();
  const tcp::endpoint peerRemote = server->local_endpoint();
  uid_t uid = 12345;
  EXPECT_EQ(NetlinkAnswer::owned, queryNetlink(peerLocal, peerRemote, &uid));
  EXPECT_EQ(::geteuid(), uid);
  const PeerOwner live = lookupPeerOwner(*server);
  EXPECT_EQ(PeerOwner::found, live.status);
  EXPECT_EQ(::geteuid(), live.uid);
  // The listener is found by its local end, and is nobody's peer.
  const tcp::endpoint unspecified(asio::ip::address_v4::any(), 0);
  EXPECT_EQ(NetlinkAnswer::unowned, queryNetlink(peerRemote, unspecified, &uid));
  // The peer's port as seen from a port nothing listens on or talks from.
  Listener spare("127.0.0.1");
  // The spare listener keeps its port taken during the query, and the client never connected to
  // it, so no socket has this pair of ends.
  const tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), spare.port());
  EXPECT_EQ(NetlinkAnswer::noSuchSocket, queryNetlink(peerLocal, nowhere, &uid));
  // Endpoints of two families name no socket.
  EXPECT_EQ(NetlinkAnswer::unowned,
            queryNetlink(peerLocal, tcp::endpoint(asio::ip::make_address("::1"), peerRemote.port()), &uid));
  client.close();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return queryNetlink(peerLocal, peerRemote, &uid) == NetlinkAnswer::unowned; }, kDeadlineMs, 5))
      << "a closed peer leaves a TIME_WAIT entry";
}

// One reading of both tables answers for every form of a peer.
TEST(PeerCredentials, SocketTablesAnswerForEitherFormOfAPeer) {
  if (!isLittleEndian()) GTEST_SKIP() << "the table text below is that of a little-endian kernel";
  SocketTables tables;
  // Ports are in hexadecimal: 9C40 is 40000, 9C41 is 40001 and 10E1 is 4321. The first table holds
  // a peer in its IPv4 form and the second one in the v4-mapped form, with FFFF0000 as the third
  // word of the address.
  tables.addTable(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 0100007F:10E1 01 00000000:00000000 00:00000000 00000000  1001        0 4243 1 0 20 4 30 10 "
      "-1\n");
  tables.addTable(
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:10E1 01 00000000:00000000 "
      "00:00000000 00000000  1003        0 5001 1 0 20 4 30 10 -1\n");
  EXPECT_EQ(2U, tables.size());
  const auto v4 = [](unsigned short port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  const auto mapped = [](unsigned short port) {
    return tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), port);
  };
  uid_t uid = 0;
  // An IPv4 peer's socket, asked for in the v4-mapped form first.
  EXPECT_TRUE(tables.owner({{mapped(40000), mapped(4321)}, {v4(40000), v4(4321)}}, &uid));
  EXPECT_EQ(1001U, uid);
  // A dual-stack peer's socket, asked for in the IPv4 form first.
  EXPECT_TRUE(tables.owner({{v4(40001), v4(4321)}, {mapped(40001), mapped(4321)}}, &uid));
  EXPECT_EQ(1003U, uid);
  EXPECT_FALSE(tables.owner({{v4(40002), v4(4321)}, {mapped(40002), mapped(4321)}}, &uid));
  EXPECT_FALSE(tables.owner(std::vector<PeerTuple>{}, &uid));
}

TEST(PeerCredentials, UnconnectedSocketHasNoOwner) {
  asio::io_context io;
  tcp::socket socket(io);
  uid_t uid = 12345;
  // Not even opened yet, so there is no descriptor to ask about; after open() there is one, but it
  // has no remote end.
  EXPECT_FALSE(peerUid(socket, &uid));
  socket.open(tcp::v4());
  EXPECT_FALSE(peerUid(socket, &uid));
}

TEST(PeerCredentials, PeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Listener listener("127.0.0.1");
  // The child's lifetime hangs on this pipe: it blocks reading hold[0] and keeps its connection
  // open until the parent closes hold[1]. The child closes its own copy of hold[1] first, or that
  // copy would keep its read from ending.
  int hold[2];
  ASSERT_EQ(0, pipe2(hold, O_CLOEXEC));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(listener.port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    // Groups go first, since after setuid() the process no longer has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) _exit(3);
    char byte;
    while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ::close(hold[0]);
  const auto accepted = listener.accept();
  // Must run before hold[1] is closed, while the child still holds its socket; afterwards the peer
  // would have no owner.
  if (accepted) expectOwner(*accepted, kOtherUid);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Comes after waitpid(), so a failure neither leaves a child behind nor loses its status, where
  // exit code 3 stands for a failed socket or connect.
  ASSERT_TRUE(accepted) << "the child did not connect, wait status " << status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The datagrams a lookup may receive, read without a kernel: the answer to
// this request wherever it lies in the datagram and at any alignment,
// answers to earlier requests passed over, and what is cut short read as
// no answer at all.
TEST(PeerCredentials, NetlinkDatagrams) {
  using peer_credentials::NetlinkAnswer;
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 40312);
  const tcp::endpoint remote(asio::ip::make_address("127.0.0.1"), 4242);
  constexpr std::uint32_t kSequence = 77;
  // Builds one netlink message. nlmsg_len gives the true length while the buffer is padded to a
  // multiple of four: a 2-byte payload makes 18 in the header and 20 bytes in the vector.
  const auto message = [](std::uint16_t type, std::uint32_t sequence, const void* payload, std::size_t length) {
    std::vector<char> bytes(NLMSG_ALIGN(NLMSG_LENGTH(length)), 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(length));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::memcpy(bytes.data(), &header, sizeof header);
    // The message without a payload passes a null pointer, which memcpy() must not be given even
    // for zero bytes.
    if (length > 0) std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, length);
    return bytes;
  };
  const auto socketAnswer = [&](std::uint32_t sequence, std::uint8_t family, std::uint8_t state, std::uint8_t timer,
                                std::uint16_t sourcePort, std::uint32_t uid) {
    // Starting from zero leaves the last twelve of the sixteen address bytes at 0, as an IPv4
    // address fills the first four. Ports are stored in network order.
    inet_diag_msg answer{};
    answer.idiag_family = family;
    answer.idiag_state = state;
    answer.idiag_timer = timer;
    answer.id.idiag_sport = htons(sourcePort);
    answer.id.idiag_dport = htons(remote.port());
    const auto source = local.address().to_v4().to_bytes();
    const auto destination = remote.address().to_v4().to_bytes();
    std::memcpy(answer.id.idiag_src, source.data(), source.size());
    std::memcpy(answer.id.idiag_dst, destination.data(), destination.size());
    answer.idiag_uid = uid;
    return message(SOCK_DIAG_BY_FAMILY, sequence, &answer, sizeof answer);
  };
  const auto error = [&](int code) {
    nlmsgerr body{};
    body.error = code;
    return message(NLMSG_ERROR, kSequence, &body, sizeof body);
  };
  const auto join = [](std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Leaves the length in the header as it was, so the message claims more than the datagram holds.
  const auto cut = [](std::vector<char> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  const std::vector<char> owned = socketAnswer(kSequence, AF_INET, TCP_ESTABLISHED, 0, local.port(), 1001);
  // An empty optional means the datagram held no complete answer to this request; unavailable
  // means a message for it came but cannot settle the question. So error -ENOENT gives
  // noSuchSocket, error -EPERM gives unavailable, and a late answer with sequence 76 gives
  // nothing.
  const struct {
    const char* name;
    std::vector<char> datagram;
    std::optional<NetlinkAnswer> answer;
  } cases[] = {
      {"a live socket", owned, NetlinkAnswer::owned},
      {"after a late answer to an earlier request",
       join(socketAnswer(kSequence - 1, AF_INET, TCP_ESTABLISHED, 0, local.port(), 0), owned), NetlinkAnswer::owned},
      {"only a late answer", socketAnswer(kSequence - 1, AF_INET, TCP_ESTABLISHED, 0, local.port(), 0), std::nullopt},
      {"a TIME_WAIT entry showing FIN_WAIT2", socketAnswer(kSequence, AF_INET, TCP_FIN_WAIT2, 3, local.port(), 0),
       NetlinkAnswer::unowned},
      {"a listener", socketAnswer(kSequence, AF_INET, TCP_LISTEN, 0, local.port(), 1001), NetlinkAnswer::unowned},
      {"the other family", socketAnswer(kSequence, AF_INET6, TCP_ESTABLISHED, 0, local.port(), 1001),
       NetlinkAnswer::unowned},
      {"another socket", socketAnswer(kSequence, AF_INET, TCP_ESTABLISHED, 0, local.port() + 1, 1001),
       NetlinkAnswer::unowned},
      {"an answer cut short", cut(owned, owned.size() - 4), std::nullopt},
      {"a length beyond the datagram", cut(owned, NLMSG_HDRLEN + 8), std::nullopt},
      {"a socket answer too short for its body", message(SOCK_DIAG_BY_FAMILY, kSequence, "abcd", 4),
       NetlinkAnswer::unavailable},
      {"less than a header", cut(owned, NLMSG_HDRLEN - 1), std::nullopt},
      {"no such socket", error(-ENOENT), NetlinkAnswer::noSuchSocket},
      {"another error", error(-EPERM), NetlinkAnswer::unavailable},
      {"an error too short for its code", message(NLMSG_ERROR, kSequence, "ab", 2), NetlinkAnswer::unavailable},
      {"done", message(NLMSG_DONE, kSequence, nullptr, 0), NetlinkAnswer::noSuchSocket},
      {"a message of another type", message(NLMSG_NOOP, kSequence, nullptr, 0), NetlinkAnswer::unavailable},
  };
  for (const auto& c : cases) {
    for (const std::size_t shift : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(shift) + " bytes off alignment");
      // Shifts of 1 and 3 put the header at an odd address, so a parser that read it through a
      // cast pointer instead of copying it would make a misaligned access.
      std::vector<char> buffer(shift + c.datagram.size());
      std::memcpy(buffer.data() + shift, c.datagram.data(), c.datagram.size());
      uid_t uid = 12345;
      EXPECT_EQ(c.answer, peer_credentials::readNetlinkAnswer(buffer.data() + shift, c.datagram.size(), kSequence,
                                                              local, remote, &uid));
      EXPECT_EQ(c.answer == NetlinkAnswer::owned ? 1001u : 12345u, uid)
          << "the owner is given with an owned answer only";
    }
  }
}

TEST(PeerCredentials, ProcNetTableRows) {
  if (!isLittleEndian()) GTEST_SKIP() << "the table text below is that of a little-endian kernel";
  // What decides is the state after the two ends (01 established, 05 FIN_WAIT2, 06 TIME_WAIT, 0A
  // listening) and the timer number in front of tm->when. Rows 5 and 6 share state 05: timer 03
  // marks a TIME_WAIT entry with no owner, timer 02 a socket that still has one, 1004. Row 1 comes
  // before row 3 with the same ends, so a search that stopped there would miss 1001.
  const std::string tcp4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:10E1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1050 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:9C40 0100007F:10E1 06 00000000:00000000 03:00000F5A 00000000     0        0 0 3 0\n"
      "   2: 0100007F:9C40 0100007F:10E2 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 4 30 10 "
      "-1\n"
      "   3: 0100007F:9C40 0100007F:10E1 01 00000000:00000000 00:00000000 00000000  1001        0 4243 1 0 20 4 30 10 "
      "-1\n"
      "   4: 0100007F:9C41 0100007F:10E1 01 00000000:00000000 00:00000000 00000000  root        0 4244\n"
      "   5: 0100007F:9C43 0100007F:10E1 05 00000000:00000000 03:0000175C 00000000     0        0 0 3 0\n"
      "   6: 0100007F:9C44 0100007F:10E1 05 00000000:00000000 02:0000175C 00000000  1004        0 0 2 0\n"
      "   7: garbage\n";
  // Addresses are four 32-bit words, each in host order, so ::1 ends in 01000000. Row 1 is in
  // state 08, CLOSE_WAIT, which still has an owner.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:10E1 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 5000 1 0 20 4 30 10 -1\n"
      "   1: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:10E1 08 00000000:00000000 "
      "00:00000000 00000000  1003        0 5001 1 0 20 4 30 10 -1\n";
  const auto v4 = [](unsigned short port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  const auto v6 = [](const char* address, unsigned short port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
  };
  const struct {
    const char* name;
    const std::string& table;
    tcp::endpoint local;
    tcp::endpoint remote;
    bool found;
    uid_t uid;
  } cases[] = {
      {"live row after a TIME_WAIT row of the same tuple", tcp4, v4(40000), v4(4321), true, 1001},
      {"other remote port", tcp4, v4(40000), v4(4322), true, 1000},
      {"no such local port", tcp4, v4(40002), v4(4321), false, 0},
      {"ends swapped", tcp4, v4(4321), v4(40000), false, 0},
      {"listener is never a peer", tcp4, v4(4321), tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0), false, 0},
      {"unreadable uid", tcp4, v4(40001), v4(4321), false, 0},
      {"TIME_WAIT entry showing FIN_WAIT2", tcp4, v4(40003), v4(4321), false, 0},
      {"orphaned socket in FIN_WAIT2", tcp4, v4(40004), v4(4321), true, 1004},
      {"IPv6 loopback", tcp6, v6("::1", 40000), v6("::1", 4321), true, 1002},
      {"v4-mapped", tcp6, v6("::ffff:127.0.0.1", 40000), v6("::ffff:127.0.0.1", 4321), true, 1003},
      {"IPv4 endpoints in the IPv6 table", tcp6, v4(40000), v4(4321), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uid_t uid = 12345;
    EXPECT_EQ(c.found, peer_credentials::ownerInProcNetTable(c.table, c.local, c.remote, &uid));
    // For a miss the 0 in the uid column is a filler and is not compared.
    if (c.found) {
      EXPECT_EQ(c.uid, uid);
    }
  }
}

}  // namespace
