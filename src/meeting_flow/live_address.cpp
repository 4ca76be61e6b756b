/*
 * Turns the desktop configuration into the address and headers of a live socket, and splits such
 * an address into the TLS flag, host, port and request target. The address and the headers are
 * built independently, and only the headers need a stored credential. No connection is opened and
 * no state is kept here.
 */
#include "meeting_flow/live_address.h"

#include <boost/url/parse.hpp>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "base/error.h"
#include "base/text.h"

namespace tovren::meeting_flow {

std::string live_ws_base(std::string_view api_base) {
  // Appended piecewise: g++ 12 warns falsely on "literal" + std::string here.
  std::string out;
  std::string_view rest = api_base;
  if (text::starts_with(api_base, "https://")) {
    out = "wss://";
    rest.remove_prefix(8);
  } else if (text::starts_with(api_base, "http://")) {
    out = "ws://";
    rest.remove_prefix(7);
  } else {
    out = "wss://";
  }
  out.append(rest);
  return out;
}

std::string live_ws_url(const app_core::DesktopConfig& config, std::string_view cloud_id) {
  // Plain concatenation: no slash is added or removed where the base meets the stream path.
  return live_ws_base(app_core::config_api_base_url(config)) +
         api_client::endpoints::live_stream(cloud_id, app_core::config_live_language(config),
                                            app_core::config_meeting_mode(config));
}

std::vector<std::pair<std::string, std::string>> live_ws_headers(const app_core::DesktopConfig& config) {
  auto credential = app_core::config_auth_token(config);
  if (!credential) throw api_client::AuthError();
  auto org = api_client::organisation_header(config);
  return {{"Authorization", "Bearer " + std::string(*credential)}, {org.name, org.value}};
}

LiveWsTarget parse_live_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error("Invalid live WebSocket URL");
  const auto& u = *parsed;
  std::string scheme = text::ascii_lower(u.scheme());
  LiveWsTarget t;
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme == "ws") {
    t.tls = false;
  } else {
    throw Error("Invalid live WebSocket URL");
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw Error("Live WS URL missing host");
  // For IPv6, host() keeps the brackets and host_address() drops them: "[::1]" becomes "::1".
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_address() : u.host();
  if (u.has_port()) {
    if (u.port().empty()) {
      t.port = t.tls ? 443 : 80;
    } else {
      std::uint32_t p = 0;
      for (char c : u.port()) {
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `p` never exceeds 655359 and a long port cannot wrap round
        // into range.
        if (p > 65535) throw Error("Invalid live WebSocket URL");
      }
      if (p == 0) throw Error("Invalid live WebSocket URL");
      t.port = static_cast<std::uint16_t>(p);
    }
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.target.assign(u.encoded_path().data(), u.encoded_path().size());
  if (t.target.empty()) t.target.push_back('/');
  if (u.has_query()) {
    t.target.push_back('?');
    t.target.append(u.encoded_query().data(), u.encoded_query().size());
  }
  return t;
}

}  // namespace tovren::meeting_flow
