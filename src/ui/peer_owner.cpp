#include "ui/peer_owner.h"

#include <unistd.h>

#include <cctype>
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

bool loopback_peer_is_own_user(const Ipv4Endpoint& peer, const Ipv4Endpoint& ours) {
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  const std::optional<std::uint32_t> owner = socket_owner_in_table(text.str(), peer, ours);
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace tovren::ui
