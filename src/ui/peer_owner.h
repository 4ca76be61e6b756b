#pragma once
// Which local user a loopback connection comes from. The connecting process's socket sits in the kernel's
// socket table with the user that opened it; a route that no per-run token guards serves only this user's
// own processes, since another user on the same machine can read the address and nonce the browser is
// given on its command line.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovren::ui {

// An IPv4 TCP address: its four bytes in network order and the port.
struct Ipv4Endpoint {
  std::array<unsigned char, 4> address{};
  std::uint16_t port = 0;
};

// The user id of the TCP socket whose own address is `peer` and whose remote address is `ours`, as a
// kernel socket table in the text form of /proc/net/tcp lists it; none when no such socket is listed (it
// has closed) or its line cannot be read.
std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, const Ipv4Endpoint& peer,
                                                   const Ipv4Endpoint& ours);

// Whether the process side of a connection accepted on `ours` from `peer` (both on this machine) belongs
// to the user this program runs as, by the kernel's socket table (asked for that one socket through
// sock_diag, else read whole from /proc/net/tcp). False when that cannot be told. Quick: no wait on a
// device or the network.
bool loopback_peer_is_own_user(const Ipv4Endpoint& peer, const Ipv4Endpoint& ours);

}  // namespace tovren::ui
