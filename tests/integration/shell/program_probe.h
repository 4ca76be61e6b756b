#pragma once
// What a test reads of a running program from outside: its run's token and the page processes it started.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tovren::test {

inline std::string probe_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The run's token exists only inside the program and its pages; the test, as the program's parent, reads
// it out of the program's memory as a debugger would.
inline std::string program_token(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {};
  std::istringstream maps(probe_read(proc + "/maps"));
  const std::regex token("token=([0-9a-f]{64})");
  std::string line, found;
  while (found.empty() && std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (to - from > (512ul << 20)) continue;
    std::string bytes(to - from, '\0');
    const ssize_t n = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (n <= 0) continue;
    bytes.resize(static_cast<std::size_t>(n));
    for (std::size_t at = bytes.find("?token="); at != std::string::npos && found.empty();
         at = bytes.find("?token=", at + 1)) {
      std::smatch m;
      const std::string window = bytes.substr(at + 1, 70);
      if (std::regex_search(window, m, token) && m.position(0) == 0) found = m[1];
    }
  }
  close(mem);
  return found;
}

// The web engine's page processes the program `parent` started (the kernel keeps 15 bytes of the name).
inline std::vector<pid_t> page_processes(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = task.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = probe_read(task.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.compare(open + 1, 15, "WebKitWebProces") == 0)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace tovren::test
