#pragma once
// Meetings end to end, on the shared meeting fixture, with the UI events recorded. Spool sessions are
// planted on disk as a finished recording leaves them.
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
#include "support/meeting_fixture.h"

namespace tovren::test {

class MeetingsFixture : public MeetingTest {
 protected:
  void SetUp() override {
    MeetingTest::SetUp();
    subscribe_events();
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

  // Every event named `name` received so far.
  std::vector<Json> take_events(const std::string& name) {
    std::vector<Json> out;
    UiEvent ev;
    while (events->try_recv(ev) == EventBus::Receiver::Status::Event) {
      if (ev.name == name) out.push_back(Json::parse(ev.payload));
    }
    return out;
  }
};

}  // namespace tovren::test
