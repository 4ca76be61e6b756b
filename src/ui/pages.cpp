/*
 * Serves the three HTML pages and the server-sent event stream. A page request must carry the UI
 * token in its query; the embedded page is then looked up and its placeholders filled with that
 * same token. An event request may bring the token in a header or the query, and is answered with
 * an EventStream that owns a subscription to the UI event bus. Its next() turns waiting events
 * into text frames, or waits for some to arrive.
 */
#include "ui/pages.h"

#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/text.h"
#include "ui/local_request.h"
#include "ui/webui_assets.h"

namespace tovren::ui {

namespace asio = boost::asio;

namespace {

std::string_view asset(std::string_view name) {
  for (const auto& a : web_assets())
    if (a.name == name) return a.body;
  // An unknown name yields an empty view, and the page built from it is then an empty body.
  return {};
}

HttpResponse page_reply(const app_core::AppState& state, const LocalRequest& request, std::string (*page)(std::string_view)) {
  // Pages take the token from the query alone: a page load cannot carry a header.
  const auto token = request.query_value("token");
  // The missing token is ruled out first, as the dereference needs a value. The comparison takes
  // constant time so that the delay does not tell how much of a guess matched.
  if (!token || !text::constant_time_equals(*token, state.ui_token)) return HttpResponse::empty(403);
  return HttpResponse::text(200, "text/html; charset=utf-8", page(state.ui_token));
}

class EventStream : public ResponseStream {
 public:
  EventStream(std::unique_ptr<EventBus::Receiver> rx, std::chrono::milliseconds keep_alive)
      : rx_(std::move(rx)), keep_alive_(keep_alive) {}

  asio::awaitable<std::optional<std::string>> next() override {
    for (;;) {
      // Everything already waiting goes out as one write.
      std::string frames;
      UiEvent event;
      EventBus::Receiver::Status status;
      while ((status = rx_->try_recv(event)) == EventBus::Receiver::Status::Event) frames += sse_frame(event);
      // Frames gathered before a close still go out: the next call then finds Closed with nothing
      // gathered and ends the stream.
      if (!frames.empty()) co_return frames;
      if (status == EventBus::Receiver::Status::Closed) co_return std::nullopt;
      // The clock restarts with every frame sent.
      const bool ready = co_await async_wait_ready_for(*rx_, keep_alive_);
      // A line that starts with a colon is a comment in the event-stream format: clients ignore
      // it, yet it puts bytes on an idle connection.
      if (!ready) co_return std::string(":\n\n");
    }
  }

  bool until_close() const override { return true; }

 private:
  std::unique_ptr<EventBus::Receiver> rx_;
  std::chrono::milliseconds keep_alive_;
};

asio::awaitable<HttpResponse> events_stream(app_core::AppStatePtr state, LocalRequest& request,
                                            std::chrono::milliseconds keep_alive) {
  const auto query = LocalApiQuery::from(request);
  std::optional<std::string_view> query_token;
  if (query.token) query_token = *query.token;
  if (!check_local_token(*state, request.headers, query_token)) co_return HttpResponse::empty(403);
  HttpResponse res;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  // Subscribed now: nothing sent before this request is replayed, and no first event is sent.
  res.stream = std::make_shared<EventStream>(state->ui_events->subscribe(), keep_alive);
  co_return res;
}

}  // namespace

std::string inject_ui_token(std::string_view page, std::string_view token) {
  return text::replace_all(page, kUiTokenPlaceholder, token);
}

std::string app_page_html(std::string_view token) { return inject_ui_token(asset("app"), token); }
std::string banner_page_html(std::string_view token) { return inject_ui_token(asset("banner"), token); }
std::string pill_page_html(std::string_view token) { return inject_ui_token(asset("pill"), token); }

asio::awaitable<HttpResponse> handle_app_page(app_core::AppStatePtr state, LocalRequest& request) {
  co_return page_reply(*state, request, &app_page_html);
}
asio::awaitable<HttpResponse> handle_banner_page(app_core::AppStatePtr state, LocalRequest& request) {
  co_return page_reply(*state, request, &banner_page_html);
}
asio::awaitable<HttpResponse> handle_pill_page(app_core::AppStatePtr state, LocalRequest& request) {
  co_return page_reply(*state, request, &pill_page_html);
}

// Not a coroutine itself: it hands back the awaitable of events_stream, which keeps only a
// reference to the request, so the request must outlive it.
asio::awaitable<HttpResponse> handle_events_stream(app_core::AppStatePtr state, LocalRequest& request) {
  return events_stream(std::move(state), request, kEventKeepAlive);
}

LocalHandler make_events_stream_handler(std::chrono::milliseconds keep_alive) {
  return [keep_alive](app_core::AppStatePtr state, LocalRequest& request) {
    return events_stream(std::move(state), request, keep_alive);
  };
}

std::string sse_frame(const UiEvent& event) {
  std::string out;
  // The 16 is the fixed text exactly: 7 for the event label, 7 for the line break and data label,
  // 2 for the closing line breaks. Name and payload must hold no line break, since each line is
  // read as its own field.
  out.reserve(event.name.size() + event.payload.size() + 16);
  out += "event: ";
  out += event.name;
  out += "\ndata: ";
  out += event.payload;
  out += "\n\n";
  return out;
}

}  // namespace tovren::ui
