/*
 * Exercises the coroutine tools on a real multi-threaded runtime: blocking work on a pool, a
 * watched value, a fair async mutex, abortable tasks and an event bus. Small coroutines take
 * pointers to a test's locals and report through them, while the test thread drives the other side
 * and polls for the outcome. Short sleeps let a spawned coroutine reach its wait before the next
 * step, so the order of spawn, sleep and send or unlock is part of what is tested. A test waits
 * for its coroutines to end before its locals go away.
 */
#include "base/async.h"
#include "base/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace tovren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Rethrowing is the way to reach the type inside an exception_ptr. The pointer must hold an
// exception, as rethrowing a null one is undefined.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Polls until `done` holds or two seconds pass.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

class AsyncTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test inherits another's tasks. As a fixture
  // member the runtime outlives the locals of the test body.
  std::shared_ptr<Runtime> rt = Runtime::create(2, 2);
};

// Returns the thread the work ran on and stores the one the coroutine resumed on after the
// co_await, so the caller can compare the two.
Task<std::thread::id> pool_thread_id(Runtime* rt, std::thread::id* back_on) {
  auto id = co_await run_blocking(rt->blocking_pool(), [] { return std::this_thread::get_id(); });
  *back_on = std::this_thread::get_id();
  co_return id;
}

TEST_F(AsyncTest, RunBlockingHopsToThePoolAndBackAndCarriesExceptions) {
  std::thread::id back;
  const auto pool_id = block_on(*rt, pool_thread_id(rt.get(), &back));
  EXPECT_NE(pool_id, back);
  EXPECT_NE(pool_id, std::this_thread::get_id());

  // The runtime comes in as a parameter, which is copied into the coroutine frame. A capture would
  // live in the lambda object and be lost if that object died first.
  auto failing = [](Runtime* r) -> Task<int> {
    co_return co_await run_blocking(r->blocking_pool(), []() -> int { throw Error("disk full"); });
  };
  try {
    block_on(*rt, failing(rt.get()));
    FAIL() << "expected an exception";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  // Work that returns nothing is covered separately, with its effect seen through the pointer.
  auto void_work = [](Runtime* r, int* out) -> Task<void> { co_await run_blocking(r->blocking_pool(), [out] { *out = 7; }); };
  int value = 0;
  block_on(*rt, void_work(rt.get(), &value));
  EXPECT_EQ(value, 7);
}

// The version is read before the first wait, so a value sent after that counts as a change while
// the initial one does not. An empty result means the watch was closed and ends the loop.
Task<void> collect_changes(Watch<int>* w, std::vector<int>* seen_values) {
  std::uint64_t seen = w->version();
  for (;;) {
    auto v = co_await w->changed(seen);
    if (!v) co_return;
    seen_values->push_back(*v);
  }
}

TEST_F(AsyncTest, WatchWakesEveryWaiterWithTheLatestValueAndEndsOnClose) {
  Watch<int> w(0);
  std::vector<int> a, b;
  std::atomic<int> done{0};
  for (auto* out : {&a, &b})
    asio::co_spawn(rt->executor(), collect_changes(&w, out), [&](std::exception_ptr) { ++done; });
  // Both collectors must have read the version before the first send. One that started later would
  // take 1 as already seen and keep waiting.
  std::this_thread::sleep_for(50ms);
  w.send(1);
  ASSERT_TRUE(eventually([&] { return !a.empty() && !b.empty(); }));
  // Two quick sends: a waiter may skip the middle one but always ends on the latest value.
  w.send(2);
  w.send(3);
  ASSERT_TRUE(eventually([&] { return a.back() == 3 && b.back() == 3; }));
  w.close();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  // The initial 0 was never delivered as a change, and the last value can still be read after the
  // close.
  EXPECT_EQ(a.front(), 1);
  EXPECT_EQ(w.get(), 3);
}

// Notes its id once it holds the lock. The std::mutex is confined to its own block because a
// coroutine may resume on another thread after a co_await, and a std::mutex must be unlocked by
// the thread that locked it.
Task<void> take_in_turn(AsyncMutex* m, int id, std::vector<int>* order, std::mutex* order_mutex) {
  auto guard = co_await m->scoped_lock();
  {
    std::lock_guard<std::mutex> g(*order_mutex);
    order->push_back(id);
  }
  // Keeps the async lock across a suspension, so the later waiters are served from the queue one
  // by one.
  asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(AsyncTest, AsyncMutexServesWaitersInArrivalOrderAndTryLockNeverWaits) {
  AsyncMutex m;
  // The test holds the lock itself so that all six tasks have to queue. The second try fails even
  // for the current holder: the mutex is not recursive.
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(rt->executor(), take_in_turn(&m, i, &order, &order_mutex), [&](std::exception_ptr) { ++done; });
    // Each waiter is queued before the next one is spawned.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(order.empty());
  m.unlock();
  ASSERT_TRUE(eventually([&] { return done == 6; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.is_locked());
  // The guard is still alive at the next line, which is why that try must fail.
  auto g = m.try_scoped_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(m.try_lock());
}

// The flag is set while the lock is held, so a task that never got the lock leaves it false.
Task<void> lock_and_mark(AsyncMutex* m, std::atomic<bool>* got) {
  co_await m->lock();
  *got = true;
  m->unlock();
}

TEST_F(AsyncTest, AbortingATaskWaitingForTheMutexLeavesTheQueueWithoutTakingTheLock) {
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  std::atomic<bool> cancelled_got{false}, next_got{false};
  AbortHandle h = spawn_abortable(rt->executor(), lock_and_mark(&m, &cancelled_got));
  // Puts the task to be aborted at the head of the queue, ahead of the one that should get the
  // lock.
  std::this_thread::sleep_for(30ms);
  asio::co_spawn(rt->executor(), lock_and_mark(&m, &next_got), asio::detached);
  std::this_thread::sleep_for(30ms);
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  EXPECT_TRUE(h.was_aborted());
  EXPECT_FALSE(cancelled_got);
  // The hand-over must pass the aborted waiter. Were it still queued, the lock would go to a dead
  // task and the next one would wait for good.
  m.unlock();
  ASSERT_TRUE(eventually([&] { return next_got.load(); }));
  EXPECT_FALSE(cancelled_got);
  // Polled because the task sets its flag before it unlocks.
  EXPECT_TRUE(eventually([&] { return !m.is_locked(); }));
}

// A holder that can put its work off hears of a waiter once, whether the waiter came before or after it
// asked; the next holder inherits nothing.
TEST_F(AsyncTest, AHolderThatCanGiveWayHearsOfTheFirstWaiterOnce) {
  for (const bool waiter_first : {false, true}) {
    SCOPED_TRACE(waiter_first ? "waiter already queued" : "waiter comes later");
    AsyncMutex m;
    ASSERT_TRUE(m.try_lock());
    std::atomic<int> calls{0};
    std::atomic<bool> first_got{false}, second_got{false};
    auto give_way = [&] { ++calls; };
    if (waiter_first) {
      asio::co_spawn(rt->executor(), lock_and_mark(&m, &first_got), asio::detached);
      std::this_thread::sleep_for(30ms);
      // The waiter is already there, so the callback runs before this call returns and the count
      // can be checked at once.
      m.on_contended(give_way);
      EXPECT_EQ(calls, 1);
    } else {
      m.on_contended(give_way);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(calls, 0);
      asio::co_spawn(rt->executor(), lock_and_mark(&m, &first_got), asio::detached);
      // Here the waiter arrives on a runtime thread, so the call has to be waited for.
      ASSERT_TRUE(eventually([&] { return calls == 1; }));
    }
    // A second waiter during the same hold must not cause a second call.
    asio::co_spawn(rt->executor(), lock_and_mark(&m, &second_got), asio::detached);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(first_got);
    m.unlock();
    ASSERT_TRUE(eventually([&] { return first_got && second_got; }));
    // The first waiter held the lock with the second queued behind it, and still the old holder's
    // callback stayed silent.
    EXPECT_EQ(calls, 1);
  }
  // Cleared by the holder, or dropped by its unlock, it is never called.
  for (const bool by_unlock : {false, true}) {
    SCOPED_TRACE(by_unlock ? "dropped by unlock" : "cleared");
    AsyncMutex m;
    std::atomic<int> calls{0};
    std::atomic<bool> got{false};
    ASSERT_TRUE(m.try_lock());
    m.on_contended([&] { ++calls; });
    if (by_unlock) {
      // Unlocking and locking again starts a new hold, which must begin without the callback.
      m.unlock();
      ASSERT_TRUE(m.try_lock());
    } else {
      m.on_contended(nullptr);
    }
    asio::co_spawn(rt->executor(), lock_and_mark(&m, &got), asio::detached);
    std::this_thread::sleep_for(30ms);
    m.unlock();
    ASSERT_TRUE(eventually([&] { return got.load(); }));
    EXPECT_EQ(calls, 0);
  }
}

// With an hour on the timer only an abort can end this task within a test. The cancelled wait
// throws, so the flag after it is not reached.
Task<void> sleep_long(std::atomic<bool>* woke) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  *woke = true;
}

TEST_F(AsyncTest, AbortEndsATaskInsideAnyWait) {
  std::atomic<bool> woke{false};
  AbortHandle h = spawn_abortable(rt->executor(), sleep_long(&woke));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  EXPECT_FALSE(woke);
  h.abort();  // a second abort after the end is harmless
}

// Closed is the one status that ends the loop; a lag needs no branch here because the awaited
// receive gets past it by itself.
Task<void> receive_all(EventBus::Receiver* rx, std::vector<std::string>* names, bool* closed) {
  for (;;) {
    UiEvent ev;
    const auto st = co_await async_recv(*rx, ev);
    if (st == EventBus::Receiver::Status::Closed) {
      *closed = true;
      co_return;
    }
    names->push_back(ev.name);
  }
}

TEST_F(AsyncTest, ReceiveSkipsALagToTheOldestHeldEventAndEndsWhenTheBusCloses) {
  // Room for four events: of the ten sent, 0 to 5 are dropped and counted as lag, and 6 to 9
  // remain.
  auto bus = EventBus::create(4);
  auto rx = bus->subscribe();
  // Ten events before the reader runs: only the last four are still held.
  for (int i = 0; i < 10; ++i) bus->send({std::to_string(i), "{}"});
  std::vector<std::string> names;
  bool closed = false;
  std::atomic<bool> done{false};
  asio::co_spawn(rt->executor(), receive_all(rx.get(), &names, &closed), [&](std::exception_ptr) { done = true; });
  // Each send and the close come once the reader has taken what the bus held.
  ASSERT_TRUE(eventually([&] { return bus->bytes_held() == 0; }));
  bus->send({"late", "{}"});
  ASSERT_TRUE(eventually([&] { return bus->bytes_held() == 0; }));
  bus->close();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(closed);
  EXPECT_EQ(names, (std::vector<std::string>{"6", "7", "8", "9", "late"}));
  EXPECT_EQ(rx->lagged_total(), 6u);
}

TEST(EventBusMemoryTest, EventsAreHeldOnlyUntilReadAndAStalledReaderIsBoundedByTheBudget) {
  // A state event of a workspace with many meetings is about this large.
  const std::string state(238 * 1024, 'x');
  auto bus = EventBus::create();
  auto reader = bus->subscribe();
  UiEvent ev;
  for (int i = 0; i < 300; ++i) {
    bus->send({"state", state});
    ASSERT_EQ(reader->try_recv(ev), EventBus::Receiver::Status::Event);
  }
  // About 70 MB went through, yet nothing is held, since an event is let go once its last
  // subscriber has read it.
  EXPECT_EQ(bus->bytes_held(), 0u);

  // A second page that never reads: what the bus holds for it stays within the budget (the newest event is
  // always kept), and when it reads at last it skips to what is still held and gets the newest event.
  auto stalled = bus->subscribe();
  std::size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    bus->send({"state", std::to_string(i) + state});
    ASSERT_EQ(reader->try_recv(ev), EventBus::Receiver::Status::Event);
    // Measured after the prompt reader took its copy, so what remains is held for the stalled one
    // alone.
    most = std::max(most, bus->bytes_held());
  }
  EXPECT_LE(most, EventBus::kDefaultByteBudget);
  // The lower bound shows that the budget is really used and events are not dropped far too early.
  EXPECT_GT(most, EventBus::kDefaultByteBudget / 2);
  std::string last_seen;
  while (stalled->try_recv(ev) == EventBus::Receiver::Status::Event) last_seen = ev.payload.substr(0, 3);
  EXPECT_EQ(last_seen, "299");
  // Of 300 events fewer than twenty were still held.
  EXPECT_GT(stalled->lagged_total(), 280u);
  EXPECT_EQ(bus->bytes_held(), 0u);

  // A reader that goes away lets go of what it had not read.
  bus->send({"state", state});
  EXPECT_EQ(reader->try_recv(ev), EventBus::Receiver::Status::Event);
  EXPECT_GT(bus->bytes_held(), 0u);
  stalled.reset();
  EXPECT_EQ(bus->bytes_held(), 0u);
}

Task<void> receive_one(EventBus::Receiver* rx, std::atomic<int>* got) {
  UiEvent ev;
  co_await async_recv(*rx, ev);
  ++*got;
}

TEST_F(AsyncTest, CancellingAReceiveDisarmsItAndTheReceiverStaysUsable) {
  auto bus = EventBus::create();
  auto rx = bus->subscribe();
  std::atomic<int> got{0};
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
  asio::cancellation_signal sig;
  // A cancellation signal is not thread-safe, so the coroutine and the emit below share one
  // strand.
  auto strand = asio::make_strand(rt->executor());
  asio::co_spawn(strand, receive_one(rx.get(), &got),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                   // Stored before the atomic flag, so the test may read it once the flag is seen.
                   failure = e;
                   finished = true;
                 }));
  std::this_thread::sleep_for(30ms);
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_TRUE(is_aborted(failure));
  EXPECT_EQ(got, 0);
  // The event sent after the cancel is still there for the next reader of this receiver.
  bus->send({"after", "{}"});
  UiEvent ev;
  EXPECT_EQ(block_on(*rt, async_recv(*rx, ev)), EventBus::Receiver::Status::Event);
  EXPECT_EQ(ev.name, "after");
}

Task<bool> ready_within(EventBus::Receiver* rx, std::chrono::milliseconds d) { co_return co_await async_wait_ready_for(*rx, d); }

TEST_F(AsyncTest, TimedReadinessWaitReportsTimeoutOrReadyAndTakesNothing) {
  auto bus = EventBus::create();
  auto rx = bus->subscribe();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on(*rt, ready_within(rx.get(), 50ms)));
  // Five milliseconds of slack for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    bus->send({"x", "{}"});
  });
  // Ten seconds is only the upper limit; the wait returns when the event arrives, after about 30
  // ms.
  EXPECT_TRUE(block_on(*rt, ready_within(rx.get(), 10s)));
  sender.join();
  UiEvent ev;
  // The event is still there to take, so the wait only looked.
  EXPECT_EQ(rx->try_recv(ev), EventBus::Receiver::Status::Event);
  EXPECT_EQ(ev.name, "x");
}

}  // namespace
}  // namespace tovren
