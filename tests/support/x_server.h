#pragma once
// A virtual X server of the test's own. A display counts as the test's only once its server says it
// is ready on it (-displayfd): the server's lock file makes the number its own. A number judged free from
// the socket and lock files present is not enough: two tests starting at the same moment both see it free,
// the second server fails, and its test runs on the first one's display until that test ends and takes the
// display with it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tovren::test {

class XServer {
 public:
  // `args` go to Xvfb after its display options (screens, extensions). `display` names the display to
  // take (a second server for the name an earlier one had); empty: a free one, tried upwards from a
  // number that differs from process to process, so that a display given up is not at once the next
  // one every other starting server takes.
  explicit XServer(const std::filesystem::path& log, const std::vector<std::string>& args = {},
                   const std::string& display = "") {
    if (!display.empty()) {
      start(log, args, display);
      return;
    }
    const int base = 100 + static_cast<int>(getpid() % 800);
    for (int n = base; n < base + 200 && !ready(); ++n) start(log, args, ":" + std::to_string(n));
  }

  // Empty when the server did not start.
  const std::string& name() const { return name_; }
  bool ready() const { return !name_.empty(); }
  ChildProcess& process() { return *process_; }

 private:
  void start(const std::filesystem::path& log, const std::vector<std::string>& args, const std::string& display) {
    // The number goes to a descriptor other than standard output: the server closes it once written, and
    // a client's connection opened next would take a closed standard output's place and receive what the
    // server's helper programs (the keymap compiler) write there.
    std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" -displayfd 3 3>&1 >/dev/null",
                                 find_program("Xvfb").value_or("/usr/bin/Xvfb").string(), display, "-nolisten", "tcp"};
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>("/bin/sh", all, std::map<std::string, std::string>{}, log);
    // The number comes once the server accepts connections; a server that finds the display taken ends
    // without it.
    if (process_->read_line(std::chrono::seconds(10)) == display.substr(1)) name_ = display;
  }

  std::unique_ptr<ChildProcess> process_;
  std::string name_;
};

}  // namespace tovren::test
