#pragma once
// The dictation history in "dictation_history.json", newest first, at most 100 entries when written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_core/unreadable_file.h"
#include "base/json.h"

namespace tovren::app_core {

inline constexpr std::size_t kDictationHistoryLimit = 100;

struct DictationHistoryEntry {
  std::string id;
  std::string text;
  double duration_seconds = 0;
  std::string context_hint;
  std::optional<std::string> target_app;
  std::string created_at;

  bool operator==(const DictationHistoryEntry&) const = default;
};

Json history_entry_to_json(const DictationHistoryEntry& e);  // snapshot and event form

// A dictation whose text was not delivered, kept with its audio so that it can be sent again.
struct KeptDictation {
  std::string id;
  std::string created_at;
  double audio_seconds = 0;
  std::string context_hint;
  // Why the last try failed; none while a try runs, or when the program ended during one.
  std::optional<std::string> reason;
  bool sending = false;  // a try runs now (not kept on disk)
  bool operator==(const KeptDictation&) const = default;
};
// Snapshot form: {"audioSeconds","createdAt","id","reason","sending"}.
Json kept_dictation_to_json(const KeptDictation& k);
// Never fails. A file that is there but cannot be read as a history gives the empty list, and is kept
// beside it when `unreadable` is given (which then says where).
std::vector<DictationHistoryEntry> load_dictation_history(const std::filesystem::path& data_dir,
                                                          std::optional<UnreadableFile>* unreadable = nullptr);
void save_dictation_history(const std::filesystem::path& data_dir, const std::vector<DictationHistoryEntry>& entries);

}  // namespace tovren::app_core
