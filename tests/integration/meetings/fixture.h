#pragma once
// Meetings end to end: the shared state on the fake platform, signed in to the in-process fake cloud
// through the real cloud client. Spool sessions are planted on disk as a finished recording leaves them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_core/app_state.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/async.h"
#include "base/event_bus.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace tovren::test {

class MeetingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    auto cfg = state->config.lock();
    cfg->server_url = cloud.base_url();
    cfg->session_token = std::string(FakeCloud::kDefaultToken);
    events = state->ui_events->subscribe();
  }
  void TearDown() override {
    events.reset();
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

  bool upload_idle() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return !rs.current_upload_id.has_value(); });
  }

  // A finished recording: "{id}.wav" with `data_bytes` bytes of audio (a 44-byte header before them) and
  // its metadata pending upload.
  audio_engine::SpoolSessionMeta plant_session(std::uint64_t data_bytes, std::string title = "Standup",
                                           std::optional<std::string> remote = std::nullopt,
                                           std::uint32_t retry_count = 0, std::string created_at = {}) {
    audio_engine::SpoolSessionMeta meta;
    meta.session_id = ids::new_meeting_id();
    meta.title = std::move(title);
    meta.provider_name = "Zoom";
    meta.created_at = created_at.empty() ? rfc3339_utc_now() : std::move(created_at);
    meta.updated_at = meta.created_at;
    meta.status = audio_engine::SpoolStatus::PendingUpload;
    meta.retry_count = retry_count;
    meta.remote_transcript_id = std::move(remote);
    const auto header = audio_engine::wav_header(static_cast<std::uint32_t>(data_bytes), 16000, 2);
    std::ofstream out(audio_engine::spool_wav_path(state->spool_dir, meta.session_id), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::string block(65536, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13);
    for (std::uint64_t left = data_bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.close();
    audio_engine::write_spool_meta(state->spool_dir, meta);
    return meta;
  }

  audio_engine::SpoolSessionMeta read_meta(const std::string& id) {
    std::ifstream in(audio_engine::spool_meta_path(state->spool_dir, id));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return audio_engine::spool_meta_from_json(parse_json_strict(text));
  }

  // Every event named `name` received so far.
  std::vector<Json> take_events(const std::string& name) {
    std::vector<Json> out;
    UiEvent ev;
    while (events->try_recv(ev) == EventBus::Receiver::Status::Event) {
      if (ev.name == name) out.push_back(Json::parse(ev.payload));
    }
    return out;
  }

  FakeCloud cloud;
  TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
  std::unique_ptr<EventBus::Receiver> events;
};

}  // namespace tovren::test
