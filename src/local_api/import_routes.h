#pragma once
// "Import file": an audio or video file the user picked is staged, uploaded and transcribed as a new
// cloud meeting, with its progress shown like a meeting upload; the reply names the new meeting.
#include <cstddef>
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

inline constexpr std::string_view kImportDefaultTitle = "Imported Meeting";
inline constexpr std::string_view kImportSource = "Desktop Import";
// A title part longer than this is not a title: it is skipped like one that cannot be read.
inline constexpr std::size_t kTitlePartLimit = 1024 * 1024;

// The uploaded file name reduced to ASCII letters, digits, "-", "." and "_" ("imported.wav" when the part
// has none, "audio.wav" when nothing is left), so that it can never leave the staging folder.
std::string safe_import_name(const std::optional<std::string>& filename);

boost::asio::awaitable<ui::HttpResponse> handle_upload_file(app_core::AppStatePtr state, ui::LocalRequest& request);

void register_import_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
