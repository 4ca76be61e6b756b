#pragma once
// The UI event broadcast channel: any thread sends, never blocking; every subscriber sees each event sent
// after it subscribed, once. The bus holds the last `capacity` events; a subscriber that falls further
// behind skips to the oldest event still held.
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
  static std::shared_ptr<EventBus> create(std::size_t capacity = 256);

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

  explicit EventBus(std::size_t capacity);

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::deque<UiEvent> ring_;
  std::uint64_t first_seq_ = 0;  // sequence number of ring_.front()
  bool closed_ = false;
  std::vector<Receiver*> receivers_;
};

}  // namespace tovren
