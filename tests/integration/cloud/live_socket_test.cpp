/*
 * Connects a blocking WebSocket client to an in-process fake cloud and checks both sides of a live
 * transcription. The first test creates a meeting over HTTP, opens the stream under the id it got
 * back, sends one frame of audio, and reads the replies in the order they must arrive. It then
 * compares what the fake recorded about the session. Each read waits for a message, so a reply
 * that never comes stalls the test instead of failing it. The second test covers a refused
 * handshake and a scripted first message.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The fake cloud's live-transcription socket, driven by a plain WebSocket client.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api_client/endpoints.h"
#include "cloud_test_util.h"

namespace tovren::api_client {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct LiveClient {
  boost::asio::io_context io;
  // Built on io, so io has to stay declared before it.
  websocket::stream<tcp::socket> ws{io};

  void open(std::uint16_t port, const std::string& target, const std::string& token) {
    tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // The decorator edits the upgrade request while the handshake builds it, so it must be set
    // before handshake is called.
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
      req.set("X-Tovren-Skip-Org", "1");
    }));
    ws.handshake("127.0.0.1", target);
  }
  Json read() {
    // A fresh buffer per call keeps one message from being parsed together with the next.
    beast::flat_buffer buf;
    ws.read(buf);
    return Json::parse(beast::buffers_to_string(buf.data()));
  }
};

TEST(FakeLiveSocket, SpeaksTheLiveProtocol) {
  test::FakeCloud cloud;
  HttpClients client = *build_http_clients();
  auto cfg = test::signed_in_config(cloud);
  Json live = test::run_task(cloud_start_live_meeting(client, cfg, "Sync", "Zoom"));
  std::string id = live["transcript"]["id"];

  LiveClient c;
  c.open(cloud.port(), endpoints::live_stream(id, "auto", "flagship"), std::string(test::FakeCloud::kDefaultToken));
  EXPECT_EQ(c.read(), (Json{{"type", "session_started"}}));

  c.ws.binary(true);
  // At the 16000 Hz and two channels of the query, with two bytes a sample, 64000 bytes last one
  // second, hence the turn from 0 to 1.
  std::string pcm(64000, '\0');
  c.ws.write(boost::asio::buffer(pcm));
  EXPECT_EQ(c.read()["type"], "partial");
  Json turn = c.read();
  EXPECT_EQ(turn["type"], "turn");
  EXPECT_EQ(turn["turn"]["start"], 0);
  EXPECT_EQ(turn["turn"]["end"], 1);
  EXPECT_EQ(turn["turn"]["speaker"], "A");

  cloud.live_push(id, Json{{"type", "retrospective_patch"}});
  EXPECT_EQ(c.read()["type"], "retrospective_patch");

  c.ws.text(true);
  c.ws.write(boost::asio::buffer(std::string(R"({"type":"stop"})")));
  EXPECT_EQ(c.read(), (Json{{"type", "stopped"}}));
  c.ws.close(websocket::close_code::normal);

  // The server notes the close on its own time, so this polls for up to a second.
  for (int i = 0; i < 100 && !cloud.live_session(id)->closed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto info = cloud.live_session(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bytes, 64000u);
  EXPECT_EQ(info->frames, 1u);
  EXPECT_TRUE(info->stop_received);
  EXPECT_TRUE(info->closed);
  EXPECT_EQ(info->query, (std::vector<std::string>{"channels=2", "language=auto", "mode=flagship", "sampleRate=16000"}));
}

TEST(FakeLiveSocket, RefusesAnUnknownCredentialAndCanStaySilent) {
  test::FakeCloud cloud;
  LiveClient refused;
  EXPECT_THROW(refused.open(cloud.port(), "/api/meetings/live/x/stream", "nope"), beast::system_error);

  cloud.set_live_behaviour({.send_session_started = false, .first_message = R"({"type":"error"})"});
  LiveClient odd;
  odd.open(cloud.port(), "/api/meetings/live/x/stream", std::string(test::FakeCloud::kDefaultToken));
  EXPECT_EQ(odd.read()["type"], "error");
}

}  // namespace
}  // namespace tovren::api_client
