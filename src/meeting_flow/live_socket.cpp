#include "meeting_flow/live_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/url/parse.hpp>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "app_core/spool.h"
#include "audio_engine/wav.h"
#include "base/error.h"
#include "base/text.h"

namespace tovren::meeting_flow {

namespace {

std::string live_language(const app_core::DesktopConfig& config) {
  std::string_view lang = text::trim(config.dictation_language);
  return lang.empty() ? std::string("auto") : std::string(lang);
}

// Closes the descriptor on every path out of a read.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t pos) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (r == 0) throw Error("Unexpected end of active spool WAV");
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace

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
  return live_ws_base(app_core::config_api_base_url(config)) +
         api_client::endpoints::live_stream(cloud_id, live_language(config), app_core::config_meeting_mode(config));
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
  t.host = std::string(u.encoded_host_name());
  if (u.host_type() == boost::urls::host_type::ipv6) t.host = std::string(u.encoded_host_address());
  if (u.has_port()) {
    if (u.port().empty()) {
      t.port = t.tls ? 443 : 80;
    } else {
      std::uint32_t p = 0;
      for (char c : u.port()) {
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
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

SpoolRead open_spool_wav(const std::filesystem::path& spool_dir, std::string_view session_id, std::uint64_t offset,
                         std::uint64_t max_bytes) {
  const std::filesystem::path path = app_core::spool_wav_path(spool_dir, session_id);
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    try {
      throw_errno();
    } catch (...) {
      rethrow_with_context("Failed opening active spool WAV " + path.string());
    }
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_errno();
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  SpoolRead out;
  offset -= offset % 4;
  out.new_offset = offset;
  const std::uint64_t header = audio_engine::kWavHeaderBytes;
  if (offset >= length || header + offset >= length) return out;
  std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint64_t>(max_bytes, 4), length - header - offset);
  n -= n % 4;
  if (n == 0) return out;
  out.bytes.resize(static_cast<std::size_t>(n));
  read_exact_at(f.fd, out.bytes.data(), out.bytes.size(), header + offset);
  out.new_offset = offset + n;
  return out;
}

std::optional<std::string> live_start_cloud_id(const Json& reply, const Json& transcript) {
  if (transcript.is_object()) {
    auto it = transcript.find("id");
    if (it != transcript.end() && it->is_string()) return it->get<std::string>();
  }
  if (reply.is_object()) {
    auto it = reply.find("transcriptId");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

boost::asio::awaitable<void> start_live_cloud_meeting(app_core::AppStatePtr, app_core::DesktopConfig, std::string,
                                                      std::string, std::string) {
  co_return;  // TODO(live): creation and socket spawn
}

void spawn_live_meeting_socket(app_core::AppStatePtr, app_core::DesktopConfig, std::string, std::string) {}

boost::asio::awaitable<void> run_live_meeting_socket(app_core::AppStatePtr, app_core::DesktopConfig, std::string,
                                                     std::string) {
  co_return;
}

}  // namespace tovren::meeting_flow
