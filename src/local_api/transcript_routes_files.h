#pragma once
// A meeting's files passed from the cloud to the main window: the transcript export as a download and the
// recorded audio for the page's player, with byte ranges so that it can seek. Both are reached by plain
// navigation or an audio element, so both take the token in the query as well.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;

boost::asio::awaitable<HttpResponse> handle_transcript_export(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_transcript_audio(app_core::AppStatePtr state, LocalRequest& request);

// The Content-Disposition value offering "transcript-{id}.{format}". Characters that could leave the
// quoted name or steer where the file is saved (quotes, backslashes, path separators, anything outside
// letters, digits, "-", "_" and ".") become "_". None when a control character makes the name unusable.
std::optional<std::string> export_disposition(std::string_view id, std::string_view format);

void register_transcript_file_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
