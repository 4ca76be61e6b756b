#include "support/meeting_fixture.h"

#include <fstream>
#include <iterator>

#include "base/async.h"
#include "meeting_flow/spool_upload.h"
#include "support/wait.h"

namespace tovren::test {

void MeetingTest::SetUp() {
  CloudAppTest::SetUp();
  sign_in();
}

bool MeetingTest::eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  return test::eventually(f, limit);
}

audio_engine::SpoolSessionMeta MeetingTest::read_meta(const std::string& id) {
  std::ifstream in(audio_engine::spool_meta_path(state->spool_dir, id));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return audio_engine::spool_meta_from_json(parse_json_strict(text));
}

bool MeetingTest::upload_idle() {
  return state->runtime_state.with([](app_core::RuntimeState& rs) { return !rs.current_upload_id.has_value(); });
}

void MeetingTest::upload_to_the_end(const audio_engine::SpoolSessionMeta& meta, std::chrono::milliseconds limit) {
  // The task itself, not the slot's: a quick upload lets go of the slot before what follows its answer.
  const std::shared_ptr<AbortHandle> task = meeting_flow::start_spool_upload(state, meta);
  if (!task) return;  // another upload runs, or it could not start
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }, limit)) << "the upload did not end";
}

}  // namespace tovren::test
