#pragma once
// Text a client sent in a charset it declared (a form field's), turned into the UTF-8 the program works in.
#include <optional>
#include <string>
#include <string_view>

namespace tovren::ui {

// Text of a form part as UTF-8: a byte-order mark decides the encoding (and is dropped), else the
// charset label (UTF-8 when absent or unknown); malformed sequences become U+FFFD.
std::string decode_part_text(std::string_view bytes, std::optional<std::string_view> charset);

}  // namespace tovren::ui
