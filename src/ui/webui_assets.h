#pragma once
// The pages carried inside the program, generated at build time from src/webui/*.html.
#include <span>
#include <string_view>

namespace tovren::ui {

struct WebAsset {
  std::string_view name;  // file name without ".html"
  std::string_view body;
};

std::span<const WebAsset> web_assets();

}  // namespace tovren::ui
