// Feeds datagrams to the reader of the kernel's sock_diag answers, which
// decides who owns the peer of a control connection. Three shapes, chosen
// by the input: any bytes as they come (their first message taken for an
// answer to this request, if the input says so); answers to other requests followed
// by a socket answer to this one (its family, state, timer, owner and
// socket id taken from the input), whole or cut short; an error or a done
// message for this request. The datagram lies at any alignment, in a
// buffer of its exact size.
//
// Properties: no read outside the datagram; an owner is given only with
// the owned answer; answers to other requests are passed over; a socket
// answer counts only when it names the socket asked for, of its family, in
// a state with an owner and not TIME_WAIT; an answer cut short is no
// answer; ENOENT and done mean no such socket, another error no lookup.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "http/PeerCredentials.h"

namespace {

using asio::ip::tcp;
using peer_credentials::NetlinkAnswer;

void check(bool condition) {
  if (!condition) std::abort();
}

tcp::endpoint endpointFrom(FuzzedDataProvider& in, bool v6) {
  if (v6) {
    asio::ip::address_v6::bytes_type bytes{};
    for (auto& byte : bytes) byte = in.ConsumeIntegral<unsigned char>();
    return tcp::endpoint(asio::ip::address_v6(bytes), in.ConsumeIntegral<unsigned short>());
  }
  asio::ip::address_v4::bytes_type bytes{};
  for (auto& byte : bytes) byte = in.ConsumeIntegral<unsigned char>();
  return tcp::endpoint(asio::ip::address_v4(bytes), in.ConsumeIntegral<unsigned short>());
}

// The socket id of an answer for the socket from `local` to `remote`.
inet_diag_sockid sockIdOf(const tcp::endpoint& local, const tcp::endpoint& remote) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(local.port());
  id.idiag_dport = htons(remote.port());
  if (local.address().is_v4()) {
    const auto source = local.address().to_v4().to_bytes();
    const auto destination = remote.address().to_v4().to_bytes();
    std::memcpy(id.idiag_src, source.data(), source.size());
    std::memcpy(id.idiag_dst, destination.data(), destination.size());
  } else {
    const auto source = local.address().to_v6().to_bytes();
    const auto destination = remote.address().to_v6().to_bytes();
    std::memcpy(id.idiag_src, source.data(), source.size());
    std::memcpy(id.idiag_dst, destination.data(), destination.size());
  }
  return id;
}

void appendMessage(std::vector<char>& datagram, std::uint16_t type, std::uint32_t sequence, const void* payload,
                   std::size_t length) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(length));
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  const std::size_t at = datagram.size();
  datagram.resize(at + NLMSG_ALIGN(header.nlmsg_len), 0);
  std::memcpy(datagram.data() + at, &header, sizeof header);
  if (length > 0) std::memcpy(datagram.data() + at + NLMSG_HDRLEN, payload, length);
}

std::optional<NetlinkAnswer> read(const std::vector<char>& datagram, bool misaligned, std::uint32_t sequence,
                                  const tcp::endpoint& local, const tcp::endpoint& remote, uid_t* uid) {
  // Exactly the datagram's bytes on the heap, one byte in when misaligned.
  std::vector<char> copy(datagram.size() + (misaligned ? 1 : 0));
  if (!datagram.empty()) std::memcpy(copy.data() + (misaligned ? 1 : 0), datagram.data(), datagram.size());
  return peer_credentials::readNetlinkAnswer(copy.data() + (misaligned ? 1 : 0), datagram.size(), sequence, local,
                                             remote, uid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int shape = in.ConsumeIntegralInRange(0, 2);
  const bool v6 = in.ConsumeBool();
  const bool misaligned = in.ConsumeBool();
  std::uint32_t sequence = in.ConsumeIntegral<std::uint32_t>();
  const tcp::endpoint local = endpointFrom(in, v6);
  const tcp::endpoint remote = endpointFrom(in, v6);
  constexpr uid_t kUnset = 0xFEEDFACE;
  uid_t uid = kUnset;

  if (shape == 0) {
    // Most raw bytes answer no request of ours: the sequence of the first
    // message may be taken for this request's, so they are read further.
    const bool firstIsOurs = in.ConsumeBool();
    const std::vector<char> datagram = in.ConsumeRemainingBytes<char>();
    if (firstIsOurs && datagram.size() >= offsetof(nlmsghdr, nlmsg_seq) + sizeof sequence) {
      std::memcpy(&sequence, datagram.data() + offsetof(nlmsghdr, nlmsg_seq), sizeof sequence);
    }
    const std::optional<NetlinkAnswer> answer = read(datagram, misaligned, sequence, local, remote, &uid);
    check((answer == NetlinkAnswer::owned) || uid == kUnset);
    // Too short for any message: no answer.
    if (datagram.size() < sizeof(nlmsghdr)) check(!answer);
    return 0;
  }

  // Answers to other requests first, then this request's.
  std::vector<char> datagram;
  const int others = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < others; ++i) {
    const std::uint16_t type = in.ConsumeIntegral<std::uint16_t>();
    const std::vector<char> payload = in.ConsumeBytes<char>(in.ConsumeIntegralInRange(0, 64));
    appendMessage(datagram, type, sequence + 1 + static_cast<std::uint32_t>(i), payload.data(), payload.size());
  }

  std::optional<NetlinkAnswer> expected;
  if (shape == 1) {
    inet_diag_msg message{};
    const bool ownFamily = in.ConsumeBool();
    message.idiag_family = ownFamily ? (v6 ? AF_INET6 : AF_INET) : in.ConsumeIntegral<std::uint8_t>();
    message.idiag_state = in.ConsumeIntegral<std::uint8_t>();
    message.idiag_timer = in.ConsumeIntegral<std::uint8_t>();
    message.id = sockIdOf(local, remote);
    message.id.idiag_if = in.ConsumeIntegral<std::uint32_t>();
    message.id.idiag_cookie[0] = in.ConsumeIntegral<std::uint32_t>();
    const bool otherSocket = in.ConsumeBool();
    if (otherSocket) {
      // One byte of the ports or of the addresses' used bytes: ports at 0
      // to 3, the source from 4, the destination from 20.
      const std::size_t addressBytes = v6 ? 16 : 4;
      std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, 4 + 2 * addressBytes - 1);
      if (at >= 4 + addressBytes) at = 20 + (at - 4 - addressBytes);
      reinterpret_cast<unsigned char*>(&message.id)[at] ^=
          static_cast<unsigned char>(in.ConsumeIntegralInRange(1, 255));
    }
    message.idiag_uid = in.ConsumeIntegral<std::uint32_t>();
    appendMessage(datagram, SOCK_DIAG_BY_FAMILY, sequence, &message, sizeof message);
    const bool familyMatches = message.idiag_family == (v6 ? AF_INET6 : AF_INET);
    expected =
        familyMatches && peer_credentials::isOwnedState(message.idiag_state) && message.idiag_timer != 3 && !otherSocket
            ? NetlinkAnswer::owned
            : NetlinkAnswer::unowned;
    const std::size_t whole = datagram.size();
    const std::size_t cut = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, whole) : whole;
    datagram.resize(cut);
    const std::optional<NetlinkAnswer> answer = read(datagram, misaligned, sequence, local, remote, &uid);
    // A message is read only once it is all there: an answer cut short, or
    // the whole datagram ending before it, is none. (The padding after the
    // last message is not part of it.)
    const std::size_t needed = whole - NLMSG_ALIGN(NLMSG_LENGTH(sizeof message)) + NLMSG_LENGTH(sizeof message);
    if (cut < needed) {
      check(!answer && uid == kUnset);
      return 0;
    }
    check(answer == expected);
    check(expected == NetlinkAnswer::owned ? uid == message.idiag_uid : uid == kUnset);
    return 0;
  }

  // An error or a done message for this request.
  if (in.ConsumeBool()) {
    nlmsgerr error{};
    error.error = in.ConsumeBool() ? -ENOENT : in.ConsumeIntegral<int>();
    appendMessage(datagram, NLMSG_ERROR, sequence, &error, sizeof error);
    expected = error.error == -ENOENT ? NetlinkAnswer::noSuchSocket : NetlinkAnswer::unavailable;
  } else {
    appendMessage(datagram, NLMSG_DONE, sequence, nullptr, 0);
    expected = NetlinkAnswer::noSuchSocket;
  }
  check(read(datagram, misaligned, sequence, local, remote, &uid) == expected);
  check(uid == kUnset);
  return 0;
}
