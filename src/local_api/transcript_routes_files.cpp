#include "local_api/transcript_routes_files.h"

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "base/error.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "local_api/transcript_routes_support.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using transcripts::path_id;
using transcripts::readable_header_text;
using transcripts::refuse_unusable_id;
using transcripts::token_ok;

// A reply header's value when it is present and readable as text.
std::optional<std::string> readable_header(const api_client::HttpReply& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value || !readable_header_text(*value)) return std::nullopt;
  return value;
}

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

// Sends a GET whose reply is passed on as bytes. Fills `failure` with the text the user sees when no reply
// arrived (no credential, transport failure).
boost::asio::awaitable<std::optional<api_client::HttpReply>> fetch(AppStatePtr state, api_client::HttpRequest request,
                                                                   std::string context, std::string& failure) {
  std::optional<api_client::HttpReply> reply;
  try {
    const app_core::DesktopConfig config = state->config.copy();
    request.url = api_client::cloud_url(config, request.url);
    api_client::authorize_request(request, config);
    reply = co_await api_client::send_in_context(*state->http_clients, std::move(request), std::move(context));
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  co_return reply;
}

}  // namespace

std::optional<std::string> export_disposition(std::string_view id, std::string_view format) {
  std::string name = "transcript-";
  if (!append_safe(name, id)) return std::nullopt;
  name.push_back('.');
  if (!append_safe(name, format)) return std::nullopt;
  return "attachment; filename=\"" + name + "\"";
}

boost::asio::awaitable<HttpResponse> handle_transcript_export(AppStatePtr state, HttpRequest& request) {
  if (!token_ok(*state, request, true)) co_return HttpResponse::empty(403);
  const std::optional<std::string> id = meeting_flow::resolve_meeting_id(*state, path_id(request));
  if (!id) co_return json_error_static(400, "Meeting transcript is not yet synced");
  if (auto refusal = refuse_unusable_id(*id)) co_return std::move(*refusal);
  const std::string format = LocalApiQuery::from(request).format.value_or("txt");

  api_client::HttpRequest req;
  req.method = "GET";
  req.url = api_client::endpoints::transcript_export(*id, format);
  std::string failure;
  auto reply = co_await fetch(state, std::move(req), "Export download failed", failure);
  if (!reply) co_return json_error(502, std::move(failure));
  if (!reply->success()) {
    const std::string body = reply->body_error ? std::string() : api_client::reply_text(*reply);
    co_return json_error(502, api_client::cloud_error_text(reply->status, body));
  }
  if (reply->body_error) co_return json_error(502, std::move(*reply->body_error));

  const auto disposition = export_disposition(*id, format);
  if (!disposition) co_return HttpResponse::empty(500);
  HttpResponse res;
  res.status = 200;
  res.headers.set("Content-Type", readable_header(*reply, "Content-Type").value_or("text/plain; charset=utf-8"));
  res.headers.set("Content-Disposition", *disposition);
  // The body is handed over, not copied: an export can be large.
  res.body = std::move(reply->body);
  co_return res;
}

boost::asio::awaitable<HttpResponse> handle_transcript_audio(AppStatePtr state, HttpRequest& request) {
  if (!token_ok(*state, request, true)) co_return HttpResponse::empty(403);
  // The id as given: the page asks for audio only of meetings the cloud has.
  const std::string id = path_id(request);
  if (auto refusal = refuse_unusable_id(id)) co_return std::move(*refusal);

  api_client::HttpRequest req;
  req.method = "GET";
  req.url = api_client::endpoints::transcript_audio(id);
  if (auto range = request.headers.get("Range"); range && !range->empty() && readable_header_text(*range))
    req.set_header("Range", std::string(*range));
  std::string failure;
  auto reply = co_await fetch(state, std::move(req), "Audio fetch failed", failure);
  if (!reply) co_return json_error(502, std::move(failure));
  if (reply->status >= 400) co_return json_error(502, "Audio unavailable (HTTP " + std::to_string(reply->status) + ")");
  if (reply->body_error) co_return json_error(502, std::move(*reply->body_error));

  HttpResponse res;
  res.status = reply->status;
  res.headers.set("Content-Type", readable_header(*reply, "Content-Type").value_or("audio/mpeg"));
  for (std::string_view name : {"Content-Range", "Accept-Ranges"})
    if (auto value = readable_header(*reply, name)) res.headers.set(std::string(name), std::move(*value));
  // A whole recording can be large: it is handed to the server, never copied.
  res.body = std::move(reply->body);
  co_return res;
}

void register_transcript_file_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_transcript_export", BodyKind::Ignored, &handle_transcript_export);
  ui::add_local_route(router, state, "handle_transcript_audio", BodyKind::Ignored, &handle_transcript_audio);
}

}  // namespace tovren::local_api
