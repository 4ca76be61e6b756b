#pragma once
// One running program per data folder. The first start claims the program's name on the desktop's session
// bus; a later start finds it taken, hands its command line to the running program and ends. Without a
// session bus there is no hand-over and every start runs on its own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovren::platform {

enum class InstanceRole {
  Primary,    // this process is the running program; later starts reach it through the handler
  Forwarded,  // another process runs under this name and was given this start's arguments
  Alone,      // no hand-over is possible (no session bus): this process runs without one
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Alone;
  int exit_code = 0;  // Forwarded: what this start ends with (0 once the running program took the arguments)
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Called once, on the main thread, before anything else of the program starts. `app_id` is the name on
  // the bus (a valid application id); `args` is the whole command line, program path first. Forwarded
  // returns only once the running program has taken the arguments, or with exit code 1 when it did not
  // answer in time. Never throws.
  virtual InstanceClaim claim(const std::string& app_id, const std::vector<std::string>& args) = 0;

  // Primary: receives the command line of each later start, on a thread of the implementation. Command
  // lines that arrive before a handler is set wait for it.
  virtual void set_arguments_handler(std::function<void(std::vector<std::string>)> handler) = 0;
};

}  // namespace tovren::platform
