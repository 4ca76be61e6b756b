#include "meeting_flow/account_switch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include "api_client/http_client.h"
#include "base/async.h"

namespace tovren::meeting_flow {

namespace {

boost::asio::awaitable<void> pause_briefly() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

bool account_changed(app_core::AppState& state, const app_core::DesktopConfig& started_with) {
  return !app_core::same_account(state, started_with);
}

namespace {

CountedTurns<const app_core::AppState*>& upgrade_turns() {
  static CountedTurns<const app_core::AppState*> turns;
  return turns;
}

}  // namespace

std::optional<LiveUpgradeTurn> LiveUpgradeTurn::take(app_core::AppState& state,
                                                     const app_core::DesktopConfig& started_with) {
  // The check and the count go together: a sign-out that raised the generation after this either sees
  // the turn and waits for it, or this sees the new generation and sends nothing.
  std::optional<Turn> turn = upgrade_turns().take_if(&state, [&] { return !account_changed(state, started_with); });
  if (!turn) return std::nullopt;
  return LiveUpgradeTurn(std::move(*turn));
}

int live_upgrades_on_the_way(const app_core::AppState& state) { return upgrade_turns().count(&state); }

boost::asio::awaitable<void> end_cloud_work_of_old_account(app_core::AppStatePtr state,
                                                           std::chrono::milliseconds limit) {
  std::shared_ptr<AbortHandle> upload = state->runtime_state.with([](app_core::RuntimeState& rs) {
    rs.upload_progress = app_core::UploadProgressView{};
    rs.current_upload_id.reset();
    return std::exchange(rs.upload_task, nullptr);
  });
  // The transfer stops at once; the session stays pending for the next sign-in.
  if (upload) upload->abort();
  // Every other request still in flight for the old account (a bootstrap, an import, a dictation) ends too.
  if (state->http_clients) state->http_clients->abandon_stale_transfers();

  const auto until = std::chrono::steady_clock::now() + limit;
  auto socket_open = [&state] {
    return state->runtime_state.with([](app_core::RuntimeState& rs) {
      return rs.active_meeting && rs.active_meeting->live_socket_session.has_value();
    });
  };
  while (std::chrono::steady_clock::now() < until) {
    // Holding the live lock for a moment proves that no append or upload is sending right now; the next
    // one sees the account has changed before it sends.
    const bool lock_free = state->live_lock->try_scoped_lock().has_value();
    if (lock_free && !socket_open() && live_upgrades_on_the_way(*state) == 0) break;
    co_await pause_briefly();
  }
}

}  // namespace tovren::meeting_flow
