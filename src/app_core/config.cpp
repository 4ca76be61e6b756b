/*
 * Reads, writes and interprets the desktop configuration kept in config.json. Loading checks the
 * text, parses each member strictly and only then opens the credentials; a file that is no good as
 * a whole yields the defaults, and a credential that cannot be opened is carried along in its
 * stored form. Saving runs the other way, protecting the credentials and replacing the file
 * atomically, one save at a time. The snapshot functions give the same settings without
 * credentials. The helpers at the end turn the stored texts, which may be blank or untidy, into
 * the values other code works with.
 */
#include "app_core/config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <type_traits>

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/credentials.h"

namespace tovren::app_core {

// These names are the stored form of the enums, so each must match its parse function below: a
// name that only one side knows makes the next load reject the whole file.
std::string_view to_string(HotkeyKind v) {
  switch (v) {
    case HotkeyKind::FnOrRightAlt:
      return "fn_or_right_alt";
    case HotkeyKind::ChordSpace:
      return "chord_space";
    case HotkeyKind::MouseSideButton:
      return "mouse_side_button";
  }
  // Reached only by a value outside the enumerators. It gives the name parse_config_text assumes
  // for a missing member, so what is written can still be read back.
  return "fn_or_right_alt";
}

std::string_view to_string(DictationTapMode v) {
  switch (v) {
    case DictationTapMode::HoldOrSingleTapLatch:
      return "hold_or_single_tap_latch";
    case DictationTapMode::HoldAndDoubleTap:
      return "hold_and_double_tap";
    case DictationTapMode::HoldOnly:
      return "hold_only";
  }
  return "hold_or_single_tap_latch";
}

std::string_view to_string(CallDetectionMode v) {
  switch (v) {
    case CallDetectionMode::AutoRecord:
      return "auto_record";
    case CallDetectionMode::AskPopup:
      return "ask_popup";
    case CallDetectionMode::Off:
      return "off";
  }
  return "auto_record";
}

// Exact and case-sensitive. An unknown name gives none, not a fallback, so the caller decides;
// enum_or treats it as a format error.
std::optional<HotkeyKind> parse_hotkey_kind(std::string_view s) {
  if (s == "fn_or_right_alt") return HotkeyKind::FnOrRightAlt;
  if (s == "chord_space") return HotkeyKind::ChordSpace;
  if (s == "mouse_side_button") return HotkeyKind::MouseSideButton;
  return std::nullopt;
}

std::optional<DictationTapMode> parse_dictation_tap_mode(std::string_view s) {
  if (s == "hold_or_single_tap_latch") return DictationTapMode::HoldOrSingleTapLatch;
  if (s == "hold_and_double_tap") return DictationTapMode::HoldAndDoubleTap;
  if (s == "hold_only") return DictationTapMode::HoldOnly;
  return std::nullopt;
}

std::optional<CallDetectionMode> parse_call_detection_mode(std::string_view s) {
  if (s == "auto_record") return CallDetectionMode::AutoRecord;
  if (s == "ask_popup") return CallDetectionMode::AskPopup;
  if (s == "off") return CallDetectionMode::Off;
  return std::nullopt;
}

// Stands in both for a missing serverUrl and, in config_api_base_url, for one that is blank or
// nothing but slashes.
std::string default_server_url() { return std::string(kDefaultServerUrl); }
std::string default_dictation_language() { return "auto"; }
std::string default_dictation_style() { return "clean"; }
std::string default_meeting_mode() { return "flagship"; }

// The values come from DesktopConfig's own initializers, while parse_config_text names its
// defaults member by member. A default changed in one place has to be changed in the other, or a
// missing file and a missing member would behave differently.
DesktopConfig desktop_config_default() { return DesktopConfig{}; }

namespace {

// Bounds in milliseconds that parse_config_text clamps detectionConfirmMs to.
constexpr std::uint64_t kMinConfirmMs = 500;
constexpr std::uint64_t kMaxConfirmMs = 30000;

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes give 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard Base64 with padding, nothing else (no blanks, no line breaks, no URL alphabet).
std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text counts as not Base64, so an empty stored credential passes through read_credential
  // as a plain value.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // '=' may stand only in the last two places. In "QQ==" the first one is at i = 2, and 2 + 2
      // < 4 is false, so it passes; at i = 1 it would be refused.
      if (i + 2 < text.size()) return std::nullopt;
      // Once padding has begun, another letter is refused by the branch below: "QQ=A" fails at its
      // last character.
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  if (pad > 2) return std::nullopt;
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes.
  // For "QQ==" it returns 3; taking off pad = 2 leaves the one real byte. Without that, decoded
  // values would end in stray NULs.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A stored credential as it is in memory: the plain text, or, when it is in our protected form and no key
// found so far opens it, the stored text itself, kept aside to be written back as it was.
struct StoredCredential {
  // At most one of the two is set by read_credential; both are empty when nothing was stored.
  std::optional<std::string> plain;
  std::optional<std::string> unread;
};

// Our protected form is turned back; anything else is a plain value from an older version. A value in our
// protected form is never sent as if it were the credential itself.
StoredCredential read_credential(const std::optional<std::string>& stored, std::string_view key,
                                 platform::CredentialProtector& protector) {
  if (!stored) return {};
  const auto blob = base64_decode(*stored);
  // Decoding alone proves nothing, since a plain token can happen to be valid Base64. The decoded
  // bytes must also have the protected form, otherwise the stored text is taken as the credential.
  if (!blob || !protector.is_protected_form(*blob)) return {stored, std::nullopt};
  if (auto plain = protector.unprotect(*blob)) return {std::move(plain), std::nullopt};
  spdlog::warn("The stored {} could not be unprotected yet; it is kept as stored", key);
  return {std::nullopt, stored};
}

// Never fails: a credential that cannot be protected now is kept in memory for this run and written as
// null (never in the clear), so that saving the other settings still works.
OrderedJson credential_json(const std::optional<std::string>& plain, const std::optional<std::string>& unread,
                            std::string_view key, platform::CredentialProtector& protector,
                            std::string* protect_failure) {
  // A plain value wins over a kept unread one, so a credential obtained in this run replaces the
  // stored text that could not be opened.
  if (plain) {
    try {
      return base64_encode(protector.protect(*plain));
    } catch (const std::exception& e) {
      spdlog::error("The {} could not be protected and is not stored; it holds for this run only: {}", key,
                    e.what());
      // The caller may pass null when it does not want the reason. If both credentials fail in one
      // save, the later one, the API key, leaves its message here.
      if (protect_failure) *protect_failure = outer_message(e);
      return nullptr;
    }
  }
  // Already the Base64 text from the file, so it goes back without another encoding and can be
  // opened in a later run.
  if (unread) return *unread;
  return nullptr;
}

// Only an absent member takes the fallback. A wrong type or an unknown name throws, which makes
// parse_config_text give up the whole file, so load_config keeps a copy of it where asked to and a
// later save does not silently lose the setting.
template <class Enum, class Parse>
Enum enum_or(const Json& o, std::string_view key, Enum fallback, Parse parse) {
  const Json* v = json_read::find(o, key);
  if (!v) return fallback;
  if (!v->is_string()) throw JsonFormatError("member \"" + std::string(key) + "\" must be a string");
  const auto parsed = parse(v->get_ref<const std::string&>());
  if (!parsed) throw JsonFormatError("unknown value of member \"" + std::string(key) + "\"");
  return *parsed;
}

// An absent list is an empty one, but a single item that is not a string rejects the list and with
// it the file.
std::vector<std::string> string_list_or_empty(const Json& o, std::string_view key) {
  const Json* v = json_read::find(o, key);
  if (!v) return {};
  if (!v->is_array()) throw JsonFormatError("member \"" + std::string(key) + "\" must be an array");
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (!item.is_string()) throw JsonFormatError("member \"" + std::string(key) + "\" must hold strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The members every form shares, in file order; `J` is the ordered (file) or byte-ordered (snapshot) JSON.
// Every setting besides the server address and the credentials, with its name, in the file's order.
// `put(name, value)` gets a text, an optional text (null when unset), a flag, a count or a list of texts.
template <class Put>
void visit_settings(const DesktopConfig& c, Put&& put) {
  // A setting added here reaches the file and both snapshots at once; parse_config_text needs its
  // own line under the same name, or the value is written but not read back.
  put("userEmail", c.user_email);
  put("userName", c.user_name);
  put("activeOrgId", c.active_org_id);
  // Enums are passed as std::string because append_setting has no overload for a view. A bare
  // string literal would be worse: it converts to bool first and would come out as true.
  put("hotkey", std::string(to_string(c.hotkey)));
  put("dictationTapMode", std::string(to_string(c.dictation_tap_mode)));
  put("dictationLanguage", c.dictation_language);
  put("dictationStyle", c.dictation_style);
  put("saveDictationsToVault", c.save_dictations_to_vault);
  put("callDetectionEnabled", c.call_detection_enabled);
  put("callDetectionMode", std::string(to_string(c.call_detection_mode)));
  put("autoRecordDetectedCalls", c.auto_record_detected_calls);
  put("detectionConfirmMs", c.detection_confirm_ms);
  put("excludedApps", c.excluded_apps);
  put("preferredMicDevice", c.preferred_mic_device);
  put("meetingMode", c.meeting_mode);
  put("stereoDualBusMeetings", c.stereo_dual_bus_meetings);
  put("showFloatingRecordingBar", c.show_floating_recording_bar);
  put("autoInjectText", c.auto_inject_text);
  put("pauseMediaDuringDictation", c.pause_media_during_dictation);
  put("minimizeToTrayOnClose", c.minimize_to_tray_on_close);
}

template <class J>
void put_settings(J& j, const DesktopConfig& c) {
  // The value's type is deduced so that optional texts can be told apart at compile time: they go
  // through optional_text, the rest is assigned directly.
  visit_settings(c, [&j]<class V>(const char* name, const V& value) {
    if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      j[name] = optional_text<J>(value);
    } else {
      j[name] = value;
    }
  });
}

void append_setting(std::string& out, const std::string& v) { append_json_string(out, v); }
void append_setting(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}
void append_setting(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_setting(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}
void append_setting(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
}

}  // namespace

// None means the text is not a good configuration as a whole: bad JSON, or one member of the wrong
// kind. Missing members take their defaults, and a credential that cannot be opened does not fail
// the parse. Only JsonFormatError is turned into none; other exceptions go on to the caller.
std::optional<DesktopConfig> parse_config_text(std::string_view text, platform::CredentialProtector& protector) {
  try {
    using namespace json_read;
    const Json doc = parse_json_strict(text);
    const Json& o = require_object(doc, "configuration");
    DesktopConfig c;
    c.server_url = string_or(o, "serverUrl", default_server_url());
    // Taken as raw text for now, so a wrong type is found here, while the protector is not asked
    // until the end.
    const auto session_token = opt_string(o, "sessionToken");
    const auto api_key = opt_string(o, "apiKey");
    c.user_email = opt_string(o, "userEmail");
    c.user_name = opt_string(o, "userName");
    c.active_org_id = opt_string(o, "activeOrgId");
    c.hotkey = enum_or(o, "hotkey", HotkeyKind::FnOrRightAlt, parse_hotkey_kind);
    c.dictation_tap_mode =
        enum_or(o, "dictationTapMode", DictationTapMode::HoldOrSingleTapLatch, parse_dictation_tap_mode);
    c.dictation_language = string_or(o, "dictationLanguage", default_dictation_language());
    c.dictation_style = string_or(o, "dictationStyle", default_dictation_style());
    c.save_dictations_to_vault = bool_or(o, "saveDictationsToVault", false);
    c.call_detection_enabled = bool_or(o, "callDetectionEnabled", true);
    c.call_detection_mode = enum_or(o, "callDetectionMode", CallDetectionMode::AutoRecord, parse_call_detection_mode);
    c.auto_record_detected_calls = bool_or(o, "autoRecordDetectedCalls", true);
    // Any 64-bit count is let through here and brought into range below, so an extreme number
    // costs only its own value, not the whole file.
    c.detection_confirm_ms = uint_or(o, "detectionConfirmMs", 1500, std::numeric_limits<std::uint64_t>::max());
    c.excluded_apps = string_list_or_empty(o, "excludedApps");
    c.preferred_mic_device = opt_string(o, "preferredMicDevice");
    c.meeting_mode = string_or(o, "meetingMode", default_meeting_mode());
    c.stereo_dual_bus_meetings = bool_or(o, "stereoDualBusMeetings", true);
    c.show_floating_recording_bar = bool_or(o, "showFloatingRecordingBar", true);
    c.auto_inject_text = bool_or(o, "autoInjectText", true);
    c.pause_media_during_dictation = bool_or(o, "pauseMediaDuringDictation", false);
    c.minimize_to_tray_on_close = bool_or(o, "minimizeToTrayOnClose", true);
    // Credentials last: the file as a whole has to be good before any key is looked up.
    StoredCredential session = read_credential(session_token, "session token", protector);
    StoredCredential key = read_credential(api_key, "API key", protector);
    // Each plain value moves together with its unread counterpart; serialize_config needs both to
    // know whether to protect a value or to write the old text back.
    c.session_token = std::move(session.plain);
    c.unread_session_token = std::move(session.unread);
    c.api_key = std::move(key.plain);
    c.unread_api_key = std::move(key.unread);
    // 100 becomes 500 and 60000 becomes 30000; the default of 1500 is untouched.
    c.detection_confirm_ms = std::clamp(c.detection_confirm_ms, kMinConfirmMs, kMaxConfirmMs);
    return c;
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
}

// Gives the full text of config.json. Both credential members are present even when null, and a
// failed protection does not throw but is reported through `protect_failure`.
std::string serialize_config(const DesktopConfig& c, platform::CredentialProtector& protector,
                             std::string* protect_failure) {
  OrderedJson j = OrderedJson::object();
  j["serverUrl"] = c.server_url;
  j["sessionToken"] = credential_json(c.session_token, c.unread_session_token, "session token", protector, protect_failure);
  j["apiKey"] = credential_json(c.api_key, c.unread_api_key, "API key", protector, protect_failure);
  put_settings(j, c);
  return dump_pretty(j);
}

// Carries neither the credentials nor their unread stored texts, so a snapshot does not reveal a
// sign-in.
Json config_snapshot_json(const DesktopConfig& c) {
  Json j = Json::object();
  j["serverUrl"] = c.server_url;
  put_settings(j, c);
  return j;
}

// Writes the object of config_snapshot_json straight as text, without building a JSON tree.
void append_config_snapshot(std::string& out, const DesktopConfig& c) {
  // Each value is written once into one buffer; the members then go out in byte order of their names.
  struct Member {
    std::string_view name;
    // Offsets into `values`, not pointers, because the buffer may move as it grows.
    std::size_t begin, end;
  };
  std::vector<Member> members;
  // Room for the server address and the 20 settings; a longer list would only cost a reallocation.
  members.reserve(24);
  std::string values;
  values.reserve(512);
  auto add = [&](std::string_view name, const auto& value) {
    const std::size_t begin = values.size();
    append_setting(values, value);
    members.push_back({name, begin, values.size()});
  };
  add("serverUrl", c.server_url);
  visit_settings(c, add);
  // After sorting, activeOrgId comes first and userName last, whatever order visit_settings used.
  // The sort moves only names and offsets, not the value texts.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    // Names are written without escaping, so a setting's name must not hold a quote, a backslash
    // or a control character.
    out += members[i].name;
    out += "\":";
    out.append(values, members[i].begin, members[i].end - members[i].begin);
  }
  out += '}';
}

// Returns a usable configuration in every case it does not throw. `unreadable` tells the caller
// that an existing file was set aside; with null passed, nothing is set aside and the defaults are
// returned all the same.
DesktopConfig load_config(const std::filesystem::path& data_dir, platform::CredentialProtector& protector,
                          std::optional<UnreadableFile>* unreadable) {
  const std::filesystem::path path = data_dir / "config.json";
  std::string failure;
  std::optional<std::string> read = read_own_file(path, &failure);
  if (!read) {
    // A file that is there but cannot be read (a run as another user left it, a bad sector) is kept too:
    // the first save would otherwise replace the sign-in, the server and every setting in it.
    if (!failure.empty() && unreadable) *unreadable = keep_unopenable(path);
    return desktop_config_default();
  }
  const std::string text = std::move(*read);
  std::optional<DesktopConfig> parsed;
  // Text that is not valid UTF-8 is not parsed at all and ends up on the same path as a file with
  // bad JSON.
  if (text::is_valid_utf8(text)) parsed = parse_config_text(text, protector);
  if (parsed) return std::move(*parsed);
  // The next save would replace the sign-in, the server and every setting a newer version (or a damaged
  // disk) left here: the old file stays beside it.
  if (unreadable) *unreadable = keep_unreadable(path, "config", text);
  return desktop_config_default();
}

// Throws when the folder or the file cannot be written. A credential that cannot be protected is
// no such failure: the file is written and the reason goes to `protect_failure`.
void save_config(const DesktopConfig& config, const std::filesystem::path& data_dir,
                 platform::CredentialProtector& protector, std::string* protect_failure) {
  try {
    create_private_dirs(data_dir);
  } catch (...) {
    rethrow_with_context("Failed creating config dir " + data_dir.string());
  }
  // A credential that cannot be protected is written as null, never in the clear (see credential_json).
  const std::string bytes = serialize_config(config, protector, protect_failure);
  atomic_write_file(data_dir / "config.json", "config", bytes);
}

bool config_has_unread_credentials(const DesktopConfig& c) {
  return c.unread_session_token.has_value() || c.unread_api_key.has_value();
}

// Tries the kept texts again, for when the key may have become available. True when at least one
// opened; the change is in memory only, and saving it is up to the caller.
bool config_open_unread_credentials(DesktopConfig& c, platform::CredentialProtector& protector) {
  bool opened = false;
  auto open = [&](std::optional<std::string>& unread, std::optional<std::string>& plain) {
    if (!unread) return;
    const auto blob = base64_decode(*unread);
    std::optional<std::string> text = blob ? protector.unprotect(*blob) : std::nullopt;
    if (!text) return;
    // The opened text overwrites whatever plain value stands beside it, so code that sets a new
    // credential should first drop the unread one with config_forget_unread_credentials.
    plain = std::move(text);
    unread.reset();
    opened = true;
  };
  open(c.unread_session_token, c.session_token);
  open(c.unread_api_key, c.api_key);
  return opened;
}

// After this, a save no longer writes the old stored texts back: a credential without a plain
// value becomes null in the file.
void config_forget_unread_credentials(DesktopConfig& c) {
  c.unread_session_token.reset();
  c.unread_api_key.reset();
}

void save_latest_config(const std::function<DesktopConfig()>& current, const std::filesystem::path& data_dir,
                        platform::CredentialProtector& protector, std::string* protect_failure) {
  // One process writes one configuration file; its saves queue here.
  static std::mutex turn;
  std::lock_guard<std::mutex> g(turn);
  // The copy is taken inside the turn, not before it. Taken earlier, a save that had to wait could
  // write its older copy over a newer one. A lock that `current` takes is therefore taken after
  // this one, so callers must not hold it already, and `current` must not save.
  save_config(current(), data_dir, protector, protect_failure);
}

// The API key goes before the session token, and a blank one is skipped as if unset. The view
// points into `c`, so it must not outlive that configuration or a change to it. Unread credentials
// are not considered.
std::optional<std::string_view> config_auth_token(const DesktopConfig& c) {
  for (const auto* cred : {&c.api_key, &c.session_token}) {
    if (*cred) {
      const std::string_view t = text::trim(**cred);
      if (!t.empty()) return t;
    }
  }
  return std::nullopt;
}

bool config_has_auth(const DesktopConfig& c) { return config_auth_token(c).has_value(); }

// The result has no trailing slash, so a path beginning with one can be appended. An address typed
// without a scheme gets https; plain http is used only when written out.
std::string config_api_base_url(const DesktopConfig& c) {
  std::string_view s = text::trim(c.server_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return default_server_url();
  if (text::starts_with(s, "https://") || text::starts_with(s, "http://")) return std::string(s);
  return "https://" + std::string(s);
}

// A normal form for comparing servers: scheme and host in lower case, the port spelled out, any
// path dropped. Empty when the address cannot be parsed.
std::string config_server_origin(const DesktopConfig& c) {
  const std::string base = config_api_base_url(c);
  auto url = boost::urls::parse_uri(base);
  if (!url || !url->has_authority()) return {};
  auto text_of = [](auto v) { return std::string(v.data(), v.size()); };
  const std::string scheme = text::ascii_lower(text_of(url->scheme()));
  std::string port = text_of(url->port());
  // Filling in the default port makes an https address without a port equal to the same one with
  // 443.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + text::ascii_lower(text_of(url->encoded_host())) + ":" + port;
}

// Whatever is stored, the result is one of two literals, so the view does not depend on `c`; an
// unknown or blank mode counts as flagship.
std::string_view config_meeting_mode(const DesktopConfig& c) {
  return text::ascii_lower(text::trim(c.meeting_mode)) == "ultimate" ? "ultimate" : "flagship";
}

// Unlike the literal "auto", a named language is returned as a view into `c`, valid only as long
// as that text is.
std::string_view config_live_language(const DesktopConfig& c) {
  const std::string_view lang = text::trim(c.dictation_language);
  return lang.empty() ? std::string_view("auto") : lang;
}

// None stands for no fixed choice, whether stored as "auto" or left blank.
std::optional<std::string> chosen_language(std::string_view stored_language) {
  if (stored_language == "auto" || text::is_blank(stored_language)) return std::nullopt;
  return std::string(stored_language);
}

bool config_excludes_app(const DesktopConfig& c, std::string_view app_name) {
  const std::string name = text::ascii_lower(text::trim(app_name));
  // An empty text is found in every string, so without this check and the one for entries, a
  // nameless app or a blank line in the list would exclude everything.
  if (name.empty()) return false;
  for (const std::string& raw : c.excluded_apps) {
    const std::string entry = text::ascii_lower(text::trim(raw));
    if (entry.empty()) continue;
    // Matches in both directions, ignoring ASCII case: the entry "chat" excludes "Chat Helper",
    // and the entry "chat helper" excludes an app named "Chat". Very short entries therefore match
    // widely.
    if (name.find(entry) != std::string::npos || entry.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovren::app_core
