// The test host's detection and foreground commands script the detection fake.
#include <gtest/gtest.h>

#include "protocol.h"

namespace tovren::testhost {
namespace {

TEST(TesthostDetection, CommandReplacesEverySignal) {
  auto fake = platform::make_fake_platform();
  // Comes first so that the detection command, which has no foreground member, can be shown to
  // leave this one alone.
  run_command_line(R"({"cmd":"foreground","app":"Slack","title":"general - Slack"})", *fake);
  run_command_line(R"({"cmd":"detection","processes":[
      {"pid":4242,"path":"/opt/telegram/Telegram","capturing":true},
      {"pid":77,"playing":true,"capturing":true}],
    "windows":["Meet - abc"],"consent":[{"key":"C:#a#Zoom.exe","start":5,"stop":0},{"key":"x","start":null}],
    "running":["CptHost"]})",
                   *fake);
  const auto s = fake->detection->script();
  // A process that captures and plays becomes two streams, the capturing one first. Pid 77 has no
  // path and so gets no image below.
  EXPECT_EQ(s.streams, (std::vector<platform::AudioStreamOwner>{{4242, true}, {77, true}, {77, false}}));
  EXPECT_EQ(s.images, (std::map<std::uint32_t, std::string>{{4242, "/opt/telegram/Telegram"}}));
  EXPECT_EQ(s.window_titles, std::vector<std::string>{"Meet - abc"});
  // A null start and a missing stop both become nullopt, while the given 0 stays 0. The difference
  // matters, as a stop of 0 means that the microphone is in use.
  EXPECT_EQ(s.consent, (std::vector<platform::MicConsentEntry>{{"C:#a#Zoom.exe", 5, 0}, {"x", std::nullopt, std::nullopt}}));
  ASSERT_EQ(s.processes.size(), 1u);
  EXPECT_EQ(s.processes[0].name, "CptHost");
  // Left out, the foreground stays as the foreground command set it.
  EXPECT_EQ(s.foreground, (platform::ForegroundWindowInfo{"general - Slack", 4242}));
  EXPECT_EQ(fake->input->foreground_app()->name, "Slack");

  // An explicit null clears the foreground, unlike leaving it out. The other members are left out
  // here and go back to empty.
  run_command_line(R"({"cmd":"detection","foreground":null})", *fake);
  EXPECT_EQ(fake->detection->script().foreground, std::nullopt);
  EXPECT_TRUE(fake->detection->script().streams.empty());

  run_command_line(R"({"cmd":"foreground","app":"Code"})", *fake);
  // Without a title the app name serves as the window title.
  EXPECT_EQ(fake->detection->script().foreground, (platform::ForegroundWindowInfo{"Code", 4242}));
  // An empty app name means no foreground, in the detection script and in the input fake alike.
  run_command_line(R"({"cmd":"foreground","app":""})", *fake);
  EXPECT_EQ(fake->detection->script().foreground, std::nullopt);
  EXPECT_EQ(fake->input->foreground_app(), std::nullopt);
}

TEST(TesthostDetection, BadMembersAreRefusedAndChangeNothing) {
  auto fake = platform::make_fake_platform();
  // Leaves a known state behind. A detection command empties what it does not name, so even a
  // half-applied bad command would remove "kept".
  run_command_line(R"({"cmd":"detection","windows":["kept"]})", *fake);
  // The messages are parts of the full error text. 4294967296 is 2^32, one more than a 32-bit pid
  // can hold.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"detection","window":["x"]})", "unknown member \"window\""},
      {R"({"cmd":"detection","processes":{}})", "\"processes\" must be an array"},
      {R"({"cmd":"detection","processes":[{"pid":0}]})", "\"pid\" must be a process id"},
      {R"({"cmd":"detection","processes":[{"pid":-3}]})", "\"pid\" must be a process id"},
      {R"({"cmd":"detection","processes":[{"pid":4294967296}]})", "\"pid\" must be a process id"},
      {R"({"cmd":"detection","processes":[{"pid":5,"capturing":"yes"}]})", "\"capturing\" must be true or false"},
      {R"({"cmd":"detection","processes":[{"pid":5,"path":7}]})", "\"path\" must be a string or null"},
      {R"({"cmd":"detection","windows":[1]})", "each of \"windows\" must be a string"},
      {R"({"cmd":"detection","consent":[{"start":1}]})", "missing \"key\""},
      {R"({"cmd":"detection","consent":[{"key":"k","stop":-1}]})", "\"stop\" must be a non-negative integer"},
      {R"({"cmd":"detection","foreground":3})", "\"foreground\" must be a string or null"},
      {R"({"cmd":"foreground","app":"a","title":false})", "\"title\" must be a string"},
  };
  for (const auto& [line, message] : cases) {
    try {
      run_command_line(line, *fake);
      // Reached only if the command did not throw. It records the failure and lets the remaining
      // rows run.
      ADD_FAILURE() << "accepted: " << line;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << line << " -> " << e.what();
    }
  }
  EXPECT_EQ(fake->detection->script().window_titles, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace tovren::testhost
