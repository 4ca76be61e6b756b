#include "local_api/transcript_routes_files.h"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "base/error.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "local_api/transcript_routes_support.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using transcripts::readable_header_text;
using transcripts::refuse_unusable_id;

bool safe_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Appends `part` with every unsafe character replaced; false on a control character.
bool append_safe(std::string& out, std::string_view part) {
  std::size_t i = 0;
  while (i < part.size()) {
    const char32_t c = text::next_scalar(part, i);
    if (c < 0x20 || c == 0x7f) return false;
    out.push_back(safe_name_char(c) ? static_cast<char>(c) : '_');
  }
  return true;
}

// A cloud file's reply: up to this much of the body is read before the page gets its head, so that a small
// file is answered whole (and a cut one is a 502); a larger one is passed on as it arrives, at the pace
// the page reads it.
constexpr std::size_t kWholeReplyLimit = 1024 * 1024;

constexpr std::string_view kExportAction = "The export could not be downloaded";
constexpr std::string_view kAudioAction = "The recording could not be loaded";

struct CloudFile {
  api_client::StreamedReply reply;
  std::string body;  // the start of the body, or all of it when `complete`
  bool complete = false;
  std::optional<std::string> body_error;

  // The reply as a whole one, for the texts made from error bodies.
  api_client::HttpReply as_whole() const {
    api_client::HttpReply r;
    r.status = reply.status;
    r.headers = reply.headers;
    r.body = body;
    r.url = reply.url;
    r.body_error = body_error;
    return r;
  }
};

// A reply header's value when it is present and readable as text.
std::optional<std::string> readable_header(const api_client::StreamedReply& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value || !readable_header_text(*value)) return std::nullopt;
  return value;
}

// Cloud work done for a page: it ends as aborted as soon as the page has gone (closed its connection), so
// that a cloud which is slow to answer holds nothing for a page that no longer waits.
template <class T>
boost::asio::awaitable<T> while_page_waits(const std::shared_ptr<ui::ClientWatch>& client, boost::asio::awaitable<T> work) {
  if (!client) co_return co_await std::move(work);
  if (client->gone) throw boost::system::system_error(boost::asio::error::operation_aborted);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, std::move(work), boost::asio::bind_cancellation_slot(client->on_leave.slot(), boost::asio::use_awaitable));
}

// What the user reads for a file whose reply never came or broke off: the action and a reason in words;
// the HTTP library's own text goes to the log.
std::string cut_file_text(std::string_view action, std::string_view library_text) {
  spdlog::info("Cloud file reply failed action={} error={}", action, library_text);
  return api_client::transport_failure_text(action, library_text);
}

// Sends a request whose reply is passed on as bytes and reads the start of its body. Fills `failure` with
// the text the user sees when no reply arrived (no credential, transport failure); `action` names the
// file's download in the user's words.
boost::asio::awaitable<std::optional<CloudFile>> fetch(AppStatePtr state, app_core::DesktopConfig config,
                                                       api_client::CloudRequest request, std::string action,
                                                       std::string& failure, std::shared_ptr<ui::ClientWatch> client) {
  std::optional<CloudFile> file;
  try {
    request.url = api_client::cloud_url(config, request.url);
    api_client::authorize_request(request, config);
    CloudFile f;
    f.reply = co_await while_page_waits(client, state->http_clients->send_streamed(std::move(request)));
    file = std::move(f);
  } catch (const api_client::TransportError& e) {
    failure = e.user_cause().empty() ? cut_file_text(action, e.what()) : action + ": " + e.user_cause() + ".";
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!file) co_return file;
  while (file->body.size() < kWholeReplyLimit) {
    std::optional<std::string> piece;
    try {
      piece = co_await while_page_waits(client, file->reply.body->next());
    } catch (const std::exception& e) {
      file->body_error = cut_file_text(action, e.what());
      break;
    }
    if (!piece) {
      file->complete = true;
      break;
    }
    file->body += *piece;
  }
  co_return file;
}

// The rest of a large cloud file, after the part already read.
class CloudFileStream final : public ui::ResponseStream {
 public:
  CloudFileStream(std::shared_ptr<api_client::ReplyBody> body, std::string start, std::optional<std::uint64_t> length)
      : body_(std::move(body)), start_(std::move(start)), length_(length) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (!start_.empty()) co_return std::exchange(start_, std::string());
    if (!body_) co_return std::nullopt;
    // A broken-off body ends the reply short: the server then closes the connection.
    co_return co_await body_->next();
  }
  std::optional<std::uint64_t> content_length() const override { return length_; }

 private:
  std::shared_ptr<api_client::ReplyBody> body_;
  std::string start_;
  std::optional<std::uint64_t> length_;
};

// The body's length as the cloud announced it, when the bytes we pass on are the bytes it counted.
std::optional<std::uint64_t> passed_on_length(const api_client::StreamedReply& reply) {
  if (auto enc = reply.header("Content-Encoding"); enc && text::ascii_lower(text::trim(*enc)) != "identity")
    return std::nullopt;
  auto value = reply.header("Content-Length");
  if (!value) return std::nullopt;
  const std::string v(text::trim(*value));
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(v);
}

// Puts the cloud file's body into the reply: whole when it is all in, else streamed as it arrives. A HEAD
// asked the cloud for the head only and gets the cloud's length.
void attach_body(HttpResponse& res, CloudFile& file, bool head) {
  if (head) {
    res.stream = std::make_shared<CloudFileStream>(nullptr, std::string(), passed_on_length(file.reply));
  } else if (file.complete) {
    res.body = std::move(file.body);
  } else {
    res.stream = std::make_shared<CloudFileStream>(file.reply.body, std::move(file.body), passed_on_length(file.reply));
  }
}

}  // namespace

std::optional<std::string> export_disposition(std::string_view id, std::string_view format) {
  std::string name = "transcript-";
  if (!append_safe(name, id)) return std::nullopt;
  name.push_back('.');
  if (!append_safe(name, format)) return std::nullopt;
  return "attachment; filename=\"" + name + "\"";
}

boost::asio::awaitable<HttpResponse> handle_transcript_export(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, true)) co_return HttpResponse::empty(403);
  // Taken first: a meeting a recording made goes out with that recording's workspace (the owner gate).
  app_core::DesktopConfig config = state->config.copy();
  const std::optional<std::string> id = meeting_flow::resolve_meeting_id(*state, request_path_id(request));
  if (!id) co_return json_error_static(400, "Meeting transcript is not yet synced");
  if (auto refusal = refuse_unusable_id(*id)) co_return std::move(*refusal);
  if (!meeting_flow::cloud_id_may_go(*state, *id, config))
    co_return json_error_static(409, transcripts::kOtherOwnersMeetingOpen);
  const std::string format = LocalApiQuery::from(request).format.value_or("txt");

  const bool head = request.method == "HEAD";
  api_client::CloudRequest req;
  req.method = head ? "HEAD" : "GET";
  req.url = api_client::endpoints::transcript_export(*id, format);
  std::string failure;
  auto file = co_await fetch(state, std::move(config), std::move(req), std::string(kExportAction), failure, request.client);
  if (!file) co_return json_error(502, std::move(failure));
  if (!file->reply.success()) {
    const std::string body = file->body_error ? std::string() : api_client::reply_text(file->as_whole());
    co_return json_error(502, api_client::cloud_error_text(file->reply.status, body));
  }
  if (file->body_error) co_return json_error(502, std::move(*file->body_error));

  const auto disposition = export_disposition(*id, format);
  if (!disposition) co_return HttpResponse::empty(500);
  HttpResponse res;
  res.status = 200;
  res.headers.set("Content-Type", readable_header(file->reply, "Content-Type").value_or("text/plain; charset=utf-8"));
  res.headers.set("Content-Disposition", *disposition);
  attach_body(res, *file, head);
  co_return res;
}

boost::asio::awaitable<HttpResponse> handle_transcript_audio(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, true)) co_return HttpResponse::empty(403);
  // The id as given: the page asks for audio only of meetings the cloud has.
  app_core::DesktopConfig config = state->config.copy();
  const std::string id = request_path_id(request);
  if (auto refusal = refuse_unusable_id(id)) co_return std::move(*refusal);
  if (!meeting_flow::cloud_id_may_go(*state, id, config))
    co_return json_error_static(409, transcripts::kOtherOwnersMeetingOpen);

  const bool head = request.method == "HEAD";
  api_client::CloudRequest req;
  req.method = head ? "HEAD" : "GET";
  req.url = api_client::endpoints::transcript_audio(id);
  if (auto range = request.headers.get("Range"); range && !range->empty() && readable_header_text(*range))
    req.set_header("Range", std::string(*range));
  // The byte positions of a Content-Range count the stored bytes: a compressed transfer would not match.
  req.set_header("Accept-Encoding", "identity");
  std::string failure;
  auto file = co_await fetch(state, std::move(config), std::move(req), std::string(kAudioAction), failure, request.client);
  if (!file) co_return json_error(502, std::move(failure));
  // The cloud's own word on why, as for every refused call.
  if (file->reply.status >= 400) {
    const std::string body = file->body_error ? std::string() : api_client::reply_text(file->as_whole());
    co_return json_error(502, api_client::cloud_error_text(file->reply.status, body));
  }
  if (file->body_error) co_return json_error(502, std::move(*file->body_error));

  HttpResponse res;
  res.status = file->reply.status;
  res.headers.set("Content-Type", readable_header(file->reply, "Content-Type").value_or("audio/mpeg"));
  for (std::string_view name : {"Content-Range", "Accept-Ranges"})
    if (auto value = readable_header(file->reply, name)) res.headers.set(std::string(name), std::move(*value));
  attach_body(res, *file, head);
  co_return res;
}

void register_transcript_file_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  // Both wait on the cloud for their page: a page that leaves ends that wait.
  ui::add_local_route(router, state, "handle_transcript_export", BodyKind::Ignored, &handle_transcript_export, true);
  ui::add_local_route(router, state, "handle_transcript_audio", BodyKind::Ignored, &handle_transcript_audio, true);
}

}  // namespace tovren::local_api
