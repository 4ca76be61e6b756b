/*
 * Speaks HTTP/1.1 over a plain loopback socket, so that tests control the exact bytes sent and see
 * how a reply ends. http() does one exchange: request_text builds the bytes, a Conn sends them and
 * read_reply parses the answer. All input comes through fill, which adds to buf_ directly or,
 * while chunked_ is set, to raw_, from where decode_chunks moves the payload to buf_. The reading
 * methods therefore see decoded data, and they share buf_, so what one leaves there the next one
 * finds.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace tovren::test {

Conn::Conn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::send(const std::string& bytes) {
  if (send_until_closed(bytes) != bytes.size()) throw std::runtime_error("send failed");
}

std::size_t Conn::send_until_closed(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE would
    // end the test program. A partial send just moves off forward.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  return off;
}

// True only when new bytes came in. False means a timeout or the end of the connection; eof_ tells
// which, and once set it stays set.
bool Conn::fill(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  if (chunked_) {
    raw_.append(tmp, static_cast<std::size_t>(n));
    decode_chunks();
  } else {
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

// Takes whole chunks only; a partial one waits in raw_ for the next fill. For "5\r\nhello\r\n" eol
// is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be there before "hello" moves to buf_. The
// closing "0\r\n\r\n" takes eol + 4 = 5 bytes.
void Conn::decode_chunks() {
  while (chunked_) {
    const std::size_t eol = raw_.find("\r\n");
    if (eol == std::string::npos) return;
    const std::size_t size = std::stoull(raw_.substr(0, eol), nullptr, 16);
    if (size == 0) {
      if (raw_.size() < eol + 4) return;
      raw_.erase(0, eol + 4);
      chunked_ = false;
      ended_chunks_ = true;
      return;
    }
    if (raw_.size() < eol + 2 + size + 2) return;
    buf_.append(raw_, eol + 2, size);
    raw_.erase(0, eol + 2 + size + 2);
  }
}

Reply Conn::read_reply(bool head_request, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // One deadline covers the whole reply. It is held at zero because poll waits without limit on
    // a negative timeout.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(left())) throw std::runtime_error("no reply head");
  Reply r;
  const std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  // The status follows the nine characters of "HTTP/1.1 ".
  r.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = next;
  }
  if (auto it = r.headers.find("transfer-encoding"); it != r.headers.end() && it->second == "chunked") {
    // What follows on the connection is the decoded body, as far as its chunks are in.
    chunked_ = true;
    ended_chunks_ = false;
    // Bytes read along with the head are still in chunk form. They are decoded at once, since the
    // whole body may be in already and no further fill would bring more.
    raw_ = std::move(buf_);
    buf_.clear();
    decode_chunks();
  }
  if (!head_request) {
    if (ended_chunks_ || chunked_) {
      while (chunked_ && fill(left())) {
      }
      r.body = std::move(buf_);
      // A chunked body cut off midway does not throw, unlike a short Content-Length body below:
      // the chunks received so far are returned with complete false.
      r.complete = ended_chunks_;
      buf_ = std::move(raw_);
      raw_.clear();
      chunked_ = false;
    } else if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      const std::size_t len = std::stoull(it->second);
      while (buf_.size() < len)
        if (!fill(left())) throw std::runtime_error("short body");
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else {
      // Without a length the body runs until the peer closes or the time is up.
      while (fill(left())) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
  }
  if (auto it = r.headers.find("connection"); it != r.headers.end() && it->second == "close") r.closed = true;
  return r;
}

// Returns all that is buffered and removes nothing, also when the text never came, so the caller
// must check for it.
std::string Conn::read_until(const std::string& until, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  return buf_;
}

bool Conn::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Data that arrives while waiting for the close is kept in the buffer.
    fill(left);
  }
  return true;
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string s = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    s += k + ": " + v + "\r\n";
    // Names are matched in this exact spelling. A length given by the caller is sent as it is,
    // even if it does not fit the body.
    if (k == "Content-Length" || k == "Transfer-Encoding") has_length = true;
  }
  if (!has_length && (!body.empty() || method == "POST" || method == "PATCH"))
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n" + body;
  return s;
}

Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::map<std::string, std::string>& headers, const std::string& body) {
  Conn c(port);
  // The server may refuse before taking the whole body; its reply is read all the same.
  c.send_until_closed(request_text(method, target, headers, body));
  // A reply to HEAD may state a Content-Length but carries no body, so waiting for one would fail.
  return c.read_reply(method == "HEAD");
}

}  // namespace tovren::test
