#pragma once
// What a sign-in under way leaves waiting for an answer: the browser sign-in started here (its one-time
// nonce, answered by the loopback callback or by a sign-in link) and a sign-in link put to the user as a
// question. Each belongs to the account generation it was made under and ends with it: every sign-in,
// sign-out and server switch raises the generation, and from then on what waited is gone for good, so an
// answer that comes later is treated as one nothing here asked for. Only one browser sign-in waits at a
// time: a newer start ends the one before.
//
// A member of the runtime state, used under its lock; every call is handed the generation current now
// (AppState::account_generation), which the sign-ins raise under the configuration lock. Defined in
// runtime_state.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovren::app_core {

// A sign-in link that answered no sign-in started here, held until the user signs in with it or ignores
// it. In memory only; the pages see its e-mail, never its token.
struct PendingSignInLink {
  std::uint64_t id = 0;  // the answer names it, so that it never lands on a link that came after
  std::string token;
  std::optional<std::string> org_id;
  std::optional<std::string> email;  // as the cloud told it for the token
  std::string base_url;              // the server that was asked; the token goes to no other
};

class SignInWaits {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A browser sign-in may be answered for this long after its start, and once.
  static constexpr std::chrono::seconds kBrowserLifetime{900};

  // A new browser sign-in with this nonce; the one that waited before is over.
  void start_browser(std::string nonce, Time now, std::uint64_t generation);
  // The waiting browser sign-in is answered with `nonce` (compared in constant time): true, and used up,
  // when it is that sign-in's and still live.
  bool answer_browser(std::string_view nonce, Time now, std::uint64_t generation);
  // A sign-in link that names no nonce answers whichever browser sign-in is still live, once.
  bool answer_browser_without_nonce(Time now, std::uint64_t generation);
  bool browser_waiting(Time now, std::uint64_t generation) const;

  // A sign-in link arrived: the question held for an earlier one is over (`dropped` says whether one
  // was), and only this link's check may hold the next question. Returns the link's id.
  std::uint64_t link_arrived(bool* dropped = nullptr);
  // Whether link `id`, which arrived under `arrived_in`, may still become the question: no newer link
  // came and the account is still the one it came to.
  bool link_current(std::uint64_t id, std::uint64_t arrived_in, std::uint64_t generation) const;
  // The checked link becomes the question when link_current holds; false, and nothing held, otherwise.
  bool hold_question(PendingSignInLink link, std::uint64_t arrived_in, std::uint64_t generation);
  // The question to show; none once its account generation is over.
  const PendingSignInLink* question(std::uint64_t generation) const;
  // The user answered question `id`: it is taken away, or none when it is not the one held now.
  std::optional<PendingSignInLink> take_question(std::uint64_t id, std::uint64_t generation);

 private:
  struct Browser {
    std::string nonce;
    Time made;
    std::uint64_t generation = 0;
  };
  bool browser_live(Time now, std::uint64_t generation) const;

  std::optional<Browser> browser_;
  std::optional<PendingSignInLink> question_;
  std::uint64_t question_generation_ = 0;
  std::uint64_t links_seen_ = 0;
};

}  // namespace tovren::app_core
