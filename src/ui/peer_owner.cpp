#include "ui/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace tovren::ui {

namespace {

// The table writes an IPv4 address as the hexadecimal of its 32-bit word as the machine holds it (the
// network-order bytes read as a native integer), then ":" and the port in hexadecimal.
std::string socket_table_address(const Ipv4Endpoint& endpoint) {
  std::uint32_t word = 0;
  std::memcpy(&word, endpoint.address.data(), sizeof word);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(word), static_cast<unsigned>(endpoint.port));
  return text;
}

bool socket_table_same(std::string_view listed, const std::string& wanted) {
  if (listed.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(listed[i])) != wanted[i]) return false;
  return true;
}

}  // namespace

std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, const Ipv4Endpoint& peer,
                                                   const Ipv4Endpoint& ours) {
  const std::string local = socket_table_address(peer);
  const std::string remote = socket_table_address(ours);
  std::size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (std::exchange(header, false)) continue;  // the column names
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < std::size(fields) && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t from = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > from) fields[n++] = line.substr(from, i - from);
    }
    if (n < std::size(fields)) continue;
    if (!socket_table_same(fields[1], local) || !socket_table_same(fields[2], remote)) continue;
    std::uint32_t uid = 0;
    const std::string_view u = fields[7];
    const auto [p, ec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (ec != std::errc() || p != u.data() + u.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

namespace {

// Asks the kernel for the one socket with exactly these four addresses (sock_diag): a direct look-up,
// however many sockets the machine has. None when it cannot be asked or no such socket is open.
struct DiagAnswer {
  bool asked = false;  // the kernel answered, with the socket or with "no such socket"
  std::optional<std::uint32_t> owner;
};

DiagAnswer socket_owner_by_diag(const Ipv4Endpoint& peer, const Ipv4Endpoint& ours) {
  DiagAnswer out;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(ours.port);
  std::memcpy(&message.request.id.idiag_src[0], peer.address.data(), 4);
  std::memcpy(&message.request.id.idiag_dst[0], ours.address.data(), 4);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return out;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return out;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return out;
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // No such socket: asked and answered. Anything else (the look-up not offered here): not asked.
    out.asked = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
    return out;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return out;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  out.asked = true;
  out.owner = found->idiag_uid;
  return out;
}

}  // namespace

bool loopback_peer_is_own_user(const Ipv4Endpoint& peer, const Ipv4Endpoint& ours) {
  std::optional<std::uint32_t> owner;
  const DiagAnswer diag = socket_owner_by_diag(peer, ours);
  if (diag.asked) {
    owner = diag.owner;
  } else {
    // A kernel without the direct look-up: the whole table, read as text.
    std::ifstream in("/proc/net/tcp", std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    owner = socket_owner_in_table(text.str(), peer, ours);
  }
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace tovren::ui
