#pragma once
// The account routes end to end, on the shared route fixture.
#include <fstream>
#include <optional>
#include <string>

#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/ids.h"
#include "base/time.h"
#include "support/route_fixture.h"

namespace tovren::test {

// The default account's bearer header, and a second account to sign in as.
inline const std::string kBearerA = "Bearer " + std::string(FakeCloud::kDefaultToken);
inline const Json kUserB = Json{{"id", "usr_b"}, {"email", "b@example.com"}, {"name", "Bea"}};

class AccountRoutes : public LocalRoutesTest {
 protected:
  using LocalRoutesTest::post;
  // A POST without a body.
  LocalReply post(const std::string& target) { return LocalRoutesTest::post(target, std::nullopt); }
  // A finished recording waiting in the spool, as an earlier run left it: two seconds of audio and a
  // pending record with the owner mark and cloud id given.
  audio_engine::SpoolSessionMeta plant_pending_recording(const std::string& title,
                                                         std::optional<std::string> account = std::nullopt,
                                                         std::optional<std::string> cloud_id = std::nullopt) {
    audio_engine::SpoolSessionMeta meta;
    meta.session_id = ids::new_meeting_id();
    meta.title = title;
    meta.created_at = rfc3339_utc_now();
    meta.updated_at = meta.created_at;
    meta.status = audio_engine::SpoolStatus::PendingUpload;
    meta.remote_transcript_id = std::move(cloud_id);
    meta.account = std::move(account);
    const auto header = audio_engine::wav_header(64000, 16000, 2);
    std::ofstream out(audio_engine::spool_wav_path(state->spool_dir, meta.session_id), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out << std::string(64000, '\x11');
    out.close();
    audio_engine::write_spool_meta(state->spool_dir, meta);
    return meta;
  }
};

}  // namespace tovren::test
