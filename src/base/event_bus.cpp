#include "base/event_bus.h"

#include <algorithm>
#include <utility>

namespace tovren {

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) { return std::make_shared<EventBus>(capacity); }

EventBus::EventBus(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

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
}

void EventBus::send(UiEvent event) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (closed_) return;
    if (receivers_.empty()) {
      // Nobody listens: the event is lost, as a send without subscribers is.
      first_seq_ += ring_.size() + 1;
      ring_.clear();
      return;
    }
    ring_.push_back(std::move(event));
    if (ring_.size() > capacity_) {
      ring_.pop_front();
      ++first_seq_;
    }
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

EventBus::Receiver::Status EventBus::Receiver::try_recv(UiEvent& out) {
  std::lock_guard<std::mutex> g(bus_->mutex_);
  const std::uint64_t end = bus_->first_seq_ + bus_->ring_.size();
  if (next_seq_ < bus_->first_seq_) {
    lagged_ += bus_->first_seq_ - next_seq_;
    next_seq_ = bus_->first_seq_;
  }
  if (next_seq_ < end) {
    out = bus_->ring_[static_cast<std::size_t>(next_seq_ - bus_->first_seq_)];
    ++next_seq_;
    return Status::Event;
  }
  return bus_->closed_ ? Status::Closed : Status::Empty;
}

void EventBus::Receiver::notify_when_ready(std::function<void()> wake) {
  bool now = false;
  {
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
