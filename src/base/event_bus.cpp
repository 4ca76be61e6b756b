/*
 * Numbers events in one sequence: first_seq_ belongs to the front of the ring, first_seq_ +
 * ring_.size() to the next event to come, and each Receiver keeps the number it wants next. send
 * appends and wakes armed receivers, try_recv reads by number, and an event leaves once nobody
 * still wants it or a bound is passed. One mutex guards the ring, the receiver list and the
 * receivers' positions and callbacks.
 */
#include "base/event_bus.h"

#include <algorithm>
#include <utility>

namespace tovren {

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity, std::size_t byte_budget) {
  return std::make_shared<EventBus>(capacity, byte_budget);
}

// A capacity of 0 becomes 1, since otherwise send would drop the event it has just added.
EventBus::EventBus(std::size_t capacity, std::size_t byte_budget)
    : capacity_(capacity == 0 ? 1 : capacity), byte_budget_(byte_budget) {}

void EventBus::pop_front() {
  bytes_ -= size_of(ring_.front());
  ring_.pop_front();
  ++first_seq_;
}

// The search starts past the newest event, so with no receivers left the whole ring is emptied.
// With first_seq_ 5 and receivers at 7 and 9, events 5 and 6 go.
void EventBus::drop_taken() {
  std::uint64_t oldest_wanted = first_seq_ + ring_.size();
  for (const Receiver* r : receivers_) oldest_wanted = std::min(oldest_wanted, r->next_seq_);
  while (!ring_.empty() && first_seq_ < oldest_wanted) pop_front();
}

std::size_t EventBus::bytes_held() {
  std::lock_guard<std::mutex> g(mutex_);
  return bytes_;
}

std::unique_ptr<EventBus::Receiver> EventBus::subscribe() {
  auto r = std::unique_ptr<Receiver>(new Receiver());
  r->bus_ = shared_from_this();
  std::lock_guard<std::mutex> g(mutex_);
  r->next_seq_ = first_seq_ + ring_.size();
  receivers_.push_back(r.get());
  return r;
}

EventBus::Receiver::~Receiver() {
  if (!bus_) return;
  std::lock_guard<std::mutex> g(bus_->mutex_);
  auto& v = bus_->receivers_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  bus_->drop_taken();
}

void EventBus::send(UiEvent event) {
  // Callbacks are collected under the lock and run after it, because one that calls try_recv would
  // otherwise wait for the mutex its own thread holds.
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (closed_) return;
    if (receivers_.empty()) {
      // Nobody listens: the event is lost, as a send without subscribers is.
      first_seq_ += ring_.size() + 1;
      ring_.clear();
      bytes_ = 0;
      return;
    }
    bytes_ += size_of(event);
    ring_.push_back(std::move(event));
    // Past either bound the slowest subscribers lose their oldest events; they skip them when they read.
    while (ring_.size() > capacity_ || (bytes_ > byte_budget_ && ring_.size() > 1)) pop_front();
    for (Receiver* r : receivers_)
      if (r->wake_) wakes.push_back(std::exchange(r->wake_, nullptr));
  }
  for (auto& w : wakes) w();
}

void EventBus::close() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    for (Receiver* r : receivers_)
      if (r->wake_) wakes.push_back(std::exchange(r->wake_, nullptr));
  }
  for (auto& w : wakes) w();
}

std::size_t EventBus::subscriber_count() {
  std::lock_guard<std::mutex> g(mutex_);
  return receivers_.size();
}

// With first_seq_ 10 and a receiver at 7, three events count as lagged and reading resumes at 10.
// Closed is reported only after the events still held have been read.
EventBus::Receiver::Status EventBus::Receiver::try_recv(UiEvent& out) {
  std::lock_guard<std::mutex> g(bus_->mutex_);
  const std::uint64_t end = bus_->first_seq_ + bus_->ring_.size();
  if (next_seq_ < bus_->first_seq_) {
    lagged_ += bus_->first_seq_ - next_seq_;
    next_seq_ = bus_->first_seq_;
  }
  if (next_seq_ < end) {
    const bool oldest = next_seq_ == bus_->first_seq_;
    ++next_seq_;
    if (oldest) {
      // This subscriber may be the last one the event waited for: hand it over without a copy if so.
      bool others_want = false;
      for (const Receiver* r : bus_->receivers_) others_want = others_want || r->next_seq_ < next_seq_;
      if (!others_want) {
        // The size is taken before the move, which leaves the strings with unspecified contents.
        const std::size_t n = size_of(bus_->ring_.front());
        out = std::move(bus_->ring_.front());
        bus_->ring_.pop_front();
        bus_->bytes_ -= n;
        ++bus_->first_seq_;
        return Status::Event;
      }
    }
    out = bus_->ring_[static_cast<std::size_t>(next_seq_ - 1 - bus_->first_seq_)];
    return Status::Event;
  }
  return bus_->closed_ ? Status::Closed : Status::Empty;
}

void EventBus::Receiver::notify_when_ready(std::function<void()> wake) {
  bool now = false;
  {
    // Checking and arming under the mutex that send takes means no event can arrive unnoticed
    // between the two.
    std::lock_guard<std::mutex> g(bus_->mutex_);
    const std::uint64_t end = bus_->first_seq_ + bus_->ring_.size();
    if (bus_->closed_ || next_seq_ < end) {
      now = true;
    } else {
      wake_ = std::move(wake);
    }
  }
  if (now && wake) wake();
}

}  // namespace tovren
