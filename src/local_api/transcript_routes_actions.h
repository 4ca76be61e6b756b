#pragma once
// What the cloud does with one meeting on the user's request: the summary, a question about it, a share
// link (put on the clipboard), who in the workspace may see it, and a new transcription in the ultimate
// mode. The recording meeting is named by its local id until its cloud meeting exists.
#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;

boost::asio::awaitable<HttpResponse> handle_transcript_insights(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_transcript_ask(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_transcript_share(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_transcript_share_to_org(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_transcript_upgrade_ultimate(app_core::AppStatePtr state,
                                                                        LocalRequest& request);

// The body of an ultimate-mode request: `language` only when the stored dictation language is neither
// "auto" nor blank, and then exactly as stored.
Json ultimate_request_body(std::string_view transcript_id, std::string_view dictation_language);

void register_transcript_action_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
