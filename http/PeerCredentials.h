// Who owns the other end of a TCP connection between two sockets of this
// host. The answer comes from the kernel's socket tables only, never from
// anything the peer sends: the peer's socket is looked up by the exact
// 4-tuple (its local end is our remote end and the other way round) through
// NETLINK_SOCK_DIAG, and only where that lookup cannot be made at all in a
// reading of /proc/net/tcp and /proc/net/tcp6.
//
// Only a live socket counts. A peer that has closed its end soon leaves
// only a TIME_WAIT entry (which may still show the FIN_WAIT2 state) whose
// owner the kernel reports as 0; such entries, listeners and half-open
// connections are never taken as the owner. A peer the kernel's lookup
// cannot find is gone: the tables are not read for it, since they would
// not know it either and reading them costs far more (thousands of
// TIME_WAIT rows after a flood of short connections).
//
// The free functions may run on any thread; each thread keeps one netlink
// socket of its own for its lookups. SocketTables is a plain value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

// What the kernel's socket lookup says about the peer of a connection.
struct PeerOwner {
  enum Status {
    found,        // `uid` owns the peer's live socket
    notFound,     // the kernel looked and holds no live, owned socket for it
    unavailable,  // no lookup here: no netlink socket, or no inet sock_diag
  };
  Status status = unavailable;
  uid_t uid = 0;
};

// The peer's socket as the kernel lists it: (its local end, its remote end).
using PeerTuple = std::pair<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint>;

// The forms in which the peer of the connected `socket` may be listed: an
// IPv4 peer of an IPv6 listener shows up as a v4-mapped address here but may
// own either an IPv4 socket or an IPv6 one, so both forms are given. Empty
// when the socket is not connected.
std::vector<PeerTuple> peerTuples(const asio::ip::tcp::socket& socket);

// The owner of the peer's socket by NETLINK_SOCK_DIAG alone. A kernel that
// finds no socket answers as a kernel without inet sock_diag does (ENOENT);
// which one it is is told once per address family, by looking up a socket
// that is surely there (our end of the connection, or our listener).
PeerOwner lookupPeerOwner(const asio::ip::tcp::socket& socket);

// One reading of /proc/net/tcp and /proc/net/tcp6: the owner of every live,
// owned socket, by its exact 4-tuple.
class SocketTables {
 public:
  // Adds the rows of one table's text (the column titles first); IPv4 rows
  // and IPv6 rows are told apart by their address length. Rows that cannot
  // be read, TIME_WAIT entries and sockets in a state without an owner are
  // left out.
  void addTable(const std::string& text);
  bool owner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, uid_t* uid) const;
  // The first of `tuples` that has an owner.
  bool owner(const std::vector<PeerTuple>& tuples, uid_t* uid) const;
  std::size_t size() const { return owners_.size(); }

 private:
  struct Key {
    std::uint32_t local[4];
    std::uint32_t remote[4];
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint8_t words;  // 1 for IPv4, 4 for IPv6
    bool operator==(const Key& other) const;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  static bool keyOf(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, Key* key);
  bool addRow(const char* begin, const char* end);

  std::unordered_map<Key, uid_t, KeyHash> owners_;
};

// Reads /proc/net/tcp and /proc/net/tcp6 into *tables. False when neither
// can be read.
bool readSocketTables(SocketTables* tables);

// The user owning the peer's socket of the connected `socket`: the netlink
// lookup, and a reading of the tables only where that lookup is
// unavailable. False when the owner cannot be determined: the socket is not
// connected, the peer's socket is gone or not on this host's network stack,
// or neither way can be used.
bool peerUid(const asio::ip::tcp::socket& socket, uid_t* uid);

namespace peer_credentials {

// Whether a TCP state, as the kernel numbers it (netlink answers and the
// "st" column of /proc/net/tcp), is that of a full socket with an owner.
// TIME_WAIT and request sockets carry no owner (the kernel reports 0), and a
// listener is never the peer.
bool isOwnedState(unsigned state);

// One netlink lookup of the socket whose local end is `local` and whose
// remote end is `remote`, both of one family.
enum class NetlinkAnswer {
  owned,         // a live socket with an owner: *uid
  unowned,       // the kernel answered with a socket that has no owner
                 // (TIME_WAIT, a listener) or is of the other family
  noSuchSocket,  // ENOENT: no such socket, or no inet sock_diag at all
  unavailable,   // no netlink socket, another error, or no answer
};
// What one datagram from the kernel says in answer to the lookup, with
// sequence number `sequence`, of the socket from `local` to `remote`: none
// when it holds no answer to that request (a late answer to an earlier one,
// or a message cut short). Reads only the `length` bytes at `datagram`, at
// any alignment.
std::optional<NetlinkAnswer> readNetlinkAnswer(const void* datagram, std::size_t length, std::uint32_t sequence,
                                               const asio::ip::tcp::endpoint& local,
                                               const asio::ip::tcp::endpoint& remote, uid_t* uid);
NetlinkAnswer queryNetlink(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, uid_t* uid);

// The owner of the live TCP socket whose local end is `local` and whose
// remote end is `remote`; both endpoints of one family.
bool ownerByNetlink(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, uid_t* uid);
bool ownerByProcNet(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, uid_t* uid);
// The same lookup in the text of a /proc/net/tcp table (IPv4 endpoints) or
// a /proc/net/tcp6 table (IPv6 endpoints).
bool ownerInProcNetTable(const std::string& table, const asio::ip::tcp::endpoint& local,
                         const asio::ip::tcp::endpoint& remote, uid_t* uid);

}  // namespace peer_credentials
