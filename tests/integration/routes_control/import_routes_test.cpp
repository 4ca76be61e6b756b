// The audio-file import route over the real local server and the fake cloud, and the staged file's name.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/time.h"
#include "fixture.h"
#include "local_api/import_routes.h"
#include "meeting_flow/spool_upload.h"
#include "program/local_router.h"
#include "support/file_lock.h"
#include "ui/router_table.h"

namespace tovren::test {
namespace {

using app_core::RuntimeState;

// Builds multipart forms by hand, sends them to the import route, and checks the reply, what the
// fake cloud received, the runtime state and that no staged file is left. Part and form_body make
// the bytes; ImportRoutes::upload sends them as one complete request, while RawUpload writes to a
// bare socket for tests that stop midway or send just the head. The server runs inside the test
// process, so tests can change its state directly between requests. The search for staged files
// also covers the system temp folder, so matching files from elsewhere would be counted.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// The Content-Type header carries this as it stands, while form_body puts two more dashes before
// it. A delimiter line in the body therefore starts with six dashes.
constexpr std::string_view kBoundary = "----tovrenTestBoundary7MA4YWxk";

// The filename and content type are written just when set, so a test can send a plain field or a
// file without a type. With close false the final delimiter is left out, as in a form that was cut
// off.
std::string form_body(const std::vector<Part>& parts, bool close = true) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  if (close) out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

// Repeatable bytes that run through all 256 values: the first three are 7, 138 and 13. Each byte
// is 131 above the one before, modulo 256, so a carriage return (13) is followed by 144 and not by
// a line feed. The data therefore cannot contain a form delimiter by accident.
std::string some_audio(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

class ImportRoutes : public ControlRoutes {
 protected:
  // An empty content_type stands for the normal form header with the boundary. A test that wants
  // another header, or one without the boundary, passes it in full.
  LocalReply upload(const std::string& body, std::string content_type = "") {
    LocalCall c;
    c.target = "/local-api/upload-file";
    c.raw = body;
    c.content_type = content_type.empty() ? "multipart/form-data; boundary=" + std::string(kBoundary) : content_type;
    return call(c);
  }
  // Staged files left anywhere the import could have put them.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // The search does not go into subfolders. Matching on the start of the name also finds
    // unfinished files that carry a further ending such as ".part".
    for (const auto& folder : {state->spool_dir, std::filesystem::temp_directory_path()})
      for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("tovren-import-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // Parses the latest transcribe request. With none sent it returns an empty list, so part() then
  // gives null and the caller's check fails cleanly.
  std::vector<FormPart> transcribe_form() {
    const auto sent = cloud.requests_to("POST", "/api/transcribe");
    if (sent.empty()) return {};
    return parse_multipart(sent.back().header("content-type").value_or(""), sent.back().body);
  }
  // The result points into the list passed in, so the caller must keep that list in a variable for
  // as long as it uses the part. With repeated names the first one is returned.
  static const FormPart* part(const std::vector<FormPart>& parts, const std::string& name) {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
};

TEST_F(ImportRoutes, ImportsTheFileAndAnswersTheNewMeeting) {
  sign_in();
  const std::string audio = some_audio(3000);
  // Set beforehand so that the false expected at the end proves the import cleared it.
  state->runtime_state.with([](RuntimeState& rs) { rs.upload_banner_dismissed = true; });
  const LocalReply r = upload(form_body({{"title", std::nullopt, std::nullopt, "  Board review "},
                                         {"audio", "my meeting (final).m4a", "audio/mp4", audio}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = r.json();
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("title"), "Board review");
  const std::string id = reply.at("transcriptId").get<std::string>();
  EXPECT_FALSE(id.empty());
  // Exactly ok, title and transcriptId; a further member would fail here.
  EXPECT_EQ(reply.size(), 3u);

  const auto form = transcribe_form();
  const FormPart* sent = part(form, "audio");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->data, audio);
  // The cloud sees the staged name, not the page's: a prefix, 32 hex digits, then the original
  // with spaces and brackets dropped, so "my meeting (final).m4a" ends as "mymeetingfinal.m4a".
  ASSERT_TRUE(sent->filename);
  EXPECT_TRUE(std::regex_match(*sent->filename, std::regex("tovren-import-[0-9a-f]{32}-mymeetingfinal\\.m4a")))
      << *sent->filename;
  EXPECT_EQ(sent->content_type, "audio/mp4");
  ASSERT_NE(part(form, "title"), nullptr);
  EXPECT_EQ(part(form, "title")->data, "Board review");
  ASSERT_NE(part(form, "sourcePlatform"), nullptr);
  EXPECT_EQ(part(form, "sourcePlatform")->data, "Desktop Import");

  // The workspace was refreshed after the import, so the new meeting is in the cached list.
  const RuntimeState rs = runtime_state();
  bool listed = false;
  for (const auto& t : rs.workspace.transcripts) listed = listed || app_core::match_json_id(t, id);
  EXPECT_TRUE(listed);
  EXPECT_FALSE(rs.upload_progress.active);
  EXPECT_FALSE(rs.upload_banner_dismissed);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ImportRoutes, TitleRules) {
  sign_in();
  struct Case {
    const char* name;
    std::vector<Part> titles;
    std::string expected;
  };
  // A blank title does not overwrite an earlier one, so "First", "Second" and two spaces give
  // "Second". Unmarked UTF-16 is read low byte first: H, 0, i, 0 gives "Hi". The explicit length 4
  // keeps those zero bytes, which would otherwise end the string early.
  const Case cases[] = {
      {"none", {}, "Imported Meeting"},
      {"blanks", {{"title", std::nullopt, std::nullopt, " \t "}}, "Imported Meeting"},
      {"last non-empty wins",
       {{"title", std::nullopt, std::nullopt, "First"}, {"title", std::nullopt, std::nullopt, "Second"},
        {"title", std::nullopt, std::nullopt, "  "}},
       "Second"},
      {"utf-16 without a mark", {{"title", std::nullopt, "text/plain; charset=utf-16", std::string("H\0i\0", 4)}}, "Hi"},
      {"utf-8 mark wins over the label",
       {{"title", std::nullopt, "text/plain; charset=utf-16", "\xEF\xBB\xBF" "Caf\xC3\xA9"}}, "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Part> parts = c.titles;
    // The file goes last, after the titles, and under the field name "file", which the route
    // accepts as well as "audio".
    parts.push_back({"file", "a.wav", "audio/wav", some_audio(100)});
    const LocalReply r = upload(form_body(parts));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("title"), c.expected);
  }
}

TEST_F(ImportRoutes, RefusalsAndFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool signed_in;
    std::string body;
    std::string content_type;
    int status;
    std::string error;  // empty: a plain-text refusal
  };
  const std::string file = form_body({{"audio", "x.wav", "audio/wav", some_audio(500)}});
  // This form ends with the audio and a line break. Cutting 2 + 100 bytes in the table below
  // removes that line break and the last 100 audio bytes, so 400 of 500 arrive and no delimiter
  // follows them.
  const std::string cut = form_body({{"audio", "x.wav", "audio/wav", some_audio(500)}}, false);
  // The signed-out cases show that the session is checked before the form: without a file the
  // answer is still 401, not 400. A body with no recognizable part is treated like an empty one.
  const Case cases[] = {
      {"signed out", false, file, "", 401, "Sign in to Tovren Desktop first"},
      {"signed out without a file", false, form_body({{"title", std::nullopt, std::nullopt, "T"}}), "", 401,
       "Sign in to Tovren Desktop first"},
      {"only a title", true, form_body({{"title", std::nullopt, std::nullopt, "T"}}), "", 400,
       "Select an audio or video file"},
      {"empty body", true, "", "", 400, "Select an audio or video file"},
      {"garbage body", true, "not a form at all", "", 400, "Select an audio or video file"},
      {"file part cut short", true, cut.substr(0, cut.size() - 2 - 100), "", 400, "Failed reading selected file"},
      {"not a form", true, "{}", "application/json", 400, ""},
      {"form without boundary", true, file, "multipart/form-data", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so each sets its own session state and does not inherit the one
    // before.
    if (c.signed_in) {
      sign_in();
    } else {
      state->config.lock()->session_token.reset();
    }
    cloud.clear_requests();
    const LocalReply r = upload(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      // Searched for, not compared, so a charset after the type is allowed.
      EXPECT_NE(r.content_type.find("text/plain"), std::string::npos);
    } else {
      EXPECT_EQ(r.json(), Json({{"error", c.error}}));
    }
    EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(runtime_state().upload_progress.active);
  }
}

TEST_F(ImportRoutes, AStagingWriteThatFailsAnswers500AndLeavesNoPartialFile) {
  sign_in();
  // A file size limit fails the staging write as a full disk does, while most of the body is still to come.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the route can answer.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers the soft limit alone, so the old value can be put back without special rights. The
  // limit holds for the whole process, test and server alike, and is therefore lifted right after
  // the upload, before the checks.
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 16 MiB against a limit of 1 MiB, so the write fails with about fifteen sixteenths of the file
  // still to be received.
  const LocalReply r = upload(form_body({{"audio", "x.wav", "audio/wav", some_audio(16u * 1024 * 1024)}}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), Json({{"error", "Failed staging file"}}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  EXPECT_FALSE(runtime_state().upload_progress.active);
}

TEST_F(ImportRoutes, WrongTokenIsRefusedBeforeTheBody) {
  sign_in();
  const std::string body = form_body({{"audio", "x.wav", "audio/wav", some_audio(500)}});
  // Sent raw because the test has to supply its own token header. The body is a valid form and the
  // user is signed in, which leaves the token as the one reason to refuse.
  const RawReply r = raw_request(port, "POST", "/local-api/upload-file",
                                 "x-tovren-desktop-token: " + std::string(64, 'f') +
                                     "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n",
                                 body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
  // Covers every cloud path, not just the transcribe call.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ImportRoutes, ACloudFailureAnswers502AndCleansUp) {
  sign_in();
  Fault fault;
  fault.status = 500;
  fault.body = R"({"error":"transcription backend unavailable"})";
  cloud.inject("POST", "/api/transcribe", fault);
  const LocalReply r = upload(form_body({{"audio", "x.wav", "audio/wav", some_audio(500)}}));
  EXPECT_EQ(r.status, 502);
  // The cloud's own error text reaches the page, while its status 500 is answered as 502.
  EXPECT_EQ(r.json(), Json({{"error", "transcription backend unavailable"}}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(runtime_state().upload_progress.active);
}

// Of several file parts the last one is imported; a large file takes the chunked upload, its bytes
// passed through without being changed.
TEST_F(ImportRoutes, LaterFilePartWinsAndLargeFilesGoInChunks) {
  sign_in();
  // 5,243,003 bytes. The odd 123 at the end would go missing if the upload dropped an incomplete
  // last chunk.
  const std::string big = some_audio(5 * 1024 * 1024 + 123);
  const LocalReply r = upload(form_body({{"file", "first.wav", "audio/wav", some_audio(50)},
                                         {"notes", std::nullopt, std::nullopt, "skipped"},
                                         {"audio", "second.MP3", "audio/mpeg", big}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto inits = cloud.requests_to("POST", "/api/uploads/init");
  // One upload for two file parts: the 50-byte first file must not start one of its own.
  ASSERT_EQ(inits.size(), 1u);
  const Json init = body_of(inits[0]);
  EXPECT_EQ(init.at("mimeType"), "audio/mpeg");
  // The extension keeps its capitals in the staged name.
  EXPECT_TRUE(std::regex_match(init.at("filename").get<std::string>(), std::regex("tovren-import-[0-9a-f]{32}-second\\.MP3")));
  const auto ids = cloud.upload_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(cloud.upload_bytes(ids[0]), big.size());
  EXPECT_TRUE(leftovers().empty());
}

// A page's upload on a raw connection: it sends exactly what the test says and can leave at any point.
class RawUpload {
 public:
  // Throws when the connection fails, so a test does not go on with a socket that leads nowhere.
  explicit RawUpload(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawUpload() { leave(); }
  // The announced length is independent of what is sent afterwards, which lets a test promise a
  // body and then send part of it or nothing.
  static std::string head(const std::string& token, std::size_t length) {
    return "POST /local-api/upload-file HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovren-Desktop-Token: " + token +
           "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // Loops because one call may take just part of the bytes. MSG_NOSIGNAL turns a connection closed
  // by the server into an error, and so an exception, instead of a signal that would end the test
  // program.
  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<std::size_t>(n);
    }
  }
  // Whatever arrived within `d` (the whole reply when the server closes after it).
  std::string read_for(std::chrono::milliseconds d) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + d;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // After 50 ms of silence it stops if the blank line after the headers has arrived, so a
      // connection left open does not cost the whole time. Before that it keeps waiting until the
      // limit. A body that pauses for longer than 50 ms would be cut short.
      if (::poll(&p, 1, 50) <= 0) {
        if (out.find("\r\n\r\n") != std::string::npos) break;
        continue;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor does not close the same number again after an
    // explicit leave().
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool eventually_true(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the limit, so a condition met during the final sleep still counts.
  return f();
}

std::vector<std::string> upload_temp_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().rfind("tovren-upload-", 0) == 0) out.push_back(e.path().string());
  return out;
}

TEST_F(ImportRoutes, ASignedOutImportIsAnsweredFromItsHeadAlone) {
  state->config.lock()->session_token.reset();
  // The temp folder is shared with other programs, so the test compares before and after and does
  // not demand an empty list.
  const auto temp_before = upload_temp_files();
  RawUpload page(port);
  // A large body is announced but none of it is sent: the answer must not wait for it.
  page.send(RawUpload::head(state->ui_token, 50u * 1024 * 1024));
  const std::string reply = page.read_for(std::chrono::seconds(3));
  // "HTTP/1.1 401" is exactly 12 characters.
  ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << reply;
  EXPECT_NE(reply.find(R"({"error":"Sign in to Tovren Desktop first"})"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(upload_temp_files(), temp_before);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ImportRoutes, APageThatGoesAwayCancelsTheImportAndLeavesNoFile) {
  sign_in();
  // At 6 MiB the file takes the chunked upload, which the second half of this test relies on when
  // it waits for the init call.
  const std::string body = form_body({{"audio", "long.wav", "audio/wav", some_audio(6 * 1024 * 1024)}});
  {
    // Gone in the middle of the body: no cloud call at all.
    RawUpload page(port);
    page.send(RawUpload::head(state->ui_token, body.size()) + body.substr(0, body.size() / 2));
    // Lets the server take in the first half, so that the page leaves an import already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    page.leave();
    // Leaves time for a mistaken cloud call to show up; checking at once would pass even if one
    // were about to be made.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(cloud.requests().empty());
    // The server notices the closed connection and removes its file in its own time, hence the
    // wait.
    EXPECT_TRUE(eventually_true([&] { return leftovers().empty(); }, std::chrono::seconds(2)));
  }
  // Gone while the upload is under way (its first call held back by the cloud): nothing follows it.
  Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  slow.delay_only = true;
  cloud.inject("POST", "/api/uploads/init", slow);
  {
    RawUpload page(port);
    page.send(RawUpload::head(state->ui_token, body.size()) + body);
    // Waits until the cloud has the init call, so the page leaves during its delay and not before
    // the upload has begun.
    ASSERT_TRUE(eventually_true([&] { return !cloud.requests_to("POST", "/api/uploads/init").empty(); },
                                std::chrono::seconds(10)));
    page.leave();
  }
  // Outlasts the 1500 ms delay by a full second, so a chunk sent after the init reply would be
  // counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Counts requests on every path: the init call and no other.
  EXPECT_EQ(cloud.requests().size(), 1u);
  // The cloud may or may not have registered the upload, but no bytes may have reached it. The
  // emptiness test comes first so that the list is not indexed when empty.
  EXPECT_TRUE(cloud.upload_ids().empty() || cloud.upload_bytes(cloud.upload_ids()[0]) == 0);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(runtime_state().upload_progress.active);
}

TEST_F(ImportRoutes, StartUpSweepsTheFilesAnEarlierRunLeft) {
  // The first two, a whole file and an unfinished one, must go. The third lacks the import prefix
  // and must stay, since the folder also holds other files.
  for (const char* name : {"tovren-import-0123-old.wav", "tovren-import-4567-cut.wav.part", "keep.wav"})
    std::ofstream(state->spool_dir / name) << "x";
  // One that another running program is still uploading holds its lock and stays.
  const auto busy = state->spool_dir / "tovren-import-fedcba9876543210fedcba9876543210-busy.wav";
  std::ofstream(busy) << "in use";
  // The lock must be in place before the router is built, because building it runs the sweep.
  test::ForeignFileLock other(busy);
  ASSERT_TRUE(other.locked());
  (void)program::build_local_router(state);  // the routes are built once at start
  EXPECT_EQ(leftovers(), std::vector<std::string>{busy.string()});
  EXPECT_TRUE(std::filesystem::exists(state->spool_dir / "keep.wav"));
  // The sweep has already run, so the test removes this file itself.
  other.unlock();
  std::filesystem::remove(busy);
}

TEST(ImportNames, SafeNameKeepsOnlyPlainCharacters) {
  // No name at all gives "imported.wav", while a name with nothing usable left gives "audio.wav".
  // Separators are dropped but dots are kept, so "../../etc/passwd" becomes "....etcpasswd", which
  // can no longer leave the folder. Both bytes of an accented letter go.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "imported.wav"},
      {"my meeting (1).m4a", "mymeeting1.m4a"},
      {"../../etc/passwd", "....etcpasswd"},
      {"C:\\Users\\me\\call.wav", "CUsersmecall.wav"},
      {"()  ", "audio.wav"},
      {"", "audio.wav"},
      {"r\xC3\xA9union_2024-01.webm", "runion_2024-01.webm"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local_api::safe_import_name(in), out) << in.value_or("<none>");
  // A very long name keeps its end, so the extension survives and the staged name stays a valid file name.
  const std::string long_name = std::string(400, 'a') + ".flac";
  // 405 characters are cut to 180 at most. With the 14-character prefix, 32 hex digits and a dash
  // the staged name has up to 227, and 232 with ".part", below the usual limit of 255.
  const std::string safe = local_api::safe_import_name(long_name);
  EXPECT_LE(safe.size(), 180u);
  EXPECT_TRUE(safe.ends_with(".flac"));
}

TEST_F(ImportRoutes, AMeetingUploadRunningBesideKeepsItsProgress) {
  sign_in();
  // A finished recording of a live meeting, whose upload waits for the finalize reply at 46 %.
  cloud.add_transcript(Json{{"id", "tr_beside"}, {"title", "Standup"}, {"status", "live"}, {"text", ""}});
  Fault held;
  // Holds the finalize reply until release_held(), which freezes the meeting upload at a known
  // point for as long as the imports need.
  held.hold = true;
  cloud.inject("POST", "/api/meetings/live/tr_beside/finalize", held);
  audio_engine::SpoolSessionMeta meta;
  meta.session_id = ids::new_meeting_id();
  meta.title = "Standup";
  meta.created_at = rfc3339_utc_now();
  meta.updated_at = meta.created_at;
  meta.status = audio_engine::SpoolStatus::PendingUpload;
  // Ties the recording to the transcript added above, and so to the finalize path that is held.
  meta.remote_transcript_id = "tr_beside";
  {
    // The header announces the same 64000 bytes that are written after it. The surrounding block
    // closes the file, and so flushes it, before the upload reads it.
    const auto header = audio_engine::wav_header(64000, 16000, 2);
    std::ofstream out(audio_engine::spool_wav_path(state->spool_dir, meta.session_id), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out << some_audio(64000);
  }
  audio_engine::write_spool_meta(state->spool_dir, meta);
  // Called last, when both the audio and its metadata are on disk.
  meeting_flow::start_spool_upload(state, meta);
  const Json meeting_progress = Json{{"active", true}, {"label", "Standup"}, {"percent", 46}};
  auto shown = [&] { return get("/local-api/state").json()["uploadProgress"]; };
  // The upload runs in the background, so the test waits for the frozen state. Without this stop
  // the imports might run before or after the upload and prove nothing.
  ASSERT_TRUE(eventually([&] { return shown() == meeting_progress; }));

  // An import runs beside it and ends, with success and with failure.
  const std::string form = form_body({{"title", std::nullopt, std::nullopt, "Beside"},
                                      {"audio", "a.wav", std::nullopt, some_audio(3000)}});
  EXPECT_EQ(upload(form).status, 200);
  // The import must neither replace the meeting's progress with its own nor clear it on finishing.
  // The failing import below checks the same for the error path.
  EXPECT_EQ(shown(), meeting_progress);
  Fault refused;
  refused.status = 500;
  cloud.inject("POST", "/api/transcribe", refused);
  EXPECT_EQ(upload(form).status, 502);
  EXPECT_EQ(shown(), meeting_progress);

  cloud.release_held();
  // An empty current_upload_id marks the end of the meeting upload; just then may the progress
  // turn inactive.
  ASSERT_TRUE(eventually([&] { return !runtime_state().current_upload_id.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(shown()["active"], false);
}

}  // namespace
}  // namespace tovren::test
