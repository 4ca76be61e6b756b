/*
 * Maps each sample format to a string literal, so the returned view stays valid; a value outside
 * the enum also ends as "Unknown".
 */
#include "platform/audio.h"

namespace tovren::platform {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::I24: return "I24";
    case SampleFormat::F64: return "F64";
    case SampleFormat::Unknown: break;
  }
  return "Unknown";
}

}  // namespace tovren::platform
