#pragma once
// The UI event broadcast channel: any thread sends, never blocking; every subscriber sees each event sent
// after it subscribed, once. The bus holds an event only until every subscriber has taken it, and at most
// `capacity` events and `byte_budget` bytes of them (the newest event is always held); a subscriber that
// falls further behind skips to the oldest event still held. A state event can be hundreds of kilobytes,
// so one stalled page must not keep hundreds of them alive.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovren {

struct UiEvent {
  std::string name;
  std::string payload;  // one JSON value as compact text
};

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr std::size_t kDefaultByteBudget = 4 * 1024 * 1024;
  static std::shared_ptr<EventBus> create(std::size_t capacity = 256, std::size_t byte_budget = kDefaultByteBudget);

  class Receiver {
   public:
    enum class Status { Event, Empty, Closed };
    ~Receiver();
    // Takes the next event without waiting. A lag is skipped silently.
    Status try_recv(UiEvent& out);
    // Calls `wake` once, from the sending thread (or at once when an event is already waiting or the bus
    // is closed). Used by asynchronous readers to arm themselves; replaces an earlier armed callback.
    void notify_when_ready(std::function<void()> wake);
    std::uint64_t lagged_total() const { return lagged_; }

   private:
    friend class EventBus;
    std::shared_ptr<EventBus> bus_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t lagged_ = 0;
    std::function<void()> wake_;
  };

  std::unique_ptr<Receiver> subscribe();
  void send(UiEvent event);
  void close();
  std::size_t subscriber_count();
  // Bytes of event text held for subscribers that have not taken them yet.
  std::size_t bytes_held();

  EventBus(std::size_t capacity, std::size_t byte_budget);

 private:
  static std::size_t size_of(const UiEvent& e) { return e.name.size() + e.payload.size(); }
  // Drops the events every subscriber has taken. Called with the mutex held.
  void drop_taken();
  void pop_front();

  std::mutex mutex_;
  std::size_t capacity_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::deque<UiEvent> ring_;
  std::uint64_t first_seq_ = 0;  // sequence number of ring_.front()
  bool closed_ = false;
  std::vector<Receiver*> receivers_;
};

}  // namespace tovren
