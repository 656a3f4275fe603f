#include "http/PeerCredentials.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/UniqueFd.h"

namespace {

using asio::ip::tcp;
using peer_credentials::NetlinkAnswer;

using mf::UniqueFd;

// The timer kind the kernel reports for TIME_WAIT entries, in netlink
// answers and in the "tr" column of the tables. Such an entry keeps the
// substate it was closed in (FIN_WAIT2 for instance), so only the timer
// tells it apart from a live socket.
constexpr unsigned kTimeWaitTimer = 3;

// The address as the kernel keeps it: network byte order in 32-bit words,
// one for IPv4 and four for IPv6. Returns the number of words.
std::size_t addressWords(const asio::ip::address& address, std::uint32_t words[4]) {
  words[0] = words[1] = words[2] = words[3] = 0;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
    return 1;
  }
  const auto bytes = address.to_v6().to_bytes();
  std::memcpy(words, bytes.data(), bytes.size());
  return 4;
}

void fillSockId(const tcp::endpoint& local, const tcp::endpoint& remote, inet_diag_sockid* id) {
  id->idiag_sport = htons(local.port());
  id->idiag_dport = htons(remote.port());
  std::uint32_t words[4];
  std::size_t count = addressWords(local.address(), words);
  std::memcpy(id->idiag_src, words, count * sizeof(std::uint32_t));
  count = addressWords(remote.address(), words);
  std::memcpy(id->idiag_dst, words, count * sizeof(std::uint32_t));
  id->idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

bool sameSockId(const inet_diag_sockid& a, const inet_diag_sockid& b, bool v4) {
  const std::size_t addressBytes = v4 ? 4 : 16;
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, addressBytes) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, addressBytes) == 0;
}

// The netlink socket of the calling thread, opened on its first lookup and
// dropped after a failure; the sequence number tells its answers apart from
// a late one to an earlier request.
struct NetlinkSocket {
  UniqueFd fd;
  std::uint32_t sequence = 0;
};

NetlinkSocket& threadNetlinkSocket() {
  static thread_local NetlinkSocket socket;
  return socket;
}

bool openNetlink(NetlinkSocket* netlink) {
  if (netlink->fd.valid()) return true;
  netlink->fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink->fd.valid()) return false;
  // The kernel answers at once; the limit only guards the event loop
  // against a kernel that never does.
  const timeval receiveTimeout{1, 0};
  ::setsockopt(netlink->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
  return true;
}

// Whether the kernel's inet sock_diag answers for the family of `tuple` (a
// peer's socket as lookupPeerOwner asks for it), once known for good.
std::atomic<bool> diagAnswersFor[2];

bool inetDiagAnswers(const PeerTuple& tuple) {
  const tcp::endpoint& peerEnd = tuple.first;
  const tcp::endpoint& ourEnd = tuple.second;
  std::atomic<bool>& known = diagAnswersFor[peerEnd.address().is_v4() ? 0 : 1];
  if (known.load(std::memory_order_relaxed)) return true;
  // Our end of the connection is there unless it was reset; our listener is
  // there while the server runs. Any socket in the answer will do.
  const tcp::endpoint anyRemote(ourEnd.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                         : asio::ip::address(asio::ip::address_v6::any()),
                                0);
  for (const tcp::endpoint& remote : {peerEnd, anyRemote}) {
    uid_t ignored = 0;
    const NetlinkAnswer answer = peer_credentials::queryNetlink(ourEnd, remote, &ignored);
    if (answer == NetlinkAnswer::owned || answer == NetlinkAnswer::unowned) {
      known.store(true, std::memory_order_relaxed);
      return true;
    }
    if (answer == NetlinkAnswer::unavailable) return false;
  }
  return false;
}

bool readWholeFile(const char* path, std::string* text) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(buffer.data(), static_cast<std::size_t>(count));
  }
}

bool parseHex(const char* begin, const char* end, std::uint32_t* value) {
  if (begin >= end || end - begin > 8) return false;
  std::uint32_t result = 0;
  for (const char* p = begin; p < end; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    result = result << 4 | static_cast<std::uint32_t>(digit);
  }
  *value = result;
  return true;
}

// "ADDRESS:PORT" of a table row: the address as 8-digit hex words, each the
// kernel's network-order word printed as a host number. The number of
// words.
std::size_t parseTableEndpoint(const char* begin, const char* end, std::uint32_t words[4], std::uint16_t* port) {
  const char* colon = static_cast<const char*>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
  if (colon == nullptr) return 0;
  const std::size_t digits = static_cast<std::size_t>(colon - begin);
  if (digits != 8 && digits != 32) return 0;
  const std::size_t count = digits / 8;
  for (std::size_t i = 0; i < count; ++i) {
    if (!parseHex(begin + i * 8, begin + i * 8 + 8, &words[i])) return 0;
  }
  std::uint32_t value = 0;
  if (!parseHex(colon + 1, end, &value) || value > 0xFFFF) return 0;
  *port = static_cast<std::uint16_t>(value);
  return count;
}

bool parseDecimalUid(const char* begin, const char* end, uid_t* uid) {
  if (begin >= end || end - begin > 10) return false;
  unsigned long long value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (value > static_cast<uid_t>(-1)) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

namespace peer_credentials {

bool isOwnedState(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

std::optional<NetlinkAnswer> readNetlinkAnswer(const void* datagram, std::size_t length, std::uint32_t sequence,
                                               const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  const bool v4 = local.address().is_v4();
  inet_diag_sockid asked{};
  fillSockId(local, remote, &asked);
  const char* const bytes = static_cast<const char*>(datagram);
  std::size_t offset = 0;
  // Each message is copied out before it is read: the datagram may lie at
  // any alignment, and a length is trusted only once it fits what is left.
  while (offset < length && length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) return std::nullopt;
    if (header.nlmsg_seq == sequence) {
      if (header.nlmsg_type == NLMSG_ERROR) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return NetlinkAnswer::unavailable;
        nlmsgerr error;
        std::memcpy(&error, bytes + offset + NLMSG_HDRLEN, sizeof error);
        return error.error == -ENOENT ? NetlinkAnswer::noSuchSocket : NetlinkAnswer::unavailable;
      }
      if (header.nlmsg_type == NLMSG_DONE) return NetlinkAnswer::noSuchSocket;
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return NetlinkAnswer::unavailable;
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return NetlinkAnswer::unavailable;
      inet_diag_msg answer;
      std::memcpy(&answer, bytes + offset + NLMSG_HDRLEN, sizeof answer);
      if (answer.idiag_family != (v4 ? AF_INET : AF_INET6) || !isOwnedState(answer.idiag_state) ||
          answer.idiag_timer == kTimeWaitTimer || !sameSockId(answer.id, asked, v4)) {
        return NetlinkAnswer::unowned;
      }
      *uid = answer.idiag_uid;
      return NetlinkAnswer::owned;
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return std::nullopt;
}

NetlinkAnswer queryNetlink(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  const bool v4 = local.address().is_v4();
  if (v4 != remote.address().is_v4()) return NetlinkAnswer::unowned;
  NetlinkSocket& netlink = threadNetlinkSocket();
  if (!openNetlink(&netlink)) return NetlinkAnswer::unavailable;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request;
  std::memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  if (++netlink.sequence == 0) ++netlink.sequence;
  request.header.nlmsg_seq = netlink.sequence;
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  fillSockId(local, remote, &request.body.id);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink.fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    netlink.fd.reset();
    return NetlinkAnswer::unavailable;
  }

  char buffer[8192];
  // One request gets one answer; a few rounds allow for stray datagrams and
  // a late answer to an earlier request.
  for (int round = 0; round < 8; ++round) {
    sockaddr_nl from{};
    iovec vector{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(netlink.fd.get(), &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only the kernel (port id 0) speaks for the socket table.
    if (from.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) continue;
    const std::optional<NetlinkAnswer> answer =
        readNetlinkAnswer(buffer, static_cast<std::size_t>(received), request.header.nlmsg_seq, local, remote, uid);
    if (answer) return *answer;
  }
  // No answer in time: a later request must not read this one's.
  netlink.fd.reset();
  return NetlinkAnswer::unavailable;
}

bool ownerByNetlink(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  return queryNetlink(local, remote, uid) == NetlinkAnswer::owned;
}

bool ownerInProcNetTable(const std::string& table, const tcp::endpoint& local, const tcp::endpoint& remote,
                         uid_t* uid) {
  SocketTables tables;
  tables.addTable(table);
  return tables.owner(local, remote, uid);
}

bool ownerByProcNet(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  std::string table;
  if (!readWholeFile(local.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6", &table)) return false;
  return ownerInProcNetTable(table, local, remote, uid);
}

}  // namespace peer_credentials

bool SocketTables::Key::operator==(const Key& other) const {
  return words == other.words && localPort == other.localPort && remotePort == other.remotePort &&
         std::memcmp(local, other.local, sizeof local) == 0 && std::memcmp(remote, other.remote, sizeof remote) == 0;
}

std::size_t SocketTables::KeyHash::operator()(const Key& key) const {
  std::uint64_t hash = 1469598103934665603ULL;
  const auto mix = [&hash](std::uint64_t value) {
    hash ^= value;
    hash *= 1099511628211ULL;
  };
  for (int i = 0; i < 4; ++i) {
    mix(key.local[i]);
    mix(key.remote[i]);
  }
  mix(static_cast<std::uint64_t>(key.localPort) << 16 | key.remotePort);
  mix(key.words);
  return static_cast<std::size_t>(hash);
}

bool SocketTables::keyOf(const tcp::endpoint& local, const tcp::endpoint& remote, Key* key) {
  const std::size_t words = addressWords(local.address(), key->local);
  if (addressWords(remote.address(), key->remote) != words) return false;
  key->words = static_cast<std::uint8_t>(words);
  key->localPort = local.port();
  key->remotePort = remote.port();
  return true;
}

void SocketTables::addTable(const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // The first line holds the column titles.
  const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (newline == nullptr) return;
  p = newline + 1;
  while (p < end) {
    newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = newline == nullptr ? end : newline;
    addRow(p, lineEnd);
    p = lineEnd + 1;
  }
}

bool SocketTables::addRow(const char* begin, const char* end) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
  constexpr int kFields = 8;
  const char* fieldBegin[kFields];
  const char* fieldEnd[kFields];
  const char* p = begin;
  for (int i = 0; i < kFields; ++i) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) return false;
    fieldBegin[i] = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    fieldEnd[i] = p;
  }
  Key key{};
  const std::size_t words = parseTableEndpoint(fieldBegin[1], fieldEnd[1], key.local, &key.localPort);
  if (words == 0 || parseTableEndpoint(fieldBegin[2], fieldEnd[2], key.remote, &key.remotePort) != words) {
    return false;
  }
  key.words = static_cast<std::uint8_t>(words);
  // A TIME_WAIT entry may share the 4-tuple with a newer connection.
  std::uint32_t state = 0;
  if (!parseHex(fieldBegin[3], fieldEnd[3], &state) || !peer_credentials::isOwnedState(state)) return false;
  const char* timerEnd =
      static_cast<const char*>(std::memchr(fieldBegin[5], ':', static_cast<std::size_t>(fieldEnd[5] - fieldBegin[5])));
  std::uint32_t timerKind = 0;
  if (timerEnd == nullptr || !parseHex(fieldBegin[5], timerEnd, &timerKind) || timerKind == kTimeWaitTimer) {
    return false;
  }
  uid_t uid = 0;
  if (!parseDecimalUid(fieldBegin[7], fieldEnd[7], &uid)) return false;
  owners_.emplace(key, uid);
  return true;
}

bool SocketTables::owner(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) const {
  Key key{};
  if (!keyOf(local, remote, &key)) return false;
  const auto found = owners_.find(key);
  if (found == owners_.end()) return false;
  *uid = found->second;
  return true;
}

bool SocketTables::owner(const std::vector<PeerTuple>& tuples, uid_t* uid) const {
  for (const auto& [local, remote] : tuples) {
    if (owner(local, remote, uid)) return true;
  }
  return false;
}

bool readSocketTables(SocketTables* tables) {
  bool any = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!readWholeFile(path, &text)) continue;
    tables->addTable(text);
    any = true;
  }
  return any;
}

std::vector<PeerTuple> peerTuples(const asio::ip::tcp::socket& socket) {
  std::vector<PeerTuple> tuples;
  std::error_code error;
  const tcp::endpoint ours = socket.local_endpoint(error);
  if (error) return tuples;
  const tcp::endpoint theirs = socket.remote_endpoint(error);
  if (error) return tuples;

  // The peer's socket is seen from its side.
  tuples.emplace_back(theirs, ours);
  const asio::ip::address ourAddress = ours.address();
  const asio::ip::address theirAddress = theirs.address();
  if (ourAddress.is_v6() && theirAddress.is_v6() && ourAddress.to_v6().is_v4_mapped() &&
      theirAddress.to_v6().is_v4_mapped()) {
    tuples.emplace_back(
        tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, theirAddress.to_v6()), theirs.port()),
        tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ourAddress.to_v6()), ours.port()));
  } else if (ourAddress.is_v4() && theirAddress.is_v4()) {
    tuples.emplace_back(
        tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, theirAddress.to_v4()), theirs.port()),
        tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ourAddress.to_v4()), ours.port()));
  }
  return tuples;
}

PeerOwner lookupPeerOwner(const asio::ip::tcp::socket& socket) {
  PeerOwner owner;
  const std::vector<PeerTuple> tuples = peerTuples(socket);
  // A socket without a peer address was reset or never connected.
  if (tuples.empty()) {
    owner.status = PeerOwner::notFound;
    return owner;
  }
  for (const auto& tuple : tuples) {
    switch (peer_credentials::queryNetlink(tuple.first, tuple.second, &owner.uid)) {
      case NetlinkAnswer::owned:
        owner.status = PeerOwner::found;
        return owner;
      case NetlinkAnswer::unowned:
        // A TIME_WAIT entry, or a socket of the other family: the other
        // form may still name the live socket.
        continue;
      case NetlinkAnswer::noSuchSocket:
        // Both forms are looked up in the same hash table: the other one
        // would not be found either.
        owner.status = inetDiagAnswers(tuple) ? PeerOwner::notFound : PeerOwner::unavailable;
        return owner;
      case NetlinkAnswer::unavailable:
        owner.status = PeerOwner::unavailable;
        return owner;
    }
  }
  owner.status = PeerOwner::notFound;
  return owner;
}

bool peerUid(const asio::ip::tcp::socket& socket, uid_t* uid) {
  const PeerOwner owner = lookupPeerOwner(socket);
  if (owner.status == PeerOwner::found) {
    *uid = owner.uid;
    return true;
  }
  if (owner.status == PeerOwner::notFound) return false;
  SocketTables tables;
  return readSocketTables(&tables) && tables.owner(peerTuples(socket), uid);
}
