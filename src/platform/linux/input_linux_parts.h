/*
 * Declares the clipboard and media factories that make_linux_input_services calls.
 */
#pragma once
#include <memory>

#include "platform/input.h"

namespace tovren::platform {

std::shared_ptr<Clipboard> make_gtk_clipboard();
std::shared_ptr<MediaControl> make_mpris_media_control();

}  // namespace tovren::platform
