#pragma once
// Live meetings against the in-process fake cloud: the shared state on the fake platform, signed in, with
// a recording meeting planted in the runtime state and its spool file grown by hand, so every byte the
// cloud receives can be checked against the file.
#include <gtest/gtest.h>

#include <chrono>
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
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace tovren::test {

class LiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    auto cfg = state->config.lock();
    cfg->server_url = cloud.base_url();
    cfg->session_token = std::string(FakeCloud::kDefaultToken);
  }
  void TearDown() override {
    state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting.reset(); });
    if (state->audio_engine) state->audio_engine->meeting_recording = false;
    // Let sockets notice the meeting has gone and end before the runtime stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state->ui_events->close();
    runtime->shutdown();
  }

  static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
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
  audio_engine::SpoolSessionMeta read_meta(const std::string& id) {
    std::ifstream in(audio_engine::spool_meta_path(state->spool_dir, id));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return audio_engine::spool_meta_from_json(parse_json_strict(text));
  }
  bool upload_idle() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return !rs.current_upload_id.has_value(); });
  }
  std::string create_cloud_meeting() {
    Json r = run(api_client::cloud_start_live_meeting(*state->http_clients, state->config.copy(), "Weekly sync", "Zoom"));
    return r["transcript"]["id"].get<std::string>();
  }

  FakeCloud cloud;
  TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
  std::string session_id;
  std::uint64_t written = 0;
  std::string audio;  // every byte written to the spool's data, in order
};

}  // namespace tovren::test
