#include "local_api/import_routes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api_client/http_client.h"
#include "api_client/sign_in.h"
#include "api_client/upload.h"
#include "app_core/snapshot.h"
#include "audio_engine/import_staging.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "meeting_flow/spool_upload.h"
#include "ui/charset.h"
#include "ui/multipart.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

namespace asio = boost::asio;
using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::kStagedPrefix;
using audio_engine::StagedFile;
using ui::FormDataReader;
using ui::FormPartHead;

// Keeps the staged name within what a file system takes, the extension included.
constexpr std::size_t kSafeNameLimit = 180;

struct StageOutcome {
  std::string title = std::string(kImportDefaultTitle);
  StagedFile staged;  // empty: no file part
  int status = 0;                // set on failure, with `message`
  std::string_view message;
};

constexpr std::string_view kSelectFile = "Select an audio or video file";
constexpr std::string_view kReadFailed = "Failed reading selected file";
constexpr std::string_view kStageFailed = "Failed staging file";

// Reads the parts of the body as they come through `body_fd` and stages the file part. Runs on the
// blocking pool. The file's bytes go straight from the request to the staged file, a piece at a time, into
// a partial file that takes the staged name only once complete; every failure removes what it wrote.
StageOutcome read_and_stage(int body_fd, std::string boundary, const std::filesystem::path& staging_dir) {
  StageOutcome out;
  FormDataReader reader(body_fd, std::move(boundary));
  FormPartHead head;
  while (reader.next_part(head) == FormDataReader::Next::Part) {
    if (head.name == "file" || head.name == "audio") {
      const std::string name = std::string(kStagedPrefix) + ids::uuid_v4_simple() + "-" + safe_import_name(head.filename);
      StagedFile target(staging_dir / name);
      StagedFile partial(staging_dir / (name + ".part"));
      const int fd = ::open(partial.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) partial.hold_lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      FormDataReader::Content got;
      if (fd < 0) {
        got = reader.read_content([](std::string_view) { return true; });
        if (got == FormDataReader::Content::Done) got = FormDataReader::Content::SinkFailed;
      } else {
        got = reader.read_content([fd](std::string_view piece) { return write_all_fd(fd, piece); });
        if (::close(fd) != 0 && got == FormDataReader::Content::Done) got = FormDataReader::Content::SinkFailed;
      }
      if (got == FormDataReader::Content::Done) {
        std::error_code ec;
        std::filesystem::rename(partial.path(), target.path(), ec);
        if (ec) got = FormDataReader::Content::SinkFailed;
        if (!ec) target.hold_lock(partial.take_lock());
      }
      if (got != FormDataReader::Content::Done) {
        out.staged.reset();
        out.status = got == FormDataReader::Content::SinkFailed ? 500 : 400;
        out.message = got == FormDataReader::Content::SinkFailed ? kStageFailed : kReadFailed;
        return out;
      }
      // A later file part replaces an earlier one.
      out.staged = std::move(target);
    } else if (head.name == "title") {
      std::string bytes;
      bool too_long = false;
      const auto got = reader.read_content([&](std::string_view piece) {
        if (too_long || bytes.size() + piece.size() > kTitlePartLimit) {
          too_long = true;
        } else {
          bytes.append(piece);
        }
        return true;
      });
      if (got != FormDataReader::Content::Done || too_long) continue;
      std::string decoded = ui::decode_part_text(bytes, head.charset);
      std::string_view trimmed = text::trim(decoded);
      if (!trimmed.empty()) out.title = std::string(trimmed);
    } else {
      reader.read_content([](std::string_view) { return true; });
    }
  }
  return out;
}

// How the request body went through to the staging job.
struct PumpResult {
  bool complete = false;  // the whole body went through
  bool too_large = false;
};

// Passes the request body to the staging job as it arrives; the job's pace holds the reading back.
boost::asio::awaitable<void> pump_body(std::shared_ptr<ui::RequestBody> body, asio::local::stream_protocol::socket* out,
                                       PumpResult* result) {
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await body->next();
    } catch (const ui::BodyTooLarge&) {
      result->too_large = true;
      break;
    } catch (const std::exception&) {
      break;  // the page went away mid-body: the job sees a cut form
    }
    if (!piece) {
      result->complete = true;
      break;
    }
    auto [ec, n] = co_await asio::async_write(*out, asio::buffer(*piece), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;  // the job stopped reading (it failed): the rest is not wanted
  }
  boost::system::error_code ignored;
  out->shutdown(asio::socket_base::shutdown_both, ignored);
  out->close(ignored);
}

boost::asio::awaitable<StageOutcome> stage_from(AppStatePtr state, int fd, std::string boundary) {
  auto job = [fd, b = std::move(boundary), dir = state->spool_dir] {
    StageOutcome o;
    try {
      o = read_and_stage(fd, b, dir);
    } catch (const std::exception&) {
      o = StageOutcome{};
      o.status = 500;
      o.message = kStageFailed;
    }
    ::close(fd);
    return o;
  };
  co_return co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
}

// The cloud upload of a staged file; a failure is answered by its text.
boost::asio::awaitable<std::optional<api_client::TranscriptRecord>> upload_staged(
    AppStatePtr state, app_core::DesktopConfig config, std::filesystem::path path, std::string title, std::string* failure) {
  std::optional<api_client::TranscriptRecord> record;
  try {
    record = co_await api_client::upload_meeting_recording(
        *state->http_clients, config, path, title, std::string(kImportSource),
        meeting_flow::upload_progress_reporter(state, title, meeting_flow::UploadKind::Import));
  } catch (const std::exception& e) {
    *failure = outer_message(e);
  }
  co_return record;
}

// The import's progress goes back to rest; a meeting upload running beside it keeps its own.
void clear_import_progress(RuntimeState& rs) { rs.import_progress = app_core::UploadProgressView{}; }

// Removes the staged file and puts the progress view back to rest on every way out of the import,
// the request abandoned while the upload runs included.
class ImportProgressGuard {
 public:
  ImportProgressGuard(AppStatePtr state, StagedFile staged) : state_(std::move(state)), staged_(std::move(staged)) {}
  ~ImportProgressGuard() {
    staged_.reset();
    try {
      state_->runtime_state.with(clear_import_progress);
      app_core::publish_state(*state_);
    } catch (...) {
    }
  }
  ImportProgressGuard(const ImportProgressGuard&) = delete;
  ImportProgressGuard& operator=(const ImportProgressGuard&) = delete;

 private:
  AppStatePtr state_;
  StagedFile staged_;
};

}  // namespace

std::string safe_import_name(const std::optional<std::string>& filename) {
  const std::string& source = filename ? *filename : std::string("imported.wav");
  std::string out;
  for (char c : source) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  if (out.empty()) return "audio.wav";
  if (out.size() > kSafeNameLimit) out.erase(0, out.size() - kSafeNameLimit);
  return out;
}
boost::asio::awaitable<ui::HttpResponse> handle_upload_file(AppStatePtr state, ui::LocalRequest& request) {
  // Everything that can refuse the import is decided from the request head, before any body byte is
  // read: a body that is not a form, then the token, then the sign-in.
  const auto ct = request.headers.get("content-type");
  std::optional<std::string> boundary = ct ? ui::form_data_boundary(*ct) : std::nullopt;
  if (!boundary)
    co_return ui::HttpResponse::text(400, "text/plain; charset=utf-8",
                                     "Expected a request with Content-Type: multipart/form-data and a boundary");
  if (!check_local_token(*state, request.headers, std::nullopt)) co_return ui::HttpResponse::empty(403);
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config)) co_return json_error_static(401, "Sign in to Tovren Desktop first");
  if (!request.body_stream || !request.client) co_return json_error_static(500, kStageFailed);

  // The body goes through a socket pair to the staging job on the blocking pool, which parses the form
  // and writes the file part once, straight into its staged file.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return json_error_static(500, kStageFailed);
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket writer(ex);
  boost::system::error_code assigned;
  writer.assign(asio::local::stream_protocol(), fds[1], assigned);
  if (assigned) {
    ::close(fds[0]);
    ::close(fds[1]);
    co_return json_error_static(500, kStageFailed);
  }
  PumpResult pumped;
  using namespace boost::asio::experimental::awaitable_operators;
  StageOutcome staged = co_await (pump_body(request.body_stream, &writer, &pumped) && stage_from(state, fds[0], *boundary));
  if (pumped.too_large)
    co_return ui::HttpResponse::text(413, "text/plain; charset=utf-8", ui::body_too_large_text(ui::kUploadBodyLimit));
  // A staging write that failed (a full disk) stopped the job reading, which cuts the body off on our
  // side: that is our failure, said as such, not a page that went away.
  if (staged.status == 500) co_return json_error_static(500, staged.message);
  // A page that went away mid-body gets nothing: no upload starts, and the staged file goes with `staged`.
  if (!pumped.complete || request.client->gone) co_return ui::HttpResponse::empty(400);
  if (staged.status != 0) co_return json_error_static(staged.status, staged.message);
  if (staged.staged.empty()) co_return json_error_static(400, kSelectFile);

  state->runtime_state.with([](RuntimeState& rs) { rs.upload_banner_dismissed = false; });
  const std::filesystem::path staged_path = staged.staged.path();
  ImportProgressGuard guard(state, std::move(staged.staged));

  // Bound to the page's presence: when it goes away, the upload under way is abandoned.
  std::string failure;
  std::optional<api_client::TranscriptRecord> record;
  try {
    record = co_await asio::co_spawn(ex, upload_staged(state, config, staged_path, staged.title, &failure),
                                     asio::bind_cancellation_slot(request.client->on_leave.slot(), asio::use_awaitable));
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  state->runtime_state.with(clear_import_progress);
  if (request.client->gone) {
    app_core::publish_state(*state);
    co_return ui::HttpResponse::empty(400);
  }
  if (!record) {
    app_core::publish_state(*state);
    co_return json_error(502, std::move(failure));
  }
  // Signed out (or in as someone else) while the reply was on its way: the meeting is not this account's.
  if (!app_core::same_account(*state, config)) {
    app_core::publish_state(*state);
    co_return json_error_static(502, api_client::kSignInFirst);
  }
  std::optional<app_core::WorkspaceBootstrap> workspace;
  try {
    workspace = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, config);
  } catch (const std::exception&) {
    // The new meeting shows in the list after the next refresh.
    workspace.reset();
  }
  if (workspace) {
    app_core::apply_for_account(*state, config, [&](RuntimeState& rs) {
      app_core::store_loaded_workspace(rs, std::move(*workspace));
    });
  }
  app_core::publish_state(*state);
  co_return json_ok(Json{{"title", record->title}, {"transcriptId", record->transcript_id}});
}

void register_import_routes(ui::Router& router, const AppStatePtr& state) {
  // Start-up: what an import of an earlier run left behind goes before any new import begins.
  audio_engine::sweep_abandoned_staged_files(state->spool_dir);
  ui::add_local_route(router, state, "handle_upload_file", ui::BodyKind::Stream, &handle_upload_file);
}

}  // namespace tovren::local_api
