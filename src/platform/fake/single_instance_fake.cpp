/*
 * Finds the first claimant of an app id through a process-wide map with its own mutex. A later
 * claim passes its arguments to that instance's take(), which calls the handler or stores them
 * until set_arguments_handler() supplies one.
 */
#include "platform/fake/single_instance_fake.h"

#include <map>
#include <utility>

namespace tovren::platform {

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, FakeSingleInstance*>& registry() {
  static std::map<std::string, FakeSingleInstance*> r;
  return r;
}

}  // namespace

FakeSingleInstance::~FakeSingleInstance() {
  std::lock_guard<std::mutex> g(registry_mutex());
  // Erases the entry only if it points at this object, so another instance's claim on the id
  // stays.
  if (auto it = registry().find(app_id_); it != registry().end() && it->second == this) registry().erase(it);
}

InstanceClaim FakeSingleInstance::claim(const std::string& app_id, const std::vector<std::string>& args) {
  if (!bus_available) return {InstanceRole::Alone, 0};
  FakeSingleInstance* running = nullptr;
  {
    std::lock_guard<std::mutex> g(registry_mutex());
    auto [it, inserted] = registry().emplace(app_id, this);
    if (!inserted) running = it->second;
  }
  if (running) {
    // Called after the registry lock is released, so that a handler may itself claim an id without
    // deadlocking.
    running->take(args);
    return {InstanceRole::Forwarded, 0};
  }
  std::lock_guard<std::mutex> g(mutex_);
  app_id_ = app_id;
  return {InstanceRole::Primary, 0};
}

void FakeSingleInstance::set_arguments_handler(std::function<void(std::vector<std::string>)> handler) {
  std::vector<std::vector<std::string>> waiting;
  std::function<void(std::vector<std::string>)> h;
  {
    std::lock_guard<std::mutex> g(mutex_);
    handler_ = std::move(handler);
    h = handler_;
    // Without a handler the stored arguments stay for a later one; otherwise they are delivered
    // below, outside the lock, in arrival order.
    if (h) waiting.swap(waiting_);
  }
  for (auto& args : waiting) h(std::move(args));
}

std::string FakeSingleInstance::claimed_id() const {
  std::lock_guard<std::mutex> g(mutex_);
  return app_id_;
}

void FakeSingleInstance::take(std::vector<std::string> args) {
  std::function<void(std::vector<std::string>)> h;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!handler_) {
      // Testing the handler and storing happen under one lock, so no arguments slip between the
      // check and a handler being set.
      waiting_.push_back(std::move(args));
      return;
    }
    h = handler_;
  }
  h(std::move(args));
}

}  // namespace tovren::platform
