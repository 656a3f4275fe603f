// Who owns the other end of a TCP connection between two sockets of this
// host. The answer comes from the kernel's socket tables only, never from
// anything the peer sends: the peer's socket is looked up by the exact
// 4-tuple (its local end is our remote end and the other way round) through
// NETLINK_SOCK_DIAG, and in /proc/net/tcp and /proc/net/tcp6 when netlink
// gives no answer.
//
// Only a live socket counts. A peer that has closed its end soon leaves
// only a TIME_WAIT entry (which may still show the FIN_WAIT2 state) whose
// owner the kernel reports as 0; such entries, listeners and half-open
// connections are never taken as the owner.
//
// Stateless; the calls block briefly on the kernel and may run on any
// thread.
#pragma once

#include <sys/types.h>

#include <string>

#include <asio/ip/tcp.hpp>

// The user owning the peer's socket of the connected `socket`. False when
// the owner cannot be determined: the socket is not connected, the peer's
// socket is gone or not on this host's network stack, or neither table can
// be read.
bool peerUid(const asio::ip::tcp::socket& socket, uid_t* uid);

namespace peer_credentials {

// The owner of the live TCP socket whose local end is `local` and whose
// remote end is `remote`; both endpoints of one family.
bool ownerByNetlink(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, uid_t* uid);
bool ownerByProcNet(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, uid_t* uid);
// The same lookup in the text of a /proc/net/tcp table (IPv4 endpoints) or
// a /proc/net/tcp6 table (IPv6 endpoints).
bool ownerInProcNetTable(const std::string& table, const asio::ip::tcp::endpoint& local,
                         const asio::ip::tcp::endpoint& remote, uid_t* uid);

}  // namespace peer_credentials
