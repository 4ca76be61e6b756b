#pragma once
// Bookkeeping the tasks working on one recording share: the end of a piece of work by recording, which
// other tasks wait for (a session end registry), and turns counted by key.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"

namespace tovren::meeting_flow {

// Work by recording that others wait for: entered by an Entry, ended once with what it came to. Each
// entry remembers the program state it belongs to, so work a stopped runtime never finished holds up
// nobody else's. `Kept::UntilEnd` entries leave at their end; `Kept::AfterEnd` entries stay for a late
// asker until a newer entry of the same recording replaces them or their program state is gone.
template <class Result>
class SessionEnds {
 public:
  enum class Kept { UntilEnd, AfterEnd };
  explicit SessionEnds(Kept kept) : kept_(kept) {}
  SessionEnds(const SessionEnds&) = delete;
  SessionEnds& operator=(const SessionEnds&) = delete;

  class Entry {
   public:
    Entry(SessionEnds& registry, const std::shared_ptr<const void>& owner, std::string session_id)
        : registry_(&registry), id_(std::move(session_id)) {
      std::lock_guard g(registry_->mutex_);
      std::erase_if(registry_->slots_, [](const auto& s) { return s.second.owner.expired(); });
      registry_->slots_.insert_or_assign(id_, Slot{owner, ended_, false, Result{}});
    }
    ~Entry() { end(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Ends the work unless `settle`, run on its result under the registry's lock, returns false (something
    // came in that the work must see to first). True once ended.
    template <class F>
    bool end_if(F&& settle) {
      if (!ended_) return true;
      {
        std::lock_guard g(registry_->mutex_);
        auto it = registry_->slots_.find(id_);
        if (it != registry_->slots_.end() && it->second.ended == ended_) {
          if (!settle(it->second.result)) return false;
          it->second.done = true;
          if (registry_->kept_ == Kept::UntilEnd) registry_->slots_.erase(it);
        }
      }
      ended_->close();
      ended_.reset();
      return true;
    }
    void end() {
      end_if([](Result&) { return true; });
    }
    bool ended() const { return !ended_; }

   private:
    SessionEnds* registry_;
    std::string id_;
    std::shared_ptr<Watch<bool>> ended_ = std::make_shared<Watch<bool>>(false);
  };

  // Runs `f` on the result of the work of `session_id` that `owner` registered and that has not ended yet,
  // under the registry's lock. False when no such work runs.
  template <class F>
  bool with_running(const std::shared_ptr<const void>& owner, std::string_view session_id, F&& f) {
    std::lock_guard g(mutex_);
    auto it = slots_.find(session_id);
    if (it == slots_.end() || it->second.done || !same_owner(it->second.owner, owner)) return false;
    f(it->second.result);
    return true;
  }

  // Waits for the end of the work of `session_id` that `owner` registered: what it came to; none when no
  // such work is registered. An entry replaced or left meanwhile gives an empty result.
  boost::asio::awaitable<std::optional<Result>> wait(std::shared_ptr<const void> owner, std::string session_id) {
    std::shared_ptr<Watch<bool>> ended;
    {
      std::lock_guard g(mutex_);
      auto it = slots_.find(session_id);
      if (it == slots_.end() || !same_owner(it->second.owner, owner)) co_return std::nullopt;
      if (it->second.done) co_return it->second.result;
      ended = it->second.ended;
    }
    std::uint64_t seen = ended->version();
    while (co_await ended->changed(seen)) {
    }
    std::lock_guard g(mutex_);
    auto it = slots_.find(session_id);
    if (it == slots_.end() || it->second.ended != ended) co_return Result{};
    co_return it->second.result;
  }

  // Runs `running` on the result of the work of `session_id` that `owner` registered while it runs, or
  // `ended` on what it came to once it has ended, under the registry's lock. False when none is registered.
  template <class R, class D>
  bool visit(const std::shared_ptr<const void>& owner, std::string_view session_id, R&& running, D&& ended) {
    std::lock_guard g(mutex_);
    auto it = slots_.find(session_id);
    if (it == slots_.end() || !same_owner(it->second.owner, owner)) return false;
    if (it->second.done) {
      ended(it->second.result);
    } else {
      running(it->second.result);
    }
    return true;
  }

  // Whether `owner` registered work of `session_id` that has not ended.
  bool running(const std::shared_ptr<const void>& owner, std::string_view session_id) {
    return with_running(owner, session_id, [](Result&) {});
  }

 private:
  struct Slot {
    std::weak_ptr<const void> owner;
    std::shared_ptr<Watch<bool>> ended;
    bool done = false;
    Result result;
  };
  static bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  Kept kept_;
  std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
};

// Turns counted by key: a turn is held by its Turn, and the count says how many are held now.
template <class Key>
class CountedTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn() {
      if (turns_) turns_->give_back(key_);
    }

   private:
    friend class CountedTurns;
    Turn(CountedTurns* turns, Key key) : turns_(turns), key_(std::move(key)) {}
    CountedTurns* turns_;
    Key key_;
  };

  // A turn, taken only while `allowed()` holds; asked under the same lock as the count, so whoever
  // changes what it asks and then reads the count either sees this turn or is seen by `allowed`.
  template <class F>
  std::optional<Turn> take_if(Key key, F&& allowed) {
    std::lock_guard g(mutex_);
    if (!allowed()) return std::nullopt;
    ++held_[key];
    return Turn(this, std::move(key));
  }
  Turn take(Key key) {
    return std::move(*take_if(std::move(key), [] { return true; }));
  }
  template <class K>
  int count(const K& key) const {
    std::lock_guard g(mutex_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }

 private:
  void give_back(const Key& key) {
    std::lock_guard g(mutex_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }

  mutable std::mutex mutex_;
  std::map<Key, int, std::less<>> held_;
};

}  // namespace tovren::meeting_flow
