#pragma once
// Meetings against the in-process fake cloud: the shared state on the fake platform, signed in through
// the real cloud client, and what a test reads back of the spool and the upload.
#include <chrono>
#include <functional>
#include <string>

#include "audio_engine/spool.h"
#include "audio_engine/spool_meta.h"
#include "support/app_fixture.h"

namespace tovren::test {

class MeetingTest : public CloudAppTest {
 protected:
  void SetUp() override;

  // As test::eventually, with the longer default that uploads and sockets on a loaded machine need.
  static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The spool metadata of session `id` as it is on disk now.
  audio_engine::SpoolSessionMeta read_meta(const std::string& id);
  // No upload holds the upload slot. An upload lets it go once the cloud has the recording and the mark is
  // written; what follows (the owed sends, the reload) runs on in its task.
  bool upload_idle();
  // Starts the upload of `meta` and waits for its task to end, what follows the mark included.
  void upload_to_the_end(const audio_engine::SpoolSessionMeta& meta,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
};

}  // namespace tovren::test
