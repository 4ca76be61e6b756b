#pragma once
// The control routes end to end, on the shared route fixture, with the UI events recorded too, and
// requests written byte for byte where the pages' client would add or decode something.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace tovren::test {

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection with exactly these header lines, the reply body taken byte for byte
// (the pages' client decodes text and adds headers of its own).
inline RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::string& extra_headers = "", const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  RawReply r;
  const std::size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  r.status = std::stoi(r.head.substr(9, 3));
  return r;
}
inline RawReply raw_get(std::uint16_t port, const std::string& target, const std::string& extra_headers = "") {
  return raw_request(port, "GET", target, extra_headers);
}

class ControlRoutes : public LocalRoutesTest {
 protected:
  void SetUp() override {
    LocalRoutesTest::SetUp();
    subscribe_events();
  }

  using LocalRoutesTest::post;
  // A POST with an empty JSON object.
  LocalReply post(const std::string& target) { return LocalRoutesTest::post(target, Json::object()); }

  std::string auth_header() { return "x-tovren-desktop-token: " + state->ui_token + "\r\n"; }

  // Every UI event sent since the last call, in order.
  std::vector<UiEvent> drain_events() {
    std::vector<UiEvent> out;
    UiEvent e;
    while (events->try_recv(e) == EventBus::Receiver::Status::Event) out.push_back(e);
    return out;
  }
  static std::vector<UiEvent> named(const std::vector<UiEvent>& all, std::string_view name) {
    std::vector<UiEvent> out;
    for (const auto& e : all)
      if (e.name == name) out.push_back(e);
    return out;
  }
};

}  // namespace tovren::test
