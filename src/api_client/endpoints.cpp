/*
 * Turns call parameters into cloud paths, and runs the calls that load, change, delete and start a
 * meeting record. The path builders do no I/O: they return text beginning "/api/", which the
 * coroutines pass to cloud_url to get a full address. Three of the coroutines leave authorising,
 * sending and reading to cloud_json_call, while the delete does these steps itself because it
 * ignores a successful body. Each coroutine builds its address before it moves config into the
 * call or ends with it, since the address and some body fields are read from config.
 */
#include "api_client/endpoints.h"

#include <fmt/format.h>

#include "api_client/cloud.h"
#include "base/text.h"

namespace tovren::api_client::endpoints {

std::string google_start(std::uint16_t port, std::string_view nonce) {
  // The nonce is encoded so that its bytes cannot end the parameter: "a&b" goes out as "a%26b".
  // The port is a number and needs no encoding.
  return fmt::format("/api/auth/google/start?client=desktop&desktopPort={}&desktopNonce={}", port,
                     percent_encode(nonce));
}

std::string desktop_handoff(std::uint16_t port, std::string_view nonce) {
  return fmt::format("/api/auth/desktop-handoff?port={}&nonce={}", port, percent_encode(nonce));
}

std::string dictation(std::string_view language, std::string_view style, std::string_view context_hint,
                      bool save_to_vault) {
  return fmt::format("/api/dictation?language={}&style={}&contextHint={}&saveToVault={}", percent_encode(language),
                     percent_encode(style), percent_encode(context_hint), save_to_vault ? "true" : "false");
}

// A missing query leaves out "q", but a present, empty one still sends "&q=". The query "a b" with
// starred set gives "/api/transcripts?limit=100&q=a%20b&starred=1".
std::string transcripts(const std::optional<std::string>& query, bool starred) {
  std::string p = "/api/transcripts?limit=100";
  if (query) p += "&q=" + percent_encode(*query);
  if (starred) p += "&starred=1";
  return p;
}

// Base of the transcript_* paths below, so they share its refusal of bad ids. A slash in an id
// stays inside its segment: "a/b" becomes "a%2Fb".
std::string transcript(std::string_view id) { return "/api/transcripts/" + encode_path_segment(id); }
std::string transcript_insights(std::string_view id) { return transcript(id) + "/insights"; }
std::string transcript_share(std::string_view id) { return transcript(id) + "/share"; }
std::string transcript_share_to_org(std::string_view id) { return transcript(id) + "/share-to-org"; }
std::string transcript_ultimate(std::string_view id) { return transcript(id) + "/ultimate"; }
std::string transcript_export(std::string_view id, std::string_view format) {
  return transcript(id) + "/export?format=" + percent_encode(format);
}
std::string transcript_audio(std::string_view id) { return transcript(id) + "/audio"; }
std::string glossary_term(std::string_view id) { return "/api/glossary/" + encode_path_segment(id); }

std::string live_append(std::string_view id, double offset_seconds, std::uint64_t chunk_index,
                        std::string_view language, std::string_view mode) {
  // The offset is rounded, so 3.14159 is sent as 3.14, and chunks less than a hundredth of a
  // second apart may show the same offset; chunkIndex is written in full.
  return fmt::format("/api/meetings/live/{}/append?offsetSeconds={:.2f}&chunkIndex={}&language={}&mode={}",
                     encode_path_segment(id), offset_seconds, chunk_index, percent_encode(language), percent_encode(mode));
}
std::string live_finalize(std::string_view id) { return "/api/meetings/live/" + encode_path_segment(id) + "/finalize"; }
std::string live_stream(std::string_view id, std::string_view language, std::string_view mode) {
  return fmt::format("/api/meetings/live/{}/stream?sampleRate=16000&channels=2&language={}&mode={}", encode_path_segment(id),
                     percent_encode(language), percent_encode(mode));
}
std::string upload_chunk(std::string_view upload_id, std::uint64_t index) {
  return fmt::format("/api/uploads/{}/chunk?index={}", encode_path_segment(upload_id), index);
}
std::string upload_complete(std::string_view upload_id) { return "/api/uploads/" + encode_path_segment(upload_id) + "/complete"; }

}  // namespace tovren::api_client::endpoints

namespace tovren::api_client {

// Works on its own copy of the reply, so the member can be moved out. For the key "transcript",
// {"transcript":{"id":1}} gives {"id":1}, while {"id":1} or an array comes back unchanged.
Json member_or_whole(Json reply, std::string_view key) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) return std::move(*it);
  }
  return reply;
}

boost::asio::awaitable<Json> cloud_get_transcript(HttpClients client, app_core::DesktopConfig config,
                                                  std::string meeting_id) {
  CloudRequest req;
  req.method = "GET";
  // A refused id throws here, inside the coroutine, so the caller sees the error when awaiting,
  // not when calling.
  req.url = cloud_url(config, endpoints::transcript(meeting_id));
  Json v = co_await cloud_json_call(std::move(client), std::move(config), std::move(req), "Failed loading meeting");
  co_return transcript_member_or_whole(std::move(v));
}

boost::asio::awaitable<Json> cloud_save_meeting_notes(HttpClients client, app_core::DesktopConfig config,
                                                      std::string meeting_id, std::string notes) {
  Json body = Json::object();
  // Only the notes are in the PATCH body; no other field of the record is sent.
  body["meetingNotes"] = std::move(notes);
  CloudRequest req = json_request("PATCH", cloud_url(config, endpoints::transcript(meeting_id)), body);
  Json v = co_await cloud_json_call(std::move(client), std::move(config), std::move(req),
                                    "Failed saving meeting notes");
  co_return transcript_member_or_whole(std::move(v));
}

boost::asio::awaitable<void> cloud_delete_transcript(HttpClients client, app_core::DesktopConfig config,
                                                     std::string meeting_id) {
  CloudRequest req;
  req.method = "DELETE";
  req.url = cloud_url(config, endpoints::transcript(meeting_id));
  // Needed here because send_in_context does not go through cloud_json_call. With no stored
  // credential it throws before anything is sent.
  authorize_request(req, config);
  HttpReply reply = co_await send_in_context(std::move(client), std::move(req), "Failed deleting meeting");
  // The status alone decides: an empty, non-JSON or cut-off body after a successful status still
  // counts as deleted.
  if (reply.success()) co_return;
  // A body that broke off is treated as empty, so the failure status still reaches the user as a
  // CloudError.
  std::string body = reply.body_error ? std::string() : reply_text(reply);
  throw CloudError(cloud_error_text(reply.status, body), reply.status);
}

boost::asio::awaitable<Json> cloud_start_live_meeting(HttpClients client, app_core::DesktopConfig config,
                                                      std::string title, std::string source_platform) {
  Json body = Json::object();
  body["title"] = std::move(title);
  body["sourcePlatform"] = std::move(source_platform);
  body["language"] = config.dictation_language;
  body["mode"] = std::string(app_core::config_meeting_mode(config));
  CloudRequest req = json_request("POST", cloud_url(config, endpoints::kLiveStart), body);
  // A repeated POST could start a second meeting, so the client uses a fresh connection, on which
  // the HTTP library does not resend by itself.
  req.send_once = true;
  co_return co_await cloud_json_call(std::move(client), std::move(config), std::move(req),
                                     "Failed starting live meeting");
}

}  // namespace tovren::api_client
