#pragma once
// Live meetings on the shared meeting fixture, with a recording meeting planted in the runtime state and
// its spool file grown by hand, so every byte the cloud receives can be checked against the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/endpoints.h"
#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/spool_meta.h"
#include "audio_engine/wav.h"
#include "base/async.h"
#include "base/ids.h"
#include "base/json.h"
#include "meeting_flow/live_socket.h"
#include "platform/fake/fake_platform.h"
#include "support/meeting_fixture.h"

namespace tovren::test {

// A byte offset of the 64,000-bytes-a-second spool as the seconds an append's query gives.
inline std::string fmt_offset(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 64000.0);
  return buf;
}

class LiveFixture : public MeetingTest {
 protected:
  void TearDown() override {
    state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting.reset(); });
    if (state->audio_engine) state->audio_engine->meeting_recording = false;
    // Let sockets notice the meeting has gone and end before the runtime stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MeetingTest::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(*runtime, std::move(task));
  }

  // A recording meeting with an empty spool file; `remote` is its cloud id when it has one.
  std::string plant_meeting(std::optional<std::string> remote = std::nullopt) {
    session_id = ids::new_meeting_id();
    auto header = audio_engine::wav_header(0, 16000, 2);
    std::ofstream out(audio_engine::spool_wav_path(state->spool_dir, session_id), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), 44);
    out.close();
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      app_core::ActiveMeeting m;
      m.meta.session_id = session_id;
      m.meta.title = "Weekly sync";
      m.meta.provider_name = "Zoom";
      m.meta.remote_transcript_id = remote;
      m.last_cloud_attempt = std::chrono::steady_clock::now();
      rs.active_meeting = std::move(m);
    });
    state->audio_engine->meeting_recording = true;
    return session_id;
  }

  // Appends audio to the spool: a pattern that differs at every position, or `value` in every sample.
  void grow(std::uint64_t bytes, std::optional<std::int16_t> value = std::nullopt) {
    std::string data(bytes, '\0');
    for (std::uint64_t i = 0; i < bytes; ++i) {
      const std::uint64_t pos = written + i;
      if (value) {
        data[i] = static_cast<char>((pos % 2 == 0) ? (static_cast<std::uint16_t>(*value) & 0xff)
                                                    : (static_cast<std::uint16_t>(*value) >> 8));
      } else {
        data[i] = static_cast<char>((pos * 31 + pos / 251) & 0xff);
      }
    }
    std::ofstream out(audio_engine::spool_wav_path(state->spool_dir, session_id), std::ios::binary | std::ios::app);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    written += bytes;
    audio += data;
  }

  // Creates the cloud meeting through the start path, which spawns the socket; waits until it streams.
  std::string start_streaming() {
    run(meeting_flow::start_live_cloud_meeting(state, state->config.copy(), "Weekly sync", "Zoom", session_id));
    auto id = remote_id();
    EXPECT_TRUE(id);
    EXPECT_TRUE(eventually([&] { return streaming(); }));
    return id.value_or("");
  }
  // What the fake cloud saw of the live session `id` (all empty before it connected).
  LiveSessionInfo info(const std::string& id) { return cloud.live_session(id).value_or(LiveSessionInfo{}); }

  app_core::ActiveMeeting meeting() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return *rs.active_meeting; });
  }
  std::optional<std::string> remote_id() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) -> std::optional<std::string> {
      return rs.active_meeting ? rs.active_meeting->meta.remote_transcript_id : std::nullopt;
    });
  }
  bool streaming() {
    return state->runtime_state.with([&](app_core::RuntimeState& rs) {
      return rs.active_meeting && rs.active_meeting->live_socket_session == session_id;
    });
  }
  void make_quiet_for(std::chrono::seconds s) {
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      rs.active_meeting->last_cloud_attempt = std::chrono::steady_clock::now() - s;
    });
  }
  // The planted meeting as a finished recording: its metadata pending upload, with its cloud id.
  audio_engine::SpoolSessionMeta finished_meta(std::optional<std::string> remote) {
    audio_engine::SpoolSessionMeta meta;
    meta.session_id = session_id;
    meta.title = "Weekly sync";
    meta.provider_name = "Zoom";
    meta.status = audio_engine::SpoolStatus::PendingUpload;
    meta.remote_transcript_id = std::move(remote);
    audio_engine::write_spool_meta(state->spool_dir, meta);
    return meta;
  }
  std::string create_cloud_meeting() {
    Json r = run(api_client::cloud_start_live_meeting(*state->http_clients, state->config.copy(), "Weekly sync", "Zoom"));
    return r["transcript"]["id"].get<std::string>();
  }

  std::string session_id;
  std::uint64_t written = 0;
  std::string audio;  // every byte written to the spool's data, in order
};

}  // namespace tovren::test
