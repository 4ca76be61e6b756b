#pragma once
// The cloud endpoint catalogue: the path (with its query) of every call the program makes. Every path
// begins "/api/"; identifiers and query values from data are percent-encoded, fixed query texts are not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "app_core/config.h"
#include "base/json.h"

namespace tovren::api_client::endpoints {

inline constexpr std::string_view kAuthMe = "/api/auth/me";
inline constexpr std::string_view kBootstrap = "/api/mobile/bootstrap";
inline constexpr std::string_view kEmailStart = "/api/auth/email/start";
inline constexpr std::string_view kEmailVerify = "/api/auth/email/verify";
inline constexpr std::string_view kLogin = "/api/auth/login";
inline constexpr std::string_view kRegister = "/api/auth/register";
inline constexpr std::string_view kMobileClaim = "/api/auth/mobile-claim";
inline constexpr std::string_view kVaultAsk = "/api/vault/ask";
inline constexpr std::string_view kGlossary = "/api/glossary";
inline constexpr std::string_view kLiveStart = "/api/meetings/live/start";
inline constexpr std::string_view kUploadsInit = "/api/uploads/init";
inline constexpr std::string_view kTranscribe = "/api/transcribe?stream=false";

// Opened in the browser, not called.
std::string google_start(std::uint16_t port, std::string_view nonce);
std::string desktop_handoff(std::uint16_t port, std::string_view nonce);

std::string dictation(std::string_view language, std::string_view style, std::string_view context_hint,
                      bool save_to_vault);
std::string transcripts(const std::optional<std::string>& query, bool starred);
// The id-taking paths below refuse an empty, "." or ".." id (Error) before anything is sent.
std::string transcript(std::string_view id);
std::string transcript_insights(std::string_view id);
std::string transcript_share(std::string_view id);
std::string transcript_share_to_org(std::string_view id);
std::string transcript_ultimate(std::string_view id);
std::string transcript_export(std::string_view id, std::string_view format);
std::string transcript_audio(std::string_view id);
std::string glossary_term(std::string_view id);
// offsetSeconds is written with two decimals.
std::string live_append(std::string_view id, double offset_seconds, std::uint64_t chunk_index,
                        std::string_view language, std::string_view mode);
std::string live_finalize(std::string_view id);
std::string live_stream(std::string_view id, std::string_view language, std::string_view mode);
std::string upload_chunk(std::string_view upload_id, std::uint64_t index);
std::string upload_complete(std::string_view upload_id);

}  // namespace tovren::api_client::endpoints

namespace tovren::api_client {

// The calls on one meeting record. Context sentences: "Failed loading meeting", "Failed saving meeting
// notes", "Failed deleting meeting", "Failed starting live meeting".
boost::asio::awaitable<Json> cloud_get_transcript(HttpClients client, app_core::DesktopConfig config,
                                                  std::string meeting_id);
boost::asio::awaitable<Json> cloud_save_meeting_notes(HttpClients client, app_core::DesktopConfig config,
                                                      std::string meeting_id, std::string notes);
boost::asio::awaitable<void> cloud_delete_transcript(HttpClients client, app_core::DesktopConfig config,
                                                     std::string meeting_id);
boost::asio::awaitable<Json> cloud_start_live_meeting(HttpClients client, app_core::DesktopConfig config,
                                                      std::string title, std::string source_platform);

// Member `key` of an object reply when it is there (whatever its type, null included), else the whole reply.
Json member_or_whole(Json reply, std::string_view key);
// The same for the member "transcript", which most meeting replies wrap their record in.
inline Json transcript_member_or_whole(Json reply) { return member_or_whole(std::move(reply), "transcript"); }

}  // namespace tovren::api_client
