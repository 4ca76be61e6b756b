#pragma once
// Where a download from a page (a transcript export) is saved: a plain file name inside the user's
// download folder that never replaces an existing file.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tovren::platform {

// The last path component of the suggested name with control characters dropped; "download" when nothing
// usable is left ("", ".", "..", only separators). Leading dots are removed so the file is not hidden.
std::string download_file_name(std::string_view suggested);

// dir/name, or dir/"stem (n).ext" with the first n from 1 for which `exists` is false.
std::filesystem::path unique_download_path(const std::filesystem::path& dir, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace tovren::platform
