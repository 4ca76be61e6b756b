/*
 * Each request gets its own loopback connection and is written in one send; the reply is then
 * gathered until the peer closes, an error occurs or it stays silent too long. A status still at 0
 * means no HTTP/1.1 status line arrived.
 */
#pragma once
// Bare HTTP/1.1 requests over loopback, enough to see what the local server answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tovren::test {

struct HttpReply {
  int status = 0;
  std::string body;  // headers and body as received
};

// Each line in extra_headers must end with CRLF, because the next header or the blank line is
// appended straight after it.
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& extra_headers = "", const std::string& body = "") {
  HttpReply r;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  // The limit holds for each recv, not for the whole reply.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  // An empty POST still states a length of 0.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  [[maybe_unused]] auto sent = send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // In "HTTP/1.1 200 OK" the code fills bytes 9 to 11, so 12 bytes are the least that hold it.
  if (all.rfind("HTTP/1.1 ", 0) == 0 && all.size() >= 12) r.status = std::stoi(all.substr(9, 3));
  r.body = std::move(all);
  return r;
}

inline HttpReply http_get(std::uint16_t port, const std::string& target) { return http_request(port, "GET", target); }

}  // namespace tovren::test
