/*
 * Turns dictation history into JSON and back, for the file and for snapshots. Loading is all or
 * nothing: the entries parse in file order, and the first one that fails empties the result.
 * Saving writes the front of the list it is given, so callers must keep the newest entries first.
 */
#include "app_core/history.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/text.h"

namespace tovren::app_core {

namespace {

// One body serves both document types, Json for snapshots and events and OrderedJson for the file,
// so their keys cannot drift apart. A key changed here must change in entry_from_json too, or
// saved files stop loading.
template <class J>
J entry_json(const DictationHistoryEntry& e) {
  J j = J::object();
  j["id"] = e.id;
  j["text"] = e.text;
  j["durationSeconds"] = e.duration_seconds;
  j["contextHint"] = e.context_hint;
  j["targetApp"] = optional_text<J>(e.target_app);
  j["createdAt"] = e.created_at;
  return j;
}

DictationHistoryEntry entry_from_json(const Json& v) {
  using namespace json_read;
  const Json& o = require_object(v, "dictation history entry");
  DictationHistoryEntry e;
  e.id = req_string(o, "id");
  e.text = req_string(o, "text");
  e.duration_seconds = req_number(o, "durationSeconds");
  e.context_hint = req_string(o, "contextHint");
  e.target_app = opt_string(o, "targetApp");
  e.created_at = req_string(o, "createdAt");
  return e;
}

}  // namespace

Json history_entry_to_json(const DictationHistoryEntry& e) { return entry_json<Json>(e); }

// The context hint is left out, and a missing reason is still sent as an explicit null.
Json kept_dictation_to_json(const KeptDictation& k) {
  Json j = Json::object();
  j["id"] = k.id;
  j["createdAt"] = k.created_at;
  j["audioSeconds"] = k.audio_seconds;
  j["reason"] = k.reason ? Json(*k.reason) : Json(nullptr);
  j["sending"] = k.sending;
  return j;
}

std::vector<DictationHistoryEntry> load_dictation_history(const std::filesystem::path& data_dir,
                                                          std::optional<UnreadableFile>* unreadable) {
  const std::filesystem::path path = data_dir / "dictation_history.json";
  std::string failure;
  std::optional<std::string> read = read_own_file(path, &failure);
  // No text and no failure message means there is nothing to set aside, so the history just starts
  // empty.
  if (!read) {
    // Kept like a file that does not parse: the next dictation's save must not replace it.
    if (!failure.empty() && unreadable) *unreadable = keep_unopenable(path);
    return {};
  }
  // Declared outside the try so that the handler can still pass the original text to
  // keep_unreadable.
  const std::string text = std::move(*read);
  try {
    const Json doc = parse_json_strict(text);
    if (!doc.is_array()) throw JsonFormatError("dictation history is not a list");
    std::vector<DictationHistoryEntry> out;
    out.reserve(doc.size());
    for (const Json& item : doc) out.push_back(entry_from_json(item));
    return out;
  } catch (const std::exception&) {
    // One bad entry costs the whole list in memory; the next dictation's save must not cost the file too.
    if (unreadable) *unreadable = keep_unreadable(path, "dictation_history", text);
    return {};
  }
}

void save_dictation_history(const std::filesystem::path& data_dir, const std::vector<DictationHistoryEntry>& entries) {
  create_private_dirs(data_dir);
  OrderedJson arr = OrderedJson::array();
  // Cuts from the old end: of 130 entries, indexes 0 to 99 are written and the last 30 are left
  // out. The caller's list keeps its length.
  const std::size_t n = std::min(entries.size(), kDictationHistoryLimit);
  for (std::size_t i = 0; i < n; ++i) arr.push_back(entry_json<OrderedJson>(entries[i]));
  atomic_write_file(data_dir / "dictation_history.json", "dictation_history", dump_pretty(arr));
}

}  // namespace tovren::app_core
