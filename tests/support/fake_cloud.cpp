#include "support/fake_cloud.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.h"

namespace tovren::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using asio::use_awaitable;

namespace {

// Bit-by-bit CRC-32 in the reflected form gzip's trailer uses: start from all ones, feed bytes in
// at the low end, invert at the end. The mask 0u - (c & 1u) is all ones when the low bit is set
// and zero otherwise, so the polynomial is xored in without a branch.
std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A gzip member of stored (uncompressed) deflate blocks: valid for any decoder, and the coded size is
// known in advance.
std::string gzip_stored(std::string_view data) {
  // The length 10 is passed because the header contains zero bytes, where the plain C-string
  // constructor would stop.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  // Runs at least once, so empty data still yields the one final block that deflate needs. A
  // stored block's length field has 16 bits, hence the 65535 limit: 70000 bytes become blocks of
  // 65535 and 4465, and the whole member is 10 + 2 * 5 + 70000 + 8 = 70028 bytes.
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    // The length and then its ones' complement, both low byte first; a decoder rejects a stored
    // block where the two disagree.
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  const std::uint32_t crc = crc32_of(data), size = static_cast<std::uint32_t>(data.size());
  // The gzip trailer: the CRC and then the uncompressed size modulo 2^32, each low byte first.
  for (std::uint32_t v : {crc, size})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Leaves out the closing zero-size chunk, so the caller decides whether the body ends properly
// ("0\r\n\r\n" appended) or looks cut off. Empty data gives an empty string and not a "0" line,
// which would itself end the body. A full piece of 65536 bytes is announced as "10000".
std::string chunked(std::string_view data) {
  std::string out;
  for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
    const std::string_view piece = data.substr(pos, 65536);
    char line[20];
    const int n = std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out.append(line, static_cast<std::size_t>(n));
    out.append(piece);
    out += "\r\n";
  }
  return out;
}

std::string base64(std::string_view s) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < s.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, s.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(s[i + k]) : 0u);
    // A group of n input bytes yields n + 1 digits and is padded to four: "Ma" has n = 2, so three
    // digits and one '=' give "TWE=".
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
  // values, which is undefined behaviour.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Malformed escapes pass through as they stand: "%zz" and a trailing "%4" are kept literally. With
// plus_is_space a bare '+' turns into a space, while "%2B" still gives a '+' because decoded bytes
// skip that test.
std::string percent_decode(std::string_view s, bool plus_is_space = false) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Empty segments are dropped, so "/api//x/" and "api/x" both give {"api", "x"}. Nothing is
// percent-decoded here; callers that need decoded segments do it after the split, so an escaped
// slash stays inside its segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return segs;
}

// A key without '=' maps to an empty string, empty pairs are skipped, and a repeated key keeps its
// last value: "a=1&b&a=2" gives a = "2" and b = "". Splitting comes before decoding, so an escaped
// '&' or '=' stays part of its key or value.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i <= q.size() && !q.empty()) {
    auto j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    auto pair = q.substr(i, j - i);
    auto eq = pair.find('=');
    if (!pair.empty()) {
      if (eq == std::string_view::npos) out[percent_decode(pair, true)] = "";
      else out[percent_decode(pair.substr(0, eq), true)] = percent_decode(pair.substr(eq + 1), true);
    }
    if (j == q.size()) break;
    i = j + 1;
  }
  return out;
}

// A 44-byte header and 64 bytes of silence, 108 bytes in all: 16-bit stereo at 16000 Hz, so 4
// bytes a frame, 64000 bytes a second and one millisecond of sound. The RIFF size of 36 + 64
// covers what follows the first 8 bytes.
std::string tiny_wav() {
  std::string w = "RIFF";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
  u32(36 + 64);
  w += "WAVEfmt ";
  u32(16); u16(1); u16(2); u32(16000); u32(64000); u16(4); u16(16);
  w += "data";
  u32(64);
  w.append(64, '\0');
  return w;
}

}  // namespace

// Header names match without regard to case; when a header was sent more than once, the first
// value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool path_matches(std::string_view pattern, std::string_view path) {
  auto a = split_path(pattern), b = split_path(path);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != "*" && a[i] != b[i]) return false;
  return true;
}

// Walks the body from delimiter to delimiter and returns the parts read so far as soon as
// something does not fit: no boundary gives an empty list, and a last part without a delimiter
// after it is left out. Part data is copied byte for byte, so binary audio survives.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<FormPart> parts;
  auto bpos = content_type.find("boundary=");
  if (bpos == std::string_view::npos) return parts;
  std::string boundary(content_type.substr(bpos + 9));
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter and not to the data, so it is part of
    // the search and left out of part.data.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) break;
    FormPart part;
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    std::string lh = lower(head);
    // Searches the lowered copy but cuts from the original. The offsets agree because lower()
    // keeps the length, and the value keeps its case.
    auto grab = [&](std::string_view key) -> std::optional<std::string> {
      auto k = lh.find(key);
      if (k == std::string::npos) return std::nullopt;
      auto start = k + key.size();
      auto end = head.find('"', start);
      return std::string(head.substr(start, end - start));
    };
    part.name = grab("name=\"").value_or("");
    part.filename = grab("filename=\"");
    auto ct = lh.find("content-type:");
    if (ct != std::string::npos) {
      auto end = head.find("\r\n", ct);
      std::string v(head.substr(ct + 13, (end == std::string_view::npos ? head.size() : end) - ct - 13));
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      part.content_type = v;
    }
    // name=" would also match inside filename="; take the name that comes first.
    auto np = lh.find(" name=\"");
    if (np == std::string::npos) np = lh.find(";name=\"");
    if (np != std::string::npos) {
      // Both search strings, " name=\"" and ";name=\"", are 7 characters long, so one offset
      // serves either match.
      auto start = np + 7;
      part.name = std::string(head.substr(start, head.find('"', start) - start));
    }
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

// Created by the init route, filled by the chunk route and marked by the complete route;
// transcribe refuses it until completed is set. received stays equal to the summed sizes in
// chunk_data, so a resent chunk moves it by the difference, while chunks goes up with every
// accepted request.
struct UploadInfo {
  std::string filename;
  std::uint64_t size = 0;
  std::string mime;
  std::uint64_t received = 0;  // bytes of the chunks held
  std::uint64_t chunks = 0;    // chunk requests taken, a resent chunk included
  // Each chunk's bytes by index: a chunk sent again replaces what came before, as a real store would.
  std::map<std::uint64_t, std::string> chunk_data{};
  bool completed = false;
};

// One accepted live socket, touched by the server thread alone. Beast allows a single outstanding
// write per stream, so send() just queues the text and cancels the wake timer, and live_writer
// does the writing. ws has to be declared before wake, which takes its executor from it.
struct LiveConn {
  explicit LiveConn(beast::tcp_stream s) : ws(std::move(s)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<std::string> outbox;
  bool closed = false;
  std::string id;
  void send(std::string msg) {
    outbox.push_back(std::move(msg));
    wake.cancel();
  }
};

class FakeCloud::Impl : public std::enable_shared_from_this<FakeCloud::Impl> {
 public:
  Impl() : acceptor(io) {}

  // Port 0 lets the system choose a free port, so the real one is read back after bind. That and
  // the first user are stored before the thread exists, which is why neither needs the lock.
  void start(std::uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    bound_port = acceptor.local_endpoint().port();
    users.push_back({std::string(kDefaultToken), Json{{"id", "usr_1"}, {"email", "test@example.com"}, {"name", "Test User"}},
                     "secret"});
    // Coroutines hold a plain pointer: the io_context is a member, so every suspended frame is destroyed
    // with it, and no frame keeps the server alive after it stopped.
    asio::co_spawn(io, accept_loop(this), asio::detached);
    // run() returns as soon as there is no work left, so the accept loop must already be spawned
    // when the thread starts.
    thread = std::thread([this] { io.run(); });
  }

  // The acceptor is in use on the server thread, so closing it is posted there. io.stop() abandons
  // the coroutines still suspended (held replies, trickles, open sockets) without waiting for
  // them; after the join nothing runs on the io_context any more.
  void stop() {
    asio::post(io, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await self->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      // Any accept error ends the loop, including the one that closing the acceptor in stop()
      // causes.
      if (ec) co_return;
      asio::co_spawn(self->io, session(self, std::move(sock), ++self->connections), asio::detached);
    }
  }

  // Serves one connection until the client closes it, a request asks for no keep-alive, a fault
  // ends it, or it becomes a live socket. The order of checks decides how fault fields combine:
  // delay first, then hold, drop, special framing, and last a plain reply. `connection` is the
  // same for all requests on one connection, so a test can see reuse.
  static asio::awaitable<void> session(Impl* self, tcp::socket sock, std::uint64_t connection) {
    beast::tcp_stream stream(std::move(sock));
    // Lives outside the loop because a read may take in bytes of the next request; a fresh buffer
    // for each request would lose them.
    beast::flat_buffer buffer;
    // A client that goes away shows up as an exception from one of the awaits and just ends this
    // session. The same holds for an exception thrown while a reply is built, such as a control
    // field of the wrong JSON type: the client sees the connection close with no answer.
    // live_socket is awaited in here and is covered too.
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        // Raises Beast's default request limit of 1 MB to 2 GiB, so that whole recordings can
        // arrive in one body.
        parser.body_limit(std::uint64_t{1} << 31);
        co_await http::async_read_header(stream, buffer, parser, use_awaitable);
        const auto head_at = std::chrono::steady_clock::now();
        if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, use_awaitable);
        auto req = parser.release();
        std::string target(req.target());
        RecordedRequest rec{std::string(req.method_string()), target, {}, {}};
        rec.head_at = head_at;
        rec.connection = connection;
        rec.complete_at = std::chrono::steady_clock::now();
        for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        // live_socket records the request and takes its fault itself, so this branch has to come
        // before record_and_take_fault; otherwise the request would be listed twice and could use
        // up two faults. The stream is moved away, so the session cannot go on afterwards.
        if (websocket::is_upgrade(req)) {
          co_await self->live_socket(std::move(stream), std::move(req), std::move(rec));
          co_return;
        }
        const bool control = target.rfind("/__fake/", 0) == 0;
        rec.body = req.body();
        std::optional<Fault> fault;
        std::uint64_t releases_at_record = 0;
        // Control requests are neither recorded nor matched against faults, so a catch-all pattern
        // cannot lock a test out of the controls.
        if (!control) fault = self->record_and_take_fault(rec, &releases_at_record);
        if (fault && fault->delay.count() > 0) {
          asio::steady_timer t(stream.get_executor(), fault->delay);
          co_await t.async_wait(use_awaitable);
        }
        // Once released, the fault is forgotten and the request gets its ordinary answer; status,
        // drop or framing set on the same fault have no effect.
        if (fault && fault->hold) {
          co_await self->wait_for_release(releases_at_record);
          fault.reset();
        }
        if (fault && fault->drop) {
          beast::error_code ec;
          stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          stream.close();
          co_return;
        }
        // Beast would fix the headers and the length by itself, so replies with deliberate
        // framing, cuts or pauses are written by hand. With delay_only the fault has done its work
        // by now, and the request goes on to the normal handlers below.
        if (fault && !fault->delay_only &&
            (!fault->framing.empty() || fault->cut_at || fault->stall || fault->trickle.count() > 0)) {
          co_await self->framed_reply(stream, *fault);
          co_return;
        }
        http::response<http::string_body> res;
        if (fault && !fault->delay_only) {
          res.result(static_cast<unsigned>(fault->status));
          if (!fault->content_type.empty()) res.set(http::field::content_type, fault->content_type);
          for (const auto& [k, v] : fault->headers) res.set(k, v);
          res.body() = fault->body;
          // Announces the full length but sends half of the body and closes: for a 10-byte body,
          // Content-Length is 10 and 5 bytes follow. The status line and headers are written by
          // hand, so fault->headers do not appear in this reply.
          if (fault->cut_body) {
            std::string raw = "HTTP/1.1 " + std::to_string(fault->status) + " X\r\nContent-Type: " + fault->content_type +
                              "\r\nContent-Length: " + std::to_string(fault->body.size()) + "\r\n\r\n" +
                              fault->body.substr(0, fault->body.size() / 2);
            co_await asio::async_write(stream.socket(), asio::buffer(raw), use_awaitable);
            beast::error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            stream.close();
            co_return;
          }
        } else {
          res = control ? self->control(req) : self->handle(req);
        }
        res.version(11);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        // prepare_payload has set Content-Length from the full body; writing just the header gives
        // HEAD the same headers as GET without the bytes.
        if (req.method() == http::verb::head) {
          http::response_serializer<http::string_body> head(res);
          co_await http::async_write_header(stream, head, use_awaitable);
        } else {
          co_await http::async_write(stream, res, use_awaitable);
        }
        if (!req.keep_alive()) {
          beast::error_code ec;
          stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        }
      }
    } catch (const std::exception&) {
    }
  }

  // Until the test releases what is held (polled: a held reply is never in a hurry). `seen` is the count
  // of releases when the request was recorded: a test that saw the request and released it has let it
  // go, even when this coroutine gets here after that release (a delay, a thread put off under load).
  asio::awaitable<void> wait_for_release(std::uint64_t seen) {
    asio::steady_timer t(io);
    for (;;) {
      {
        // The lock sits in its own block so it is gone before the await. Held across the
        // suspension, it would block the test's release_held() call, which this loop is waiting
        // for.
        std::lock_guard g(mu);
        if (releases != seen) co_return;
      }
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(use_awaitable);
    }
  }

  // A fault's reply written by hand in the framing it asks for, whole or cut; the connection ends with it.
  asio::awaitable<void> framed_reply(beast::tcp_stream& stream, const Fault& f) {
    std::string head = "HTTP/1.1 " + std::to_string(f.status) + " X\r\nContent-Type: " + f.content_type + "\r\n";
    for (const auto& [k, v] : f.headers) head += k + ": " + v + "\r\n";
    std::string wire;
    // Three ways to mark the end of the body: by closing the connection, by chunks, or by a
    // length. The Content-Length in the last branch is taken from the full body, before any cut,
    // so a cut reply falls short of what it promised.
    if (f.framing == "close") {
      head += "Connection: close\r\n";
      wire = f.body;
    } else if (f.framing == "chunked" || f.framing == "gzip") {
      if (f.framing == "gzip") head += "Content-Encoding: gzip\r\n";
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n";
      wire = f.framing == "gzip" ? gzip_stored(f.body) : f.body;
    } else {
      head += "Content-Length: " + std::to_string(f.body.size()) + "\r\nConnection: close\r\n";
      wire = f.body;
    }
    head += "\r\n";
    beast::error_code ec;
    if (f.trickle.count() > 0) {
      if (f.framing == "chunked" || f.framing == "gzip") wire = chunked(wire) + "0\r\n\r\n";
      // In trickle mode cut_at does not cut anything: it is the number of wire bytes, chunk-size
      // lines included, sent at once with the headers. The rest follows one byte per f.trickle,
      // and without cut_at every body byte is trickled.
      const std::size_t first = std::min(f.cut_at.value_or(0), wire.size());
      co_await asio::async_write(stream.socket(),
                                 std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(wire.data(), first)},
                                 asio::redirect_error(use_awaitable, ec));
      // Counts through a destructor so that the number goes down on each way out: the last byte
      // sent, a failed write, or the coroutine frame being destroyed while suspended.
      struct Counted {
        std::atomic<int>& n;
        explicit Counted(std::atomic<int>& c) : n(c) { ++n; }
        ~Counted() { --n; }
      } counted(open_trickle_count);
      asio::steady_timer t(stream.get_executor());
      for (std::size_t pos = first; !ec && pos < wire.size(); ++pos) {
        t.expires_after(f.trickle);
        co_await t.async_wait(use_awaitable);
        co_await asio::async_write(stream.socket(), asio::buffer(wire.data() + pos, 1),
                                   asio::redirect_error(use_awaitable, ec));
      }
      if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.close();
      co_return;
    }
    // The cut is made before chunking, so cut_at counts body bytes (for gzip, coded bytes). A
    // 100-byte chunked body cut at 40 goes out as one well-formed chunk "28" of 40 bytes without
    // the closing zero chunk. A cut_at at or past the end changes nothing.
    const bool cut = f.cut_at && *f.cut_at < wire.size();
    if (cut) wire.resize(*f.cut_at);
    if (f.framing == "chunked" || f.framing == "gzip") wire = chunked(wire) + (cut ? "" : "0\r\n\r\n");
    co_await asio::async_write(stream.socket(), std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(wire)},
                               use_awaitable);
    if (f.stall) {
      // Held open without another byte until the client gives up.
      char c;
      co_await stream.socket().async_read_some(asio::buffer(&c, 1), asio::redirect_error(use_awaitable, ec));
    } else if (cut && f.framing == "close") {
      // A body delimited by the close counts as complete when the connection ends normally, so a
      // cut would go unnoticed. Linger with a zero timeout makes the close send a reset, which the
      // client sees as an error. The other framings reveal the cut by themselves.
      stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    stream.close();
  }

  // `releases_now`, when given, takes the count of releases at the moment the request became visible.
  std::optional<Fault> record_and_take_fault(const RecordedRequest& rec, std::uint64_t* releases_now = nullptr) {
    // Recording the request and reading `releases` under one lock closes a gap: a test that sees
    // the request in the list and then releases always raises the count past the value stored
    // here.
    std::lock_guard g(mu);
    recorded.push_back(rec);
    if (releases_now) *releases_now = releases;
    std::string path = rec.path();
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // The earliest injected match wins. The fault is copied before the erase invalidates it. A
      // positive `times` counts down and the entry goes away at zero, so times = 2 serves two
      // requests; zero or less stays until the faults are cleared.
      if (it->method == rec.method && path_matches(it->pattern, path)) {
        Fault f = it->fault;
        if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  static http::response<http::string_body> json_res(unsigned status, const Json& v) {
    http::response<http::string_body> r;
    r.result(status);
    r.set(http::field::content_type, "application/json");
    r.body() = v.dump();
    return r;
  }
  static http::response<http::string_body> error_res(unsigned status, std::string msg) {
    return json_res(status, Json{{"error", std::move(msg)}});
  }

  // Returns a pointer into `users`: the caller must hold `mu` and must not use the pointer after
  // adding a user, which may move the vector. A missing header, another scheme or an unknown token
  // all give null.
  const FakeUser* user_for(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return nullptr;
    std::string v(it->value());
    if (v.rfind("Bearer ", 0) != 0) return nullptr;
    std::string tok = v.substr(7);
    for (const auto& u : users)
      if (u.token == tok) return &u;
    return nullptr;
  }

  // The pointer goes stale once a meeting is inserted or erased, and `mu` must be held for as long
  // as it is used.
  Json* find_transcript(const std::string& id) {
    for (auto& t : transcripts)
      if (t.is_object() && t.value("id", "") == id) return &t;
    return nullptr;
  }

  // One counter serves every prefix, so numbers do not repeat between kinds: the first sign-up on
  // a new server gets tok_1 and usr_2. The caller holds `mu`.
  std::string next_id(std::string_view prefix) { return std::string(prefix) + std::to_string(++counter); }

  // Fields in `extra` are laid over the defaults and replace them where names collide. The meeting
  // goes to the front, so lists come newest first.
  Json new_transcript(const std::string& title, std::uint64_t bytes, const Json& extra) {
    Json t = {{"id", next_id("tr_")}, {"title", title},
              {"text", "Transcribed meeting of " + std::to_string(bytes) + " bytes."},
              {"segments", Json::array({{{"id", "0"}, {"start", 0}, {"end", 1}, {"speaker", "A"},
                                          {"text", "Transcribed meeting of " + std::to_string(bytes) + " bytes."}}})},
              {"status", "completed"}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    transcripts.insert(transcripts.begin(), t);
    return t;
  }

  // In JSON-lines mode the reply is a progress line followed by the result line. The separator
  // "\r\n\n" puts a CRLF ending and an empty line between them, so a client's reader has to cope
  // with both.
  http::response<http::string_body> transcribe_reply(const Json& t) {
    if (!json_lines) return json_res(200, Json{{"transcript", t}});
    http::response<http::string_body> r;
    r.result(200);
    r.set(http::field::content_type, "application/x-ndjson");
    r.body() = Json{{"type", "progress"}, {"percent", 50}}.dump() + "\r\n\n" +
               Json{{"type", "done"}, {"transcript", t}}.dump() + "\n";
    return r;
  }

  // The route table, tried from top to bottom. `mu` is held for the whole call and is not
  // recursive, so the helpers used here must not lock it. Routes above the user check answer
  // anyone; below it an unknown token gets 401 even for a path that does not exist.
  http::response<http::string_body> handle(const http::request<http::string_body>& req) {
    std::lock_guard g(mu);
    std::string target(req.target());
    auto qpos = target.find('?');
    std::string path = qpos == std::string::npos ? target : target.substr(0, qpos);
    auto query = parse_query(qpos == std::string::npos ? std::string_view{} : std::string_view(target).substr(qpos + 1));
    auto segs = split_path(path);
    for (auto& s : segs) s = percent_decode(s);
    const std::string m(req.method_string());
    // A body that is not JSON (audio, multipart, empty) becomes null instead of an error. Lookups
    // through sv then give an empty string, as they do for missing or non-string fields.
    Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded()) body = Json();
    auto is = [&](std::initializer_list<std::string_view> want) {
      if (want.size() != segs.size()) return false;
      std::size_t i = 0;
      for (auto w : want) {
        if (w != "*" && w != segs[i]) return false;
        ++i;
      }
      return true;
    };
    auto sv = [&](const char* k) { return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string(); };

    // Anonymous calls.
    if (m == "GET" && is({"api", "auth", "me"})) {
      const FakeUser* u = user_for(req);
      // An unknown or absent token is not an error on this route: the reply is 200 with a null
      // user.
      return json_res(200, Json{{"emailMagicCodeAvailable", email_code}, {"user", u ? u->user : Json()}});
    }
    if (m == "POST" && is({"api", "auth", "email", "start"})) {
      if (sv("email").empty()) return error_res(400, "Email is required");
      return json_res(200, Json{{"ok", true}});
    }
    auto signed_in = [&](const FakeUser& u) { return json_res(200, Json{{"sessionToken", u.token}, {"user", u.user}}); };
    if (m == "POST" && is({"api", "auth", "email", "verify"})) {
      if (sv("code") != "123456") return error_res(400, "Invalid or expired code");
      for (const auto& u : users)
        if (u.user.value("email", "") == sv("email")) return signed_in(u);
      // An email not seen before gets an account on the spot. Its password is empty, and the login
      // route refuses empty passwords, so such an account can sign in by code but not by password.
      users.push_back({next_id("tok_"), Json{{"id", next_id("usr_")}, {"email", sv("email")}, {"name", ""}}, ""});
      return signed_in(users.back());
    }
    if (m == "POST" && is({"api", "auth", "login"})) {
      for (const auto& u : users)
        if (u.user.value("email", "") == sv("email") && !u.password.empty() && u.password == sv("password"))
          return signed_in(u);
      return error_res(401, "Invalid email or password");
    }
    if (m == "POST" && is({"api", "auth", "register"})) {
      for (const auto& u : users)
        if (u.user.value("email", "") == sv("email")) return error_res(409, "An account with this email already exists");
      users.push_back({next_id("tok_"), Json{{"id", next_id("usr_")}, {"email", sv("email")}, {"name", sv("name")}},
                       sv("password")});
      return signed_in(users.back());
    }
    if (m == "POST" && is({"api", "auth", "mobile-claim"})) {
      if (sv("code").rfind("TVR-", 0) != 0) return error_res(400, "Invalid or expired pairing code");
      // `users` is not empty here: start() adds the first user and nothing removes any.
      return signed_in(users.front());
    }

    const FakeUser* user = user_for(req);
    if (!user) return error_res(401, "Unauthorized");

    if (m == "GET" && is({"api", "mobile", "bootstrap"})) {
      if (bootstrap_override) return json_res(200, *bootstrap_override);
      Json orgs = Json::array({{{"id", "org_1"}, {"name", "Example Org"}}});
      Json listed = transcripts;
      if (workspace_orgs) {
        // Organisations set by the test: each workspace lists only its own meetings, as the cloud does.
        orgs = *workspace_orgs;
        // A missing header reads as an empty string, which matches meetings whose orgId is absent
        // or null. A request without the header therefore lists the meetings that belong to no
        // organisation.
        const std::string org(req["X-Tovren-Org-Id"]);
        listed = Json::array();
        for (const auto& t : transcripts) {
          const std::string own = t.contains("orgId") && t["orgId"].is_string() ? t["orgId"].get<std::string>() : "";
          if (own == org) listed.push_back(t);
        }
      }
      return json_res(200, Json{{"user", user->user}, {"orgs", orgs}, {"transcripts", listed}, {"glossary", glossary},
                                {"voiceprints", Json::array()}, {"activeOrgId", "org_1"},
                                {"emailMagicCodeAvailable", email_code}});
    }
    if (m == "POST" && is({"api", "dictation"})) {
      // The duration comes from the whole body at 32000 bytes a second: 64000 bytes report 2.0
      // seconds. The text is the configured one, whatever the audio holds.
      return json_res(200, Json{{"ok", true}, {"text", dictation_text}, {"rawText", dictation_text},
                                {"durationSeconds", static_cast<double>(req.body().size()) / 32000.0},
                                {"glossaryTermsApplied", Json::array()}});
    }
    if (m == "GET" && is({"api", "transcripts"})) {
      Json list = Json::array();
      // q is a case-insensitive substring search in title or text. For `starred` just the presence
      // of the key counts, so "starred=0" filters as well.
      std::string q = query.count("q") ? lower(query["q"]) : std::string();
      for (const auto& t : transcripts) {
        if (!q.empty() && lower(t.value("title", "")).find(q) == std::string::npos &&
            lower(t.value("text", "")).find(q) == std::string::npos)
          continue;
        if (query.count("starred") && !t.value("starred", false)) continue;
        list.push_back(t);
      }
      return json_res(200, Json{{"transcripts", list}});
    }
    if (segs.size() >= 3 && segs[0] == "api" && segs[1] == "transcripts") {
      Json* t = find_transcript(segs[2]);
      if (!t) return error_res(404, "Meeting not found");
      if (segs.size() == 3) {
        if (m == "GET") return json_res(200, Json{{"transcript", *t}});
        if (m == "PATCH") {
          // Fields are overwritten one by one; a null is stored as null and does not remove the
          // field. A body that is not an object changes nothing and still gets 200.
          if (body.is_object())
            for (auto& [k, v] : body.items()) (*t)[k] = v;
          return json_res(200, Json{{"transcript", *t}});
        }
        if (m == "DELETE") {
          std::string id = segs[2];
          // `t` points into this vector and is stale after the erase, so nothing below may use it.
          std::erase_if(transcripts, [&](const Json& x) { return x.value("id", "") == id; });
          http::response<http::string_body> r;
          r.result(204);
          return r;
        }
      }
      if (segs.size() == 4 && m == "POST") {
        if (segs[3] == "insights") {
          (*t)["insights"] = Json{{"summary", "Summary of " + t->value("title", "")}, {"actionItems", Json::array()}};
          return json_res(200, Json{{"insights", (*t)["insights"]}, {"transcript", *t}});
        }
        if (segs[3] == "share")
          return json_res(200, Json{{"url", "https://share.example/" + segs[2]},
                                    {"shareUrl", "https://share.example/" + segs[2]}});
        // Without an orgId in the body the field is set to null, which the bootstrap filter reads
        // as belonging to no organisation.
        if (segs[3] == "share-to-org") {
          (*t)["orgId"] = body.is_object() && body.contains("orgId") ? body["orgId"] : Json();
          return json_res(200, Json{{"ok", true}, {"transcript", *t}});
        }
        if (segs[3] == "ultimate") {
          (*t)["mode"] = "ultimate";
          return json_res(200, Json{{"transcript", *t}});
        }
      }
      if (segs.size() == 4 && m == "GET" && segs[3] == "export") {
        http::response<http::string_body> r;
        r.result(200);
        r.set(http::field::content_type, "text/markdown; charset=utf-8");
        r.body() = "# " + t->value("title", "") + "\n\n" + t->value("text", "") + "\n";
        return r;
      }
      if (segs.size() == 4 && (m == "GET" || m == "HEAD") && segs[3] == "audio") {
        http::response<http::string_body> r;
        r.result(200);
        r.set(http::field::content_type, "audio/wav");
        r.set(http::field::accept_ranges, "bytes");
        r.body() = tiny_wav();
        if (audio_bytes > r.body().size()) {
          // A long recording: the tiny header, then a byte pattern a reader can check position by position.
          if (long_audio.size() != audio_bytes) {
            // Byte i past the header is i % 251, so position 1000 holds 247. As 251 is prime, data
            // shifted by a power of two does not match by chance. The copied header still declares
            // 64 data bytes. The result is kept and rebuilt when audio_bytes changes.
            const std::size_t header = r.body().size();
            long_audio = r.body();
            long_audio.resize(audio_bytes);
            for (std::size_t i = header; i < audio_bytes; ++i) long_audio[i] = static_cast<char>(i % 251);
          }
          r.body() = long_audio;
        }
        // "bytes=N-" and "bytes=N-M", as an audio player asks while it seeks.
        if (auto range = req.find(http::field::range); range != req.end()) {
          const std::string v(range->value());
          const std::size_t total = r.body().size();
          // `last` starts at the final byte because "bytes=N-" fills in just `first`. For the
          // 108-byte file "bytes=100-" gives "bytes 100-107/108" and 8 bytes, and "bytes=100-500"
          // is clamped to the same. A start past the end or an unreadable range falls back to the
          // whole file with 200.
          std::size_t first = 0, last = total - 1;
          if (std::sscanf(v.c_str(), "bytes=%zu-%zu", &first, &last) >= 1 && first < total) {
            last = std::min(last, total - 1);
            r.result(206);
            r.set(http::field::content_range,
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
            r.body() = r.body().substr(first, last - first + 1);
          }
        }
        return r;
      }
    }
    if (m == "POST" && is({"api", "vault", "ask"})) {
      return json_res(200, Json{{"answer", "You asked: " + sv("question")}});
    }
    if (m == "POST" && is({"api", "glossary"})) {
      Json term = Json{{"id", next_id("gl_")}, {"term", sv("term")}};
      glossary.push_back(term);
      return json_res(200, Json{{"term", term}, {"glossary", glossary}});
    }
    if (m == "DELETE" && is({"api", "glossary", "*"})) {
      std::string id = segs[2];
      auto n = std::erase_if(glossary, [&](const Json& x) { return x.value("id", "") == id; });
      if (n == 0) return error_res(404, "Term not found");
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && is({"api", "meetings", "live", "start"})) {
      Json t = {{"id", next_id("tr_live_")}, {"title", sv("title")}, {"status", "live"}, {"segments", Json::array()},
                {"text", ""}, {"sourcePlatform", sv("sourcePlatform")}, {"language", sv("language")}, {"mode", sv("mode")}};
      transcripts.insert(transcripts.begin(), t);
      // Indexing creates an empty entry, so live_session() finds the meeting before any audio or
      // socket arrives.
      live_info[t["id"].get<std::string>()];
      return json_res(200, Json{{"transcript", t}});
    }
    if (m == "POST" && is({"api", "meetings", "live", "*", "append"})) {
      if (!find_transcript(segs[3])) return error_res(404, "Live meeting not found");
      auto& info = live_info[segs[3]];
      info.bytes += req.body().size();
      // Each append is taken to begin with a 44-byte WAV header, as long as the one tiny_wav
      // writes. Dropping it leaves samples that join up: a 100-byte body adds 56 bytes here but
      // 100 to info.bytes.
      if (req.body().size() > 44) info.appended_audio += req.body().substr(44);
      info.appends += 1;
      return json_res(200, Json{{"ok", true}, {"receivedBytes", info.bytes}, {"transcript", *find_transcript(segs[3])}});
    }
    if (m == "POST" && is({"api", "meetings", "live", "*", "finalize"})) {
      Json* t = find_transcript(segs[3]);
      if (!t) return error_res(404, "Live meeting not found");
      // The meeting keeps the notes the finalize gives (a later edit of them then shows over these).
      auto ct = req.find(http::field::content_type);
      const std::string ctype = ct == req.end() ? std::string() : std::string(ct->value());
      // Lowering is for the type test alone; parse_multipart gets the original value because
      // boundaries are case-sensitive.
      if (lower(ctype).rfind("multipart/form-data", 0) == 0) {
        for (const auto& p : parse_multipart(ctype, req.body()))
          if (p.name == "meetingNotes") (*t)["meetingNotes"] = p.data;
      } else if (body.is_object() && body.contains("meetingNotes") && body["meetingNotes"].is_string()) {
        (*t)["meetingNotes"] = body["meetingNotes"];
      }
      (*t)["status"] = "completed";
      return json_res(200, Json{{"transcript", *t}});
    }
    if (m == "POST" && is({"api", "uploads", "init"})) {
      // Only a non-negative JSON integer passes: -1, 1.5 and "10" are all answered with 400.
      if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned())
        return error_res(400, "size is required");
      std::string id = next_id("up_");
      uploads[id] = UploadInfo{sv("filename"), body["size"].get<std::uint64_t>(), sv("mimeType")};
      Json r = {{"uploadId", id}};
      // The override is stored as raw JSON and sent as it is, so a test can also offer a client a
      // zero, a string or null here.
      if (chunk_bytes) r["chunkBytes"] = *chunk_bytes;
      else r["chunkBytes"] = 1048576;
      return json_res(200, r);
    }
    if (m == "PUT" && is({"api", "uploads", "*", "chunk"})) {
      auto it = uploads.find(segs[2]);
      if (it == uploads.end()) return error_res(404, "Upload not found");
      std::uint64_t index = 0;
      // A missing index reads as an empty string. The whole text must be a number, so "", "3x" and
      // "-1" are refused. Chunks may come in any order.
      const std::string& index_text = query["index"];
      auto [end, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
      if (index_text.empty() || ec != std::errc() || end != index_text.data() + index_text.size())
        return error_res(400, "index is required");
      std::string& held = it->second.chunk_data[index];
      // Takes the old chunk's size off before replacing it, which keeps `received` the sum of what
      // is held: resending a 100-byte chunk as 80 bytes lowers it by 20. A new index starts as an
      // empty string and takes off nothing.
      it->second.received -= held.size();
      held = req.body();
      it->second.received += held.size();
      it->second.chunks += 1;
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && is({"api", "uploads", "*", "complete"})) {
      auto it = uploads.find(segs[2]);
      if (it == uploads.end()) return error_res(404, "Upload not found");
      const auto& held = it->second.chunk_data;
      // Keys are unique and sorted, so the largest index plus one equals the count exactly when 0
      // to n - 1 are all there: {0, 1, 3} gives 4 against 3. An upload declared with size 0 and
      // sent no chunks can complete.
      const bool gapless = held.empty() || held.rbegin()->first + 1 == held.size();
      if (it->second.received != it->second.size || !gapless) return error_res(400, "Upload is incomplete");
      it->second.completed = true;
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && is({"api", "transcribe"})) {
      auto ct = req.find(http::field::content_type);
      std::string ctype = ct == req.end() ? std::string() : std::string(ct->value());
      if (lower(ctype).rfind("multipart/form-data", 0) == 0) {
        auto parts = parse_multipart(ctype, req.body());
        std::string title;
        // Points into `parts`, which is not changed afterwards. Form fields other than audio and
        // title end up as string fields on the new meeting.
        const FormPart* audio = nullptr;
        Json extra = Json::object();
        for (const auto& p : parts) {
          if (p.name == "audio") audio = &p;
          else if (p.name == "title") title = p.data;
          else extra[p.name] = p.data;
        }
        if (!audio || audio->data.empty()) return error_res(400, "No audio file");
        return transcribe_reply(new_transcript(title, audio->data.size(), extra));
      }
      std::string up = sv("uploadId");
      auto it = uploads.find(up);
      // A missing uploadId reads as an empty string, which is no key in `uploads`, since those all
      // come from next_id. The upload stays after use, so the same id can be transcribed again.
      if (it == uploads.end() || !it->second.completed) return error_res(400, "Unknown or incomplete upload");
      Json extra = Json::object();
      for (const char* k : {"mode", "sourceType", "sourcePlatform", "language"})
        if (body.contains(k)) extra[k] = body[k];
      return transcribe_reply(new_transcript(sv("title"), it->second.size, extra));
    }
    return error_res(404, "Not found");
  }

  // Routes under /__fake/ that steer the server over HTTP, for tests that do not share its
  // process. Targets are compared whole, query string included. Unlike handle(), each branch takes
  // the lock itself, because owner_requests() locks too.
  http::response<http::string_body> control(const http::request<http::string_body>& req) {
    std::string target(req.target());
    const std::string m(req.method_string());
    Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded()) body = Json::object();
    if (m == "GET" && target == "/__fake/requests") {
      Json list = Json::array();
      for (const auto& r : owner_requests()) {
        Json h = Json::object();
        // Names are lowered so that callers can look them up without knowing the sent case; a
        // header sent twice keeps its last value.
        for (const auto& [k, v] : r.headers) h[lower(k)] = v;
        // "body" as text for small UTF-8 bodies; "bodyBase64" carries any body byte for byte (audio).
        const bool text_body = r.body.size() <= 65536 && text::is_valid_utf8(r.body);
        list.push_back({{"method", r.method}, {"target", r.target}, {"headers", h}, {"body", text_body ? r.body : std::string()},
                        {"bodyBase64", base64(r.body)}, {"bodyBytes", r.body.size()}});
      }
      return json_res(200, list);
    }
    if (m == "DELETE" && target == "/__fake/requests") {
      std::lock_guard g(mu);
      recorded.clear();
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && target == "/__fake/users") {
      std::lock_guard g(mu);
      users.push_back({body.value("token", ""), body.value("user", Json::object()), body.value("password", "")});
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && target == "/__fake/faults") {
      // Anything left out takes a default, so {"path": "/api/transcripts"} makes the next GET of
      // it fail once with 500. Extra headers, hold and trickle cannot be set from here; inject()
      // takes a full Fault.
      Fault f;
      f.status = body.value("status", 500);
      f.body = body.value("body", "");
      f.content_type = body.value("contentType", "application/json");
      f.delay = std::chrono::milliseconds(body.value("delayMs", 0));
      f.drop = body.value("drop", false);
      f.cut_body = body.value("cutBody", false);
      f.delay_only = body.value("delayOnly", false);
      f.framing = body.value("framing", "");
      // Set only when given, because 0 has a meaning of its own: it cuts the whole body, while no
      // value means no cut.
      if (body.contains("cutAt")) f.cut_at = body["cutAt"].get<std::size_t>();
      f.stall = body.value("stall", false);
      f.times = body.value("times", 1);
      std::lock_guard g(mu);
      faults.push_back({body.value("method", "GET"), body.value("path", ""), f});
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "DELETE" && target == "/__fake/faults") {
      std::lock_guard g(mu);
      faults.clear();
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && target == "/__fake/transcripts") {
      std::lock_guard g(mu);
      transcripts.insert(transcripts.begin(), body);
      return json_res(200, Json{{"ok", true}});
    }
    if (m == "POST" && target == "/__fake/settings") {
      std::lock_guard g(mu);
      // Keys that are absent leave their setting alone, so a test can change one at a time.
      if (body.contains("emailMagicCodeAvailable")) email_code = body["emailMagicCodeAvailable"].get<bool>();
      if (body.contains("chunkBytes")) chunk_bytes = body["chunkBytes"];
      if (body.contains("transcribeJsonLines")) json_lines = body["transcribeJsonLines"].get<bool>();
      if (body.contains("dictationText")) dictation_text = body["dictationText"].get<std::string>();
      if (body.contains("audioBytes")) audio_bytes = body["audioBytes"].get<std::size_t>();
      if (body.contains("orgs")) workspace_orgs = body["orgs"];
      return json_res(200, Json{{"ok", true}});
    }
    auto segs = split_path(target);
    // What a meeting's live socket carried: the audio frames and whether the stop text came.
    if (m == "GET" && segs.size() == 3 && segs[1] == "live") {
      std::lock_guard g(mu);
      auto it = live_info.find(percent_decode(segs[2]));
      if (it == live_info.end()) return error_res(404, "No live session");
      const LiveSessionInfo& info = it->second;
      return json_res(200, Json{{"frames", info.frames}, {"bytes", info.bytes}, {"stopReceived", info.stop_received},
                                {"bytesAtStop", info.bytes_at_stop}, {"closed", info.closed}, {"appends", info.appends}});
    }
    if (m == "POST" && segs.size() == 5 && segs[1] == "live" && segs[4] == "push") {
      push_on_io(percent_decode(segs[2]), body.value("message", Json::object()));
      return json_res(200, Json{{"ok", true}});
    }
    return error_res(404, "Not found");
  }

  std::vector<RecordedRequest> owner_requests() {
    std::lock_guard g(mu);
    return recorded;
  }

  // Must run on the server thread, as it uses `conns` and the outboxes without a lock. Every open
  // socket of the meeting gets the message; with none open it is dropped, not kept for later.
  void push_on_io(const std::string& id, const Json& msg) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    for (auto& w : it->second)
      if (auto c = w.lock(); c && !c->closed) c->send(msg.dump());
  }

  // The one place that writes to an accepted live socket, so queued messages go out one at a time
  // and in order. The shared_ptr parameter keeps the connection alive while a write or wait is
  // pending. `msg` is a local because the buffer handed to async_write must outlive the write.
  static asio::awaitable<void> live_writer(std::shared_ptr<LiveConn> c) {
    for (;;) {
      while (!c->outbox.empty() && !c->closed) {
        std::string msg = std::move(c->outbox.front());
        c->outbox.pop_front();
        c->ws.text(true);
        beast::error_code ec;
        co_await c->ws.async_write(asio::buffer(msg), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          // Tells push_on_io to stop queueing for this socket.
          c->closed = true;
          co_return;
        }
      }
      if (c->closed) co_return;
      // The timer has no real deadline; it sleeps until send() or the end of live_socket cancels
      // it. All of this runs on one thread with no suspension between the empty check and the
      // wait, so a message cannot slip in between unnoticed.
      c->wake.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await c->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  asio::awaitable<void> live_socket(beast::tcp_stream stream, http::request<http::string_body> req,
                                    RecordedRequest rec) {
    // From a fault on this route just the status and the body are used; delay, hold, drop and
    // framing play no part.
    std::optional<Fault> fault = record_and_take_fault(rec);
    auto segs = split_path(rec.path());
    bool ok_path = segs.size() == 5 && segs[0] == "api" && segs[1] == "meetings" && segs[2] == "live" && segs[4] == "stream";
    std::string id = ok_path ? percent_decode(segs[3]) : std::string();
    bool authorised;
    LiveBehaviour behaviour;
    {
      std::lock_guard g(mu);
      authorised = user_for(req) != nullptr;
      // A copy for the lifetime of this socket: set_live_behaviour() affects sockets opened later,
      // not this one.
      behaviour = live;
    }
    // Refusals go out as plain HTTP before the WebSocket handshake, so the client sees a failed
    // upgrade with a status. The meeting itself need not exist; any id with a valid token is
    // accepted.
    if (fault || !ok_path || !authorised) {
      http::response<http::string_body> res =
          fault ? json_res(static_cast<unsigned>(fault->status), Json::parse(fault->body, nullptr, false).is_discarded() ? Json() : Json::parse(fault->body))
                : error_res(ok_path ? 401 : 404, ok_path ? "Unauthorized" : "Not found");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      co_return;
    }
    auto c = std::make_shared<LiveConn>(std::move(stream));
    c->id = id;
    c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    beast::error_code ec;
    co_await c->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard g(mu);
      auto& info = live_info[id];
      // On a reconnect the query and headers are those of the latest socket, while bytes, frames
      // and audio carry on from the earlier ones.
      info.query.clear();
      for (auto& [k, v] : parse_query(rec.query())) info.query.push_back(k + "=" + v);
      info.headers = rec.headers;
      info.closed = false;
    }
    conns[id].push_back(c);
    asio::co_spawn(io, live_writer(c), asio::detached);
    if (behaviour.first_message) c->send(*behaviour.first_message);
    else if (behaviour.send_session_started) c->send(Json{{"type", "session_started"}}.dump());
    beast::flat_buffer buf;
    std::uint64_t seconds_sent = 0;
    for (;;) {
      buf.clear();
      co_await c->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      // Binary frames are audio; text frames are control messages, read further down.
      if (!c->ws.got_text()) {
        std::uint64_t total;
        {
          std::lock_guard g(mu);
          auto& info = live_info[id];
          info.bytes += buf.size();
          info.frames += 1;
          info.frame_times.push_back(std::chrono::steady_clock::now());
          info.audio += beast::buffers_to_string(buf.data());
          total = info.bytes;
        }
        // `total` covers the whole meeting, earlier sockets included, so a reconnect past the
        // limit is dropped at its first frame. Closing the TCP layer directly skips the WebSocket
        // close handshake and looks like a lost connection.
        if (behaviour.drop_after_bytes && total >= *behaviour.drop_after_bytes) {
          beast::get_lowest_layer(c->ws).close();
          break;
        }
        if (behaviour.turns) {
          c->send(Json{{"type", "partial"}, {"text", "hearing " + std::to_string(total) + " bytes"}}.dump());
          // One turn per full 64000 bytes: at 150000 bytes two turns are out, and the third comes
          // at 192000. A loop is used because one large frame can complete several seconds.
          // seconds_sent starts at zero for each socket, so a reconnect sends the earlier turns
          // again.
          while ((seconds_sent + 1) * 64000 <= total) {
            ++seconds_sent;
            c->send(Json{{"type", "turn"},
                         {"turn", {{"text", "Second " + std::to_string(seconds_sent)}, {"start", seconds_sent - 1},
                                   {"end", seconds_sent}, {"speaker", "A"}}}}
                        .dump());
          }
        }
        continue;
      }
      Json msg = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (msg.is_object() && msg.value("type", "") == "stop") {
        {
          std::lock_guard g(mu);
          live_info[id].stop_received = true;
          // Kept apart from the running count so that a test can tell whether audio still came
          // after the stop. The loop reads on until the client closes or an error ends it.
          live_info[id].bytes_at_stop = live_info[id].bytes;
          live_info[id].stop_at = std::chrono::steady_clock::now();
        }
        if (behaviour.answer_stop) c->send(Json{{"type", "stopped"}}.dump());
      }
    }
    // Set before the cancel: the writer wakes, sees `closed` and returns. Without both steps it
    // would sleep on and keep the connection alive.
    c->closed = true;
    c->wake.cancel();
    {
      std::lock_guard g(mu);
      live_info[id].closed = true;
    }
    std::erase_if(conns[id], [&](const std::weak_ptr<LiveConn>& w) { return w.expired() || w.lock() == c; });
  }

  // fault.times in here is the live countdown; record_and_take_fault hands out copies.
  struct FaultEntry {
    std::string method;
    std::string pattern;
    Fault fault;
  };

  // First member, so it exists before the acceptor that is built on it and is destroyed last. A
  // single thread runs it, which is what lets coroutines share `conns` and the outboxes without a
  // lock.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  std::thread thread;
  std::uint16_t bound_port = 0;
  std::uint64_t connections = 0;  // accepted so far; only the server thread counts

  // Guards the state below it that the test's thread and the server thread both use, apart from
  // the atomic counter and `conns`. It is not recursive and must not be held across a co_await.
  mutable std::mutex mu;
  std::vector<FakeUser> users;
  std::vector<Json> transcripts;
  std::vector<Json> glossary;
  std::map<std::string, UploadInfo> uploads;
  std::vector<FaultEntry> faults;
  std::vector<RecordedRequest> recorded;
  std::optional<Json> bootstrap_override;
  std::optional<Json> workspace_orgs;  // set by a test: the organisations, each listing only its own meetings
  bool email_code = true;
  std::optional<Json> chunk_bytes;
  bool json_lines = false;
  std::string dictation_text = "hello from the cloud";
  std::size_t audio_bytes = 0;  // a meeting's audio is this long when larger than the tiny file
  std::string long_audio;       // built once for audio_bytes
  LiveBehaviour live;
  std::map<std::string, LiveSessionInfo> live_info;
  std::uint64_t counter = 0;
  std::uint64_t releases = 0;  // release_held() calls so far
  std::atomic<int> open_trickle_count{0};
  // io thread only
  std::map<std::string, std::vector<std::weak_ptr<LiveConn>>> conns;
};

FakeCloud::FakeCloud() : FakeCloud(0) {}
FakeCloud::FakeCloud(std::uint16_t port) : impl_(std::make_shared<Impl>()) { impl_->start(port); }
// Joins the server thread before Impl is released, so coroutines and posted handlers may hold
// plain pointers to it.
FakeCloud::~FakeCloud() { impl_->stop(); }

std::uint16_t FakeCloud::port() const { return impl_->bound_port; }
std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeCloud::add_user(FakeUser user) {
  std::lock_guard g(impl_->mu);
  impl_->users.push_back(std::move(user));
}

// Faults are tried in the order they were added, so a broad pattern injected first hides a
// narrower one added later.
void FakeCloud::inject(std::string method, std::string path_pattern, Fault fault) {
  std::lock_guard g(impl_->mu);
  impl_->faults.push_back({std::move(method), std::move(path_pattern), std::move(fault)});
}

void FakeCloud::clear_faults() {
  std::lock_guard g(impl_->mu);
  impl_->faults.clear();
}

// Lets go of every request held so far at once; one recorded after this call waits for the next.
// Held replies poll every 10 ms, so they go out shortly afterwards and not within this call.
void FakeCloud::release_held() {
  std::lock_guard g(impl_->mu);
  ++impl_->releases;
}

int FakeCloud::open_trickles() const { return impl_->open_trickle_count.load(); }

std::vector<RecordedRequest> FakeCloud::requests() const { return impl_->owner_requests(); }

// Works on a copy of the list, so moving entries out leaves the recording untouched. The pattern
// is matched against the path as sent, still percent-encoded and without its query.
std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view method, std::string_view path_pattern) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && path_matches(path_pattern, r.path())) out.push_back(std::move(r));
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard g(impl_->mu);
  impl_->recorded.clear();
}

void FakeCloud::add_transcript(Json transcript) {
  std::lock_guard g(impl_->mu);
  impl_->transcripts.insert(impl_->transcripts.begin(), std::move(transcript));
}

// Returns a copy, since a pointer from find_transcript must not be used once the lock is gone.
std::optional<Json> FakeCloud::transcript(const std::string& id) const {
  std::lock_guard g(impl_->mu);
  if (auto* t = impl_->find_transcript(id)) return *t;
  return std::nullopt;
}

std::vector<Json> FakeCloud::transcripts() const {
  std::lock_guard g(impl_->mu);
  return impl_->transcripts;
}

// An empty optional brings back the built reply; a value is sent as it is with status 200.
void FakeCloud::set_bootstrap_override(std::optional<Json> reply) {
  std::lock_guard g(impl_->mu);
  impl_->bootstrap_override = std::move(reply);
}

void FakeCloud::set_email_code_available(bool available) {
  std::lock_guard g(impl_->mu);
  impl_->email_code = available;
}

void FakeCloud::set_chunk_bytes(std::optional<Json> chunk_bytes) {
  std::lock_guard g(impl_->mu);
  impl_->chunk_bytes = std::move(chunk_bytes);
}

void FakeCloud::set_transcribe_json_lines(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->json_lines = on;
}

void FakeCloud::set_dictation_text(std::string text) {
  std::lock_guard g(impl_->mu);
  impl_->dictation_text = std::move(text);
}

// Gives 0 both for an unknown id and for an upload without chunks; upload_data() tells the two
// apart. The number can fall when a chunk is replaced by a shorter one.
std::uint64_t FakeCloud::upload_bytes(const std::string& upload_id) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->uploads.find(upload_id);
  return it == impl_->uploads.end() ? 0 : it->second.received;
}

std::optional<std::string> FakeCloud::upload_data(const std::string& upload_id) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->uploads.find(upload_id);
  if (it == impl_->uploads.end()) return std::nullopt;
  std::string out;
  out.reserve(it->second.received);
  // The map is ordered by index, so the bytes come out in file order whatever the order of
  // arrival. A gap is not marked: chunks 0 and 2 are simply joined.
  for (const auto& [index, bytes] : it->second.chunk_data) out += bytes;
  return out;
}

// The id counter runs on, so a later upload does not reuse an id from before.
void FakeCloud::clear_uploads() {
  std::lock_guard g(impl_->mu);
  impl_->uploads.clear();
}

// The ids come in text order, not by age: "up_10" sorts before "up_2".
std::vector<std::string> FakeCloud::upload_ids() const {
  std::lock_guard g(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : impl_->uploads) out.push_back(k);
  return out;
}

void FakeCloud::set_live_behaviour(LiveBehaviour b) {
  std::lock_guard g(impl_->mu);
  impl_->live = std::move(b);
}

std::optional<LiveSessionInfo> FakeCloud::live_session(const std::string& id) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->live_info.find(id);
  if (it == impl_->live_info.end()) return std::nullopt;
  return it->second;
}

// Returns before anything is sent, and the message is lost if no socket is open for the meeting
// when the server thread gets to it. Pushes keep their order because they are posted to one queue.
void FakeCloud::live_push(const std::string& id, Json message) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, id, message = std::move(message)] { impl->push_on_io(id, message); });
}

}  // namespace tovren::test
