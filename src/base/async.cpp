/*
 * Suspends coroutines by storing each one's completion handler where a wake, a timeout or a
 * cancellation can claim it, then resumes it by posting to its own executor. The mutex keeps its
 * waiters in a queue whose std::mutex also guards the lock flag and the give-way callback. Waits
 * on the event bus use a small shared record instead, from which the first contender takes the
 * handler and the others find nothing. Abortable tasks run on a strand, and their cancellation is
 * emitted on that same strand.
 */
#include "base/async.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace tovren {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

void throw_if_error(error_code ec) {
  if (ec) throw boost::system::system_error(ec);
}

void WaitHandler::complete(error_code ec) && {
  auto ex = executor;
  // Posting lets wake_one and wake_all be called with the queue's mutex held: the resumed
  // coroutine locks that mutex again at the end of wait(), which would deadlock inside this call.
  asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

Task<void> WaitQueue::wait(std::unique_lock<std::mutex>& lock) {
  // Keeps the queue, and the mutex inside it, alive while the coroutine is suspended. This needs a
  // queue that is owned by a shared_ptr.
  auto self = shared_from_this();
  // The handler is queued while the caller still holds the lock, and the lock is let go only once the
  // coroutine is suspended, so no wake can slip in between the caller's check and the wait.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [](auto handler, std::shared_ptr<WaitQueue> q, std::unique_lock<std::mutex>* l) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // An id rather than a position, because positions in the deque shift as other waiters
        // leave.
        const std::uint64_t id = q->next_id_++;
        // Type-erase the handler first and only then hook the slot: wrapping the handler after assigning
        // the slot leaves the cancellation handler disconnected.
        q->waiters_.push_back(Waiter{id, WaitHandler::from(std::move(handler))});
        if (slot.is_connected()) {
          std::weak_ptr<WaitQueue> weak = q;
          slot.assign([weak, id](asio::cancellation_type) {
            auto queue = weak.lock();
            if (!queue) return;
            std::unique_lock<std::mutex> g(queue->mutex);
            // If a wake has already removed this waiter, its id is not found and the cancellation
            // does nothing, so the handler is completed only once.
            for (auto it = queue->waiters_.begin(); it != queue->waiters_.end(); ++it) {
              if (it->id == id) {
                WaitHandler h = std::move(it->handler);
                queue->waiters_.erase(it);
                g.unlock();
                std::move(h).complete(asio::error::operation_aborted);
                return;
              }
            }
          });
        }
        l->unlock();
      },
      asio::use_awaitable, self, &lock);
  // A cancelled wait throws from the co_await above, so the caller's lock is then not held. After
  // a wake another thread may have had the mutex first, so the caller must look at its guarded
  // state again.
  lock.lock();
}

// Removes the oldest waiter before completing it, so a later cancellation no longer finds it. The
// false for an empty queue is what tells unlock() to clear its flag.
bool WaitQueue::wake_one() {
  if (waiters_.empty()) return false;
  WaitHandler h = std::move(waiters_.front().handler);
  waiters_.pop_front();
  std::move(h).complete({});
  return true;
}

void WaitQueue::wake_all(error_code ec) {
  while (!waiters_.empty()) {
    WaitHandler h = std::move(waiters_.front().handler);
    waiters_.pop_front();
    std::move(h).complete(ec);
  }
}

}  // namespace detail

Task<void> AsyncMutex::lock() {
  std::unique_lock<std::mutex> l(q_->mutex);
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  if (give_way_) {
    // Taken out under the lock, so when several tasks arrive only the first one calls it.
    std::function<void()> give_way = std::exchange(give_way_, nullptr);
    // The callback may call unlock(), which takes this same std::mutex. The holder can therefore
    // be gone afterwards, which is why locked_ is tested a second time.
    l.unlock();
    give_way();
    l.lock();
    if (!locked_) {
      locked_ = true;
      co_return;
    }
  }
  // unlock() hands the mutex straight to the first waiter, so a successful wake means we own it.
  co_await q_->wait(l);
}

bool AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> g(q_->mutex);
  // The flag stays set while the mutex is handed to a waiter, so this cannot overtake the queue.
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  // Declared before the guard and so destroyed after it: the destructors of whatever the callback
  // captured run without the lock held.
  std::function<void()> dropped;
  std::lock_guard<std::mutex> g(q_->mutex);
  dropped = std::exchange(give_way_, nullptr);
  if (!q_->wake_one()) locked_ = false;
}

void AsyncMutex::on_contended(std::function<void()> give_way) {
  std::unique_lock<std::mutex> l(q_->mutex);
  // With nobody waiting, the callback is stored for the next lock() that finds the mutex held. If
  // the mutex is free there is no holder to give way, and it is dropped.
  if (!locked_ || !give_way || q_->empty()) {
    give_way_ = locked_ ? std::move(give_way) : nullptr;
    return;
  }
  give_way_ = nullptr;
  l.unlock();
  give_way();
}

bool AsyncMutex::is_locked() {
  std::lock_guard<std::mutex> g(q_->mutex);
  return locked_;
}

Task<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
  // A cancelled wait throws here, so no guard is made for a mutex that was not taken.
  co_await lock();
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_scoped_lock() {
  if (!try_lock()) return std::nullopt;
  return Guard(this);
}

void AbortHandle::abort() {
  if (!state_ || state_->finished.load()) return;
  // The posted work holds its own reference, so the state survives even if the handle is destroyed
  // before the strand runs it.
  auto st = state_;
  asio::post(st->strand, [st] {
    // The task may have finished between the first check and this one; it is then not marked as
    // aborted.
    if (st->finished.load()) return;
    st->aborted = true;
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

AbortHandle spawn_abortable(const asio::any_io_executor& executor, Task<void> task) {
  auto st = std::make_shared<AbortHandle::State>(executor);
  // The completion handler owns the state, which keeps the signal and strand alive until the task
  // ends, even when the caller drops the handle.
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) { st->finished = true; }));
  return AbortHandle(st);
}

namespace {

// One armed wait on a receiver: completed once, by the sender's wake or by cancellation, whichever
// comes first.
struct ReadyWait {
  std::mutex mutex;
  std::optional<detail::WaitHandler> handler;

  // The first caller gets the handler and later ones get nullopt. The reset is needed because an
  // optional that has been moved from still counts as holding a value.
  std::optional<detail::WaitHandler> take() {
    std::lock_guard<std::mutex> g(mutex);
    std::optional<detail::WaitHandler> h = std::move(handler);
    handler.reset();
    return h;
  }
};

}  // namespace

Task<void> async_wait_ready(EventBus::Receiver& receiver) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [](auto handler, EventBus::Receiver* r) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<ReadyWait>();
        wait->handler.emplace(detail::WaitHandler::from(std::move(handler)));
        if (slot.is_connected()) {
          slot.assign([wait, r](asio::cancellation_type) {
            if (auto h = wait->take()) {
              r->notify_when_ready(nullptr);  // disarm: the receiver outlives its own wait
              std::move(*h).complete(asio::error::operation_aborted);
            }
          });
        }
        // Armed last, so the handler is already in place whenever the callback comes.
        r->notify_when_ready([wait] {
          if (auto h = wait->take()) std::move(*h).complete({});
        });
      },
      asio::use_awaitable, &receiver);
}

Task<bool> async_wait_ready_for(EventBus::Receiver& receiver, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // as_tuple returns the error code instead of throwing it, so a timeout can become false below
  // while a cancellation is still thrown.
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      [](auto handler, EventBus::Receiver* r, std::shared_ptr<asio::steady_timer> t,
         std::chrono::steady_clock::duration d) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<ReadyWait>();
        wait->handler.emplace(detail::WaitHandler::from(std::move(handler)));
        // Copied now because the handler, with its executor, will have been moved out by the time
        // the sender's callback needs it.
        const asio::any_io_executor home = wait->handler->executor;
        if (slot.is_connected()) {
          slot.assign([wait, r, t](asio::cancellation_type) {
            if (auto h = wait->take()) {
              r->notify_when_ready(nullptr);
              t->cancel();
              std::move(*h).complete(asio::error::operation_aborted);
            }
          });
        }
        t->expires_after(d);
        t->async_wait([wait, r](error_code tec) {
          if (tec) return;
          // A timer that expired just before cancel() still arrives here without an error; take()
          // then finds nothing and the late expiry is ignored.
          if (auto h = wait->take()) {
            r->notify_when_ready(nullptr);
            std::move(*h).complete(asio::error::timed_out);
          }
        });
        // The timer belongs to the waiting coroutine's executor, so the sender only asks it to stop there.
        r->notify_when_ready([wait, t, home] {
          if (auto h = wait->take()) {
            asio::post(home, [t] { t->cancel(); });
            std::move(*h).complete({});
          }
        });
      },
      asio::as_tuple(asio::use_awaitable), &receiver, timer, timeout);
  if (ec == asio::error::timed_out) co_return false;
  detail::throw_if_error(ec);
  co_return true;
}

Task<EventBus::Receiver::Status> async_recv(EventBus::Receiver& receiver, UiEvent& out) {
  for (;;) {
    // Tries before waiting, so an event already held is returned without suspending. A wake takes
    // no event itself, hence the loop.
    const auto status = receiver.try_recv(out);
    if (status != EventBus::Receiver::Status::Empty) co_return status;
    co_await async_wait_ready(receiver);
  }
}

}  // namespace tovren
