#include "platform/download_name.h"

#include "base/ids.h"
#include "base/text.h"

namespace tovren::platform {

std::string download_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name += c;
  }
  if (!text::is_valid_utf8(name)) {
    std::string ascii;
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    name = ascii;
  }
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (text::is_blank(name)) return "download";
  // File systems limit a name to 255 bytes; keep the extension when cutting.
  if (name.size() > 200) {
    const auto dot = name.rfind('.');
    std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
    std::string stem(text::cut_chars(name, 180));
    while (stem.size() > 180) stem = std::string(text::cut_chars(stem, text::char_count(stem) - 1));
    name = stem + ext;
  }
  return name;
}

std::filesystem::path unique_download_path(const std::filesystem::path& dir, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
  auto candidate = dir / name;
  if (!exists(candidate)) return candidate;
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (int n = 1; n < 10000; ++n) {
    candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists(candidate)) return candidate;
  }
  return dir / (stem + " (" + ids::uuid_v4_simple() + ")" + ext);
}

}  // namespace tovren::platform
