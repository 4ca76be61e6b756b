#pragma once
// A TCP relay in front of the fake cloud that can go silent the way a dropped network does: the
// WebSocket connections open at that moment stop forwarding in both directions (nothing is closed, no
// byte is answered), while new connections are relayed as before. Its receiving side keeps a small
// buffer, so a sender into a silent connection gets stuck soon, as it does on a real network.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tovren::test {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port), acceptor_(io_) {
    using boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    // Inherited by the accepted sockets; set before listening so the advertised window stays small.
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(this), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpRelay() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      io_.stop();
    });
    thread_.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every WebSocket connection open now goes silent for good.
  void stall_websockets() {
    std::lock_guard g(mutex_);
    for (auto& p : pairs_)
      if (p->websocket) p->stalled = true;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Pair {
    explicit Pair(boost::asio::io_context& io) : client(io), server(io) {}
    tcp::socket client;
    tcp::socket server;
    std::atomic<bool> websocket{false};
    std::atomic<bool> stalled{false};
  };

  static boost::asio::awaitable<void> accept_loop(TcpRelay* self) {
    for (;;) {
      auto pair = std::make_shared<Pair>(self->io_);
      boost::system::error_code ec;
      co_await self->acceptor_.async_accept(pair->client, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      co_await pair->server.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), self->upstream_port_),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) continue;
      {
        std::lock_guard g(self->mutex_);
        self->pairs_.push_back(pair);
      }
      boost::asio::co_spawn(self->io_, pump(pair, true), boost::asio::detached);
      boost::asio::co_spawn(self->io_, pump(pair, false), boost::asio::detached);
    }
  }

  // Copies one direction. A stalled pair stops reading, so what the sender pushes piles up in buffers.
  static boost::asio::awaitable<void> pump(std::shared_ptr<Pair> pair, bool upstream) {
    tcp::socket& from = upstream ? pair->client : pair->server;
    tcp::socket& to = upstream ? pair->server : pair->client;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from.async_read_some(boost::asio::buffer(buf),
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (pair->stalled) co_return;
      if (ec) break;
      if (upstream && !pair->websocket) {
        std::string head(buf.data(), n);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head.find("upgrade: websocket") != std::string::npos) pair->websocket = true;
      }
      co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || pair->stalled) break;
    }
    if (pair->stalled) co_return;
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t upstream_port_;
  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::thread thread_;
};

}  // namespace tovren::test
