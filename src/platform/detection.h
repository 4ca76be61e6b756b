#pragma once
// The signals call detection samples once per monitor tick: which processes hold sound streams (recording
// or playing), the microphone consent entries, the visible top-level window titles, the foreground window
// and the process list. Raw facts only; what they mean is decided by the meeting code.
//
// Every call is bounded (its backend has a deadline) and never throws: a backend that is missing or fails
// gives an empty list or an absent value. Calls may come from any thread, one at a time or concurrently.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovren::platform {

// One active stream of another process: recording from a microphone, or playing to an output.
struct AudioStreamOwner {
  std::uint32_t pid = 0;
  bool capture = false;  // true: a microphone stream; false: an output stream
  bool operator==(const AudioStreamOwner&) const = default;
};

// One application entry of the microphone consent store (Linux keeps none; the fake can be given some).
// A time is absent when it could not be read or was not stored as an 8-byte value.
struct MicConsentEntry {
  std::string key_name;
  std::optional<std::uint64_t> last_used_start;
  std::optional<std::uint64_t> last_used_stop;
  bool operator==(const MicConsentEntry&) const = default;
};

// One running process and its name as the system spells it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  bool operator==(const ProcessEntry&) const = default;
};

// The foreground (active) top-level window.
struct ForegroundWindowInfo {
  std::string title;  // as read, untrimmed; empty when the window has no title
  std::uint32_t pid = 0;  // 0 when unknown
  bool operator==(const ForegroundWindowInfo&) const = default;
};

class DetectionSignals {
 public:
  virtual ~DetectionSignals() = default;

  // Active streams of every process, in the order the sound server lists them; one entry per stream.
  virtual std::vector<AudioStreamOwner> audio_streams() = 0;
  // Consent entries in store order (the order their keys are read in).
  virtual std::vector<MicConsentEntry> microphone_consent() = 0;
  // Titles of the visible top-level windows in enumeration (stacking) order; untitled windows included
  // as empty texts so the caller decides.
  virtual std::vector<std::string> visible_window_titles() = 0;
  // The active window, when there is one.
  virtual std::optional<ForegroundWindowInfo> foreground_window() = 0;
  // The full path of the process's executable; absent when the process cannot be looked at.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  // Every running process (potentially costly: called rarely).
  virtual std::vector<ProcessEntry> process_list() = 0;
};

}  // namespace tovren::platform
