#pragma once
// A small blocking HTTP/1.1 client over a raw loopback socket, so tests can send exactly the bytes they
// mean (odd headers, bad bodies) and read event streams piece by piece.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tovren::test {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after the reply
  bool complete = true;  // a chunked body reached its last chunk
};

class Conn {
 public:
  explicit Conn(std::uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& bytes);
  // Sends as much as the peer takes before it closes; returns the bytes sent.
  std::size_t send_until_closed(const std::string& bytes);
  // Reads one reply; the body is read by Content-Length, by its chunks, else until the connection closes.
  // A head of a chunked reply (head_request true) leaves read_until reading the decoded body.
  Reply read_reply(bool head_request = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads whatever arrives until `until` is in the received text or the time is up; returns all text
  // received so far on this connection beyond what read_reply consumed.
  std::string read_until(const std::string& until, std::chrono::milliseconds timeout);
  // True when the peer has closed the connection (waits up to `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::milliseconds timeout);
  void decode_chunks();
  int fd_ = -1;
  std::string buf_;
  // A chunked body: its bytes as received, decoded into buf_ chunk by chunk.
  bool chunked_ = false;
  bool ended_chunks_ = false;
  std::string raw_;
  bool eof_ = false;
};

// One request on a fresh connection.
Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::map<std::string, std::string>& headers = {}, const std::string& body = "");
std::string request_text(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

}  // namespace tovren::test
