#pragma once
// Where the per-user data folder is.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovren::app_core {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_env(const char* name);

// The data folder from the process environment and the system's temporary folder. Never fails.
std::filesystem::path resolve_data_dir();
// The same rules with the environment and the temporary folder given (values that are not valid UTF-8
// count as unset).
std::filesystem::path resolve_data_dir(const EnvLookup& env, const std::filesystem::path& temp_dir);

}  // namespace tovren::app_core
