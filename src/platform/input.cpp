/*
 * Supplies the default wait of a key poller and turns key names into key codes.
 */
#include "platform/input.h"

#include <condition_variable>
#include <mutex>

namespace tovren::platform {

bool KeyPoller::wait_for_input(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local variable and the predicate stays false, so only the deadline or a
  // stop request ends the wait.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return false;
}

std::optional<Key> key_from_name(std::string_view name) {
  struct Named {
    std::string_view name;
    Key key;
  };
  static constexpr Named named[] = {
      {"right_alt", Key::RightAlt}, {"f24", Key::F24},        {"ctrl", Key::Control},    {"shift", Key::Shift},
      {"space", Key::Space},        {"esc", Key::Escape},     {"mouse4", Key::MouseBack}, {"mouse5", Key::MouseForward},
      {"enter", Key::Enter},        {"tab", Key::Tab},        {"backspace", Key::Backspace},
  };
  for (const auto& n : named)
    if (n.name == name) return n.key;
  // Relies on letters, digits and F1 to F12 each being consecutive in Key: "c" gives A + 2, which
  // is C. A key inserted inside a run would shift the results.
  auto offset = [](Key first, int i) { return static_cast<Key>(static_cast<int>(first) + i); };
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return offset(Key::A, name[0] - 'a');
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return offset(Key::Digit0, name[0] - '0');
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "f12" gives F1 + 11, while "f0", "f05" and "f13" fall through to no key; "f24" was already
    // matched in the table.
    if (n >= 1 && n <= 12 && name[1] != '0') return offset(Key::F1, n - 1);
  }
  return std::nullopt;
}

}  // namespace tovren::platform
