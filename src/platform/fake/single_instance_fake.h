#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance.h"

namespace tovren::platform {

// In-process stand-in for the session bus: fakes that claim the same name in one process find each other,
// so a second claim hands its arguments to the first one's handler at once (on the claiming thread).
class FakeSingleInstance final : public SingleInstance {
 public:
  ~FakeSingleInstance() override;

  // False: claims behave as without a session bus (Alone).
  bool bus_available = true;

  InstanceClaim claim(const std::string& app_id, const std::vector<std::string>& args) override;
  void set_arguments_handler(std::function<void(std::vector<std::string>)> handler) override;

  std::string claimed_id() const;

 private:
  void take(std::vector<std::string> args);

  mutable std::mutex mutex_;
  std::string app_id_;
  std::function<void(std::vector<std::string>)> handler_;
  std::vector<std::vector<std::string>> waiting_;
};

}  // namespace tovren::platform
