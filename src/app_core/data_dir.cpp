#include "app_core/data_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace tovren::app_core {

namespace {

// A folder in the shared temporary folder is only ours when we made it or already own it as a real
// directory. The folder is made here (mkdir is the one step that cannot be raced), then checked without
// following links; an existing folder of ours is narrowed to 0700.
bool claim_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// The last rule: "tovren-desktop" in the temporary folder. Another user can create that name before us
// (or plant a link there) to read or redirect our recordings and credentials, so when it is not ours we
// use "tovren-desktop-{uid}", and when even that is taken a fresh folder that mkdtemp makes for us alone.
std::filesystem::path temp_fallback(const std::filesystem::path& temp_dir) {
  const std::filesystem::path plain = temp_dir / "tovren-desktop";
  if (claim_private_dir(plain)) return plain;
  const std::filesystem::path per_user = temp_dir / ("tovren-desktop-" + std::to_string(::geteuid()));
  if (claim_private_dir(per_user)) return per_user;
  std::string templ = (temp_dir / ("tovren-desktop-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) != nullptr) return templ;
  return per_user;  // nothing could be made; creating the state then fails with the system's error
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path resolve_data_dir(const EnvLookup& env, const std::filesystem::path& temp_dir) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (auto v = get("TOVREN_DESKTOP_HOME"); v && !text::is_blank(*v)) return std::string(text::trim(*v));
  if (auto v = get("APPDATA"); v && !text::is_blank(*v)) return std::filesystem::path(*v) / "TovrenDesktop";
  std::optional<std::string> home = get("HOME");
  if (!home) home = get("USERPROFILE");
  if (home && !text::is_blank(*home)) return std::filesystem::path(*home) / ".tovren-desktop";
  return temp_fallback(temp_dir);
}

std::filesystem::path resolve_data_dir() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return resolve_data_dir(process_env, temp);
}

}  // namespace tovren::app_core
