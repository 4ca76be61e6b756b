#pragma once
// An in-process stand-in for the cloud service: an HTTP/1.1 + WebSocket server on 127.0.0.1 (a free port)
// with its own thread. It answers every endpoint of the cloud catalogue from a small in-memory model,
// records every request, and injects failures per endpoint (statuses with JSON, HTML or empty bodies,
// delays, bodies cut short, dropped connections). Control routes under "/__fake/" let a separate process
// (tests/fake_cloud) be driven the same way.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovren::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw, as sent (path and query)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point head_at{};      // when its head had arrived
  std::chrono::steady_clock::time_point complete_at{};  // when all of it had arrived (the reply follows)
  std::uint64_t connection = 0;  // which accepted connection carried it (1, 2, ... in accept order)

  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // target without the query
  std::string query() const;  // after "?", empty when none
};

struct Fault {
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Read the request, then close the connection without a reply. The HTTP library resends a request once
  // when a reused connection dies before any reply byte; only requests sent once (on a connection of
  // their own) see a single drop, others need times = 2.
  bool drop = false;
  bool cut_body = false;  // announce the whole body, send half of it, close
  // How the body goes on the wire: "" (its length announced), "close" (no length, ends with the
  // connection), "chunked", or "gzip" (gzip-coded, chunked). With `cut_at` the body stops after that many
  // of its bytes on the wire (for gzip, coded bytes): a length-framed or chunked one is then closed, a
  // close-framed one reset, so that nobody can take it for the whole; `stall` instead keeps the
  // connection open and sends nothing more.
  std::string framing;
  std::optional<std::size_t> cut_at;
  bool stall = false;
  // Not zero: after the head (and the first `cut_at` bytes on the wire, when set) the rest goes one byte
  // every `trickle`, until it is all sent or the client has gone (FakeCloud::open_trickles counts them).
  std::chrono::milliseconds trickle{0};
  // Only delay, then answer normally.
  bool delay_only = false;
  // Keep the reply (the request read and recorded) until release_held(), then answer normally.
  bool hold = false;
  int times = 1;  // how many matching requests it applies to; -1 forever
};

struct FakeUser {
  std::string token;
  nlohmann::json user;  // {"id","email","name"}
  std::string password;
};

struct LiveSessionInfo {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  bool stop_received = false;
  bool closed = false;
  std::vector<std::string> query;  // the upgrade request's query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string audio;                // the binary frames' bytes, in arrival order
  std::uint64_t bytes_at_stop = 0;  // audio bytes received when the stop text arrived
  std::string appended_audio;       // the audio of every append body (after its 44-byte header), in order
  std::uint64_t appends = 0;
  std::vector<std::chrono::steady_clock::time_point> frame_times;  // when each binary frame arrived
  std::chrono::steady_clock::time_point stop_at{};                 // when the stop text arrived
};

struct LiveBehaviour {
  bool send_session_started = true;
  std::optional<std::string> first_message;  // sent instead of session_started when set
  bool answer_stop = true;
  bool turns = true;  // a partial per frame and a turn per second of audio
  // Drops the connection (no close frame) once this much audio has arrived.
  std::optional<std::uint64_t> drop_after_bytes;
};

class FakeCloud {
 public:
  FakeCloud();  // binds 127.0.0.1:0
  explicit FakeCloud(std::uint16_t port);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // The default user: token "tok_test", e-mail "test@example.com", name "Test User", password "secret".
  static constexpr std::string_view kDefaultToken = "tok_test";
  void add_user(FakeUser user);

  // `path_pattern` matches the path without query; "*" stands for one segment. Faults apply in order.
  void inject(std::string method, std::string path_pattern, Fault fault);
  void clear_faults();
  // Lets every reply held so far go (Fault::hold); a reply held later waits for the next release.
  void release_held();
  // Replies still being sent a byte at a time (Fault::trickle) to a client that has not gone.
  int open_trickles() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path_pattern) const;
  void clear_requests();

  // Model.
  void add_transcript(nlohmann::json transcript);
  std::optional<nlohmann::json> transcript(const std::string& id) const;
  std::vector<nlohmann::json> transcripts() const;  // the whole model, newest first
  // Replaces the whole bootstrap reply (nullopt: built from the model again).
  void set_bootstrap_override(std::optional<nlohmann::json> reply);
  void set_email_code_available(bool available);
  void set_chunk_bytes(std::optional<nlohmann::json> chunk_bytes);  // "chunkBytes" of the init reply
  void set_transcribe_json_lines(bool on);
  void set_dictation_text(std::string text);
  std::uint64_t upload_bytes(const std::string& upload_id) const;
  // The upload's chunks joined in index order (a resent chunk counted once, with its last bytes).
  std::optional<std::string> upload_data(const std::string& upload_id) const;
  void clear_uploads();
  std::vector<std::string> upload_ids() const;

  void set_live_behaviour(LiveBehaviour b);
  std::optional<LiveSessionInfo> live_session(const std::string& id) const;
  // Sends a text frame to every open live socket of that meeting.
  void live_push(const std::string& id, nlohmann::json message);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits a multipart/form-data body: part name -> (file name, content type, data).
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);

bool path_matches(std::string_view pattern, std::string_view path);

}  // namespace tovren::test
