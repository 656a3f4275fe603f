// Feeds tables in the form of /proc/net/tcp and /proc/net/tcp6 to their
// reader, which tells the owner of a control connection's peer where the
// kernel's netlink lookup is missing. The input gives one row as the kernel
// prints it (its addresses, ports, state, timer and owner; IPv4 or IPv6)
// and any text of further rows after it.
//
// Properties: no read outside the text; never more owners than rows; a
// table read twice holds nothing more; the printed row's socket is found
// with its owner exactly when its state has one and it is not a TIME_WAIT
// entry, whatever rows follow (unless they list that socket themselves).

#include <netinet/tcp.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "http/PeerCredentials.h"

namespace {

using asio::ip::tcp;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// "ADDRESS:PORT" as the kernel prints it: each network-order word of the
// address as a host number in 8 hex digits.
std::string printed(const tcp::endpoint& end, bool lowerCase) {
  unsigned char bytes[16];
  std::size_t count;
  if (end.address().is_v4()) {
    const auto v4 = end.address().to_v4().to_bytes();
    std::memcpy(bytes, v4.data(), v4.size());
    count = 1;
  } else {
    const auto v6 = end.address().to_v6().to_bytes();
    std::memcpy(bytes, v6.data(), v6.size());
    count = 4;
  }
  std::string text;
  char piece[16];
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, bytes + 4 * i, sizeof word);
    std::snprintf(piece, sizeof piece, lowerCase ? "%08" PRIx32 : "%08" PRIX32, word);
    text += piece;
  }
  std::snprintf(piece, sizeof piece, lowerCase ? ":%04x" : ":%04X", static_cast<unsigned>(end.port()));
  return text + piece;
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

std::size_t rowsOf(const std::string& table) {
  std::size_t feeds = 0;
  for (char c : table) feeds += c == '\n' ? 1 : 0;
  // The titles' line is no row; a last row may lack its line feed.
  return table.empty() || table.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool v6 = in.ConsumeBool();
  const bool lowerCase = in.ConsumeBool();
  const tcp::endpoint local = endpointFrom(in, v6);
  const tcp::endpoint remote = endpointFrom(in, v6);
  const unsigned state = in.ConsumeIntegral<std::uint8_t>();
  const unsigned timer = in.ConsumeIntegralInRange(0, 4);
  const std::uint32_t uid = in.ConsumeIntegral<std::uint32_t>();
  const std::string rest = in.ConsumeRemainingBytesAsString();

  // Any text, with or without titles.
  {
    SocketTables tables;
    tables.addTable(rest);
    const std::size_t once = tables.size();
    check(once == 0 || once < rowsOf(rest));
    tables.addTable(rest);
    check(tables.size() == once);
  }

  char row[256];
  std::snprintf(row, sizeof row,
                "   0: %s %s %02X 00000000:00000000 %02X:00000000 00000000 %5" PRIu32 "        0 4242 1\n",
                printed(local, lowerCase).c_str(), printed(remote, lowerCase).c_str(), state, timer, uid);
  const std::string table = std::string(kTitles) + row + rest;
  SocketTables tables;
  tables.addTable(table);
  check(tables.size() <= rowsOf(table) - 1);

  uid_t found = 0;
  const bool owned = tables.owner(local, remote, &found);
  if (peer_credentials::isOwnedState(state) && timer != 3) {
    check(owned && found == uid);
  } else {
    // The rows that follow may list the same socket with an owner.
    SocketTables following;
    following.addTable(std::string(kTitles) + rest);
    uid_t listed = 0;
    if (!following.owner(local, remote, &listed)) check(!owned);
  }
  // The same socket seen from the other end is another socket.
  if (local != remote && owned) {
    uid_t reverse = 0;
    SocketTables alone;
    alone.addTable(std::string(kTitles) + row);
    check(!alone.owner(remote, local, &reverse));
  }
  return 0;
}
