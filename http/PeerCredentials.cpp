#include "http/PeerCredentials.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"

namespace {

using asio::ip::tcp;

using mf::UniqueFd;

// The timer kind the kernel reports for TIME_WAIT entries, in netlink
// answers and in the "tr" column of the tables. Such an entry keeps the
// substate it was closed in (FIN_WAIT2 for instance), so only the timer
// tells it apart from a live socket.
constexpr unsigned kTimeWaitTimer = 3;

// TCP states of a full socket with an owner. TIME_WAIT and request sockets
// carry no owner (the kernel reports 0), and a listener is never the peer.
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

// The address as the kernel keeps it: network byte order in 32-bit words.
std::vector<std::uint32_t> addressWords(const asio::ip::address& address) {
  std::vector<std::uint32_t> words;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    words.resize(1);
    std::memcpy(words.data(), bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    words.resize(4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  return words;
}

void fillSockId(const tcp::endpoint& local, const tcp::endpoint& remote, inet_diag_sockid* id) {
  id->idiag_sport = htons(local.port());
  id->idiag_dport = htons(remote.port());
  const std::vector<std::uint32_t> src = addressWords(local.address());
  const std::vector<std::uint32_t> dst = addressWords(remote.address());
  std::memcpy(id->idiag_src, src.data(), src.size() * sizeof(std::uint32_t));
  std::memcpy(id->idiag_dst, dst.data(), dst.size() * sizeof(std::uint32_t));
  id->idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

bool sameSockId(const inet_diag_sockid& a, const inet_diag_sockid& b, bool v4) {
  const std::size_t addressBytes = v4 ? 4 : 16;
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, addressBytes) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, addressBytes) == 0;
}

bool readWholeFile(const char* path, std::string* text) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(buffer, static_cast<std::size_t>(count));
  }
}

bool parseHex(const std::string& text, std::size_t begin, std::size_t length, std::uint32_t* value) {
  if (length == 0 || length > 8 || begin + length > text.size()) return false;
  std::uint32_t result = 0;
  for (std::size_t i = begin; i < begin + length; ++i) {
    const char c = text[i];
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
// kernel's network-order word printed as a host number.
bool sameTableEndpoint(const std::string& field, const tcp::endpoint& endpoint) {
  const std::vector<std::uint32_t> words = addressWords(endpoint.address());
  const std::size_t colon = field.find(':');
  if (colon != words.size() * 8) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t word = 0;
    if (!parseHex(field, i * 8, 8, &word) || word != words[i]) return false;
  }
  std::uint32_t port = 0;
  return parseHex(field, colon + 1, field.size() - colon - 1, &port) && port == endpoint.port();
}

bool parseDecimalUid(const std::string& text, uid_t* uid) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > static_cast<uid_t>(-1)) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

namespace peer_credentials {

bool ownerByNetlink(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  const bool v4 = local.address().is_v4();
  if (v4 != remote.address().is_v4()) return false;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  // The kernel answers at once; the limit only guards the event loop
  // against a kernel that never does.
  const timeval receiveTimeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request;
  std::memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  fillSockId(local, remote, &request.body.id);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return false;

  char buffer[8192];
  // One request gets one answer; a few rounds allow for stray datagrams.
  for (int round = 0; round < 4; ++round) {
    sockaddr_nl from{};
    iovec vector{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd.get(), &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Only the kernel (port id 0) speaks for the socket table.
    if (from.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) continue;
    const std::size_t length = static_cast<std::size_t>(received);
    std::size_t offset = 0;
    while (offset < length && length - offset >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, buffer + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) break;
      if (header.nlmsg_seq == request.header.nlmsg_seq) {
        // NLMSG_ERROR (no such socket) or NLMSG_DONE.
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
        inet_diag_msg answer;
        std::memcpy(&answer, buffer + offset + NLMSG_HDRLEN, sizeof answer);
        if (answer.idiag_family != request.body.sdiag_family || !isOwnedState(answer.idiag_state) ||
            answer.idiag_timer == kTimeWaitTimer || !sameSockId(answer.id, request.body.id, v4)) {
          return false;
        }
        *uid = answer.idiag_uid;
        return true;
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return false;
}

bool ownerInProcNetTable(const std::string& table, const tcp::endpoint& local, const tcp::endpoint& remote,
                         uid_t* uid) {
  if (local.address().is_v4() != remote.address().is_v4()) return false;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, localField, remoteField, stateField, queues, timer, retransmits, uidField;
    if (!(fields >> slot >> localField >> remoteField >> stateField >> queues >> timer >> retransmits >> uidField)) {
      continue;
    }
    if (!sameTableEndpoint(localField, local) || !sameTableEndpoint(remoteField, remote)) continue;
    // A TIME_WAIT entry may share the 4-tuple with a newer connection.
    std::uint32_t state = 0;
    std::uint32_t timerKind = 0;
    if (!parseHex(stateField, 0, stateField.size(), &state) || !isOwnedState(state) ||
        !parseHex(timer, 0, timer.find(':'), &timerKind) || timerKind == kTimeWaitTimer) {
      continue;
    }
    return parseDecimalUid(uidField, uid);
  }
  return false;
}

bool ownerByProcNet(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  std::string table;
  if (!readWholeFile(local.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6", &table)) return false;
  return ownerInProcNetTable(table, local, remote, uid);
}

}  // namespace peer_credentials

bool peerUid(const asio::ip::tcp::socket& socket, uid_t* uid) {
  std::error_code error;
  const tcp::endpoint ours = socket.local_endpoint(error);
  if (error) return false;
  const tcp::endpoint theirs = socket.remote_endpoint(error);
  if (error) return false;

  // The peer's socket is seen from its side. An IPv4 peer of an IPv6
  // listener shows up as a v4-mapped address here but may own either an
  // IPv4 socket or an IPv6 one, so both forms are looked up.
  std::vector<std::pair<tcp::endpoint, tcp::endpoint>> candidates;
  candidates.emplace_back(theirs, ours);
  const asio::ip::address ourAddress = ours.address();
  const asio::ip::address theirAddress = theirs.address();
  if (ourAddress.is_v6() && theirAddress.is_v6() && ourAddress.to_v6().is_v4_mapped() &&
      theirAddress.to_v6().is_v4_mapped()) {
    candidates.emplace_back(
        tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, theirAddress.to_v6()), theirs.port()),
        tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ourAddress.to_v6()), ours.port()));
  } else if (ourAddress.is_v4() && theirAddress.is_v4()) {
    candidates.emplace_back(
        tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, theirAddress.to_v4()), theirs.port()),
        tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ourAddress.to_v4()), ours.port()));
  }
  for (const auto& [peerLocal, peerRemote] : candidates) {
    if (peer_credentials::ownerByNetlink(peerLocal, peerRemote, uid)) return true;
  }
  for (const auto& [peerLocal, peerRemote] : candidates) {
    if (peer_credentials::ownerByProcNet(peerLocal, peerRemote, uid)) return true;
  }
  return false;
}
