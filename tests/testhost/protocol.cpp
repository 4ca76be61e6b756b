/*
 * Turns JSON command lines into calls on the fake platform, and the fake platform's effects into
 * JSON event lines. A command line is parsed, looked up by its "cmd" in the table and handed whole
 * to its handler, which reads members through the small typed readers; these throw CommandError
 * with a message naming the member at fault. Handlers check their input before they change the
 * fake, so a refused command leaves the earlier state standing. In the other direction, plain
 * functions build ordered JSON objects, and EventWriter serialises them under a mutex and holds
 * them back until the ready event has gone out.
 */
#include "protocol.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "base/text.h"

namespace tovren::testhost {

namespace {

// The reference points into `cmd` and lives only as long as it does. A member that is present but
// null counts as found; the typed readers then refuse it for its type.
const Json& member(const Json& cmd, std::string_view key) {
  auto it = cmd.find(std::string(key));
  if (it == cmd.end()) throw CommandError("missing \"" + std::string(key) + "\"");
  return *it;
}

std::string string_member(const Json& cmd, std::string_view key) {
  const Json& v = member(cmd, key);
  if (!v.is_string()) throw CommandError("\"" + std::string(key) + "\" must be a string");
  return v.get<std::string>();
}

bool bool_member(const Json& cmd, std::string_view key) {
  const Json& v = member(cmd, key);
  if (!v.is_boolean()) throw CommandError("\"" + std::string(key) + "\" must be true or false");
  return v.get<bool>();
}

// Whole numbers pass as well as fractions, so "amp":1 and "amp":1.0 read the same.
double number_member(const Json& cmd, std::string_view key) {
  const Json& v = member(cmd, key);
  if (!v.is_number()) throw CommandError("\"" + std::string(key) + "\" must be a number");
  return v.get<double>();
}

// {"source":"tone","freq":F,"amp":A} | {"source":"wav","path":P} | {"source":"silence"} | {"source":"none"}
void check_audio_source(const Json& cmd) {
  // Runs to its end before set_audio_source touches a device, so a bad member changes nothing.
  const std::string source = string_member(cmd, "source");
  if (source == "tone") {
    const double freq = number_member(cmd, "freq");
    const double amp = number_member(cmd, "amp");
    // Both ends are excluded; 24000 is half the 48000 Hz rate that set_audio_source gives the fake
    // devices.
    if (!(freq > 0 && freq < 24000)) throw CommandError("\"freq\" must be between 0 and 24000 Hz");
    if (!(amp >= 0 && amp <= 1)) throw CommandError("\"amp\" must be between 0 and 1");
  } else if (source == "wav") {
    if (string_member(cmd, "path").empty()) throw CommandError("\"path\" must not be empty");
  } else if (source != "silence" && source != "none") {
    throw CommandError("unknown \"source\" \"" + source + "\" (tone, wav, silence or none)");
  }
}

void tray_command(const Json& cmd, platform::FakePlatform& fake) {
  const std::string item = string_member(cmd, "item");
  if (item != "open" && item != "start_stop" && item != "quit") {
    throw CommandError("unknown tray \"item\" \"" + item + "\" (open, start_stop or quit)");
  }
  fake.shell->click_tray_item(item);
}

void close_command(const Json& cmd, platform::FakePlatform& fake) {
  const std::string name = string_member(cmd, "window");
  const auto kind = platform::parse_window_kind(name);
  if (!kind) throw CommandError("unknown \"window\" \"" + name + "\" (main, banner or pill)");
  fake.shell->request_close(*kind);
}

std::optional<platform::Key> key_from_name(std::string_view name) {
  using platform::Key;
  // These names must also stand in is_key_name's list. One missing there still works here but
  // is_key_name denies it; one found only there would pass the check below and be taken for a
  // function key, "space" ending up as F1 - 1.
  static const std::pair<const char*, Key> named[] = {
      {"right_alt", Key::RightAlt}, {"f24", Key::F24},          {"ctrl", Key::Control},     {"shift", Key::Shift},
      {"space", Key::Space},        {"esc", Key::Escape},       {"mouse4", Key::MouseBack}, {"mouse5", Key::MouseForward},
      {"enter", Key::Enter},        {"tab", Key::Tab},          {"backspace", Key::Backspace},
  };
  for (const auto& [n, k] : named) {
    if (name == n) return k;
  }
  // From here on the name is one lowercase letter, one digit or f1 to f12, which the arithmetic
  // below relies on.
  if (!is_key_name(name)) return std::nullopt;
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
    // Needs the enum's letters to be consecutive: "c" becomes A + 2. The digits and function keys
    // below need the same of theirs.
    return static_cast<Key>(static_cast<int>(Key::A) + (name[0] - 'a'));
  }
  if (name.size() == 1) return static_cast<Key>(static_cast<int>(Key::Digit0) + (name[0] - '0'));
  int n = 0;
  // The result needs no check, since is_key_name has already parsed the same digits: "f12" gives n
  // = 12 and so F1 + 11.
  std::from_chars(name.data() + 1, name.data() + name.size(), n);
  return static_cast<Key>(static_cast<int>(Key::F1) + n - 1);
}

void key_command(const Json& cmd, platform::FakePlatform& fake) {
  const std::string name = string_member(cmd, "key");
  const auto key = key_from_name(name);
  if (!key) throw CommandError("unknown \"key\" \"" + name + "\"");
  // "down" is read before set_key is entered, so a command without it moves no key.
  fake.input->set_key(*key, bool_member(cmd, "down"));
}

// The source of one side (microphone or system output) of the fake sound devices; "none" takes the
// device away until another source brings it back.
void set_audio_source(const Json& cmd, platform::FakePlatform& fake, bool input) {
  check_audio_source(cmd);
  const std::string source = string_member(cmd, "source");
  const std::string id = input ? "fake-mic" : "fake-speakers";
  if (source == "none") {
    if (input) {
      fake.audio->set_inputs({});
      fake.audio->set_default_input(std::nullopt);
    } else {
      fake.audio->set_outputs({});
      fake.audio->set_default_output(std::nullopt);
    }
    // Sent after both the list and the default are cleared, so that a listener that looks again
    // finds the device gone from both.
    fake.audio->notify_device_change();
    return;
  }
  // Stays as constructed for "silence"; the other sources replace it.
  platform::FakeSource src;
  if (source == "tone") {
    src = platform::FakeSource::tone(number_member(cmd, "freq"), static_cast<float>(number_member(cmd, "amp")));
  } else if (source == "wav") {
    try {
      // Loaded before any device is changed. A failure is rethrown as a CommandError that names
      // the member, and the previous source keeps playing.
      src = platform::FakeSource::wav_file(string_member(cmd, "path"));
    } catch (const std::exception& e) {
      throw CommandError(std::string("\"path\": ") + e.what());
    }
  }
  // Having a default device decides between the two ways on: if there is one, only its source is
  // swapped and no device change is announced; if "none" took it away, it is built anew, made the
  // default and announced.
  const bool present = input ? fake.audio->default_input_device().has_value()
                             : fake.audio->default_output_device().has_value();
  if (!present) {
    platform::FakeAudioDevice d;
    d.id = id;
    d.name = input ? "Fake Microphone" : "Fake Speakers";
    // The microphone is mono and the speakers stereo, both 48000 Hz float.
    d.format = {platform::SampleFormat::F32, static_cast<std::uint16_t>(input ? 1 : 2), 48000};
    d.source = src;
    if (input) {
      fake.audio->set_inputs({d});
      fake.audio->set_default_input(id);
    } else {
      fake.audio->set_outputs({d});
      fake.audio->set_default_output(id);
    }
    fake.audio->notify_device_change();
    return;
  }
  fake.audio->set_source(id, src);
}

void mic_command(const Json& cmd, platform::FakePlatform& fake) { set_audio_source(cmd, fake, true); }

void loopback_command(const Json& cmd, platform::FakePlatform& fake) { set_audio_source(cmd, fake, false); }

// Members a command object may carry; anything else is refused so a misspelt member is not ignored.
void only_members(const Json& obj, std::initializer_list<std::string_view> allowed, std::string_view what) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      throw CommandError("unknown member \"" + it.key() + "\" in " + std::string(what));
  }
}

// Null pointer only when the member is absent. An explicit JSON null comes back as a pointer to a
// null value, and each caller decides what that means.
const Json* optional_member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

const Json& array_member(const Json& obj, std::string_view key) {
  // Static because a reference to it is returned: an absent member reads as an empty array, and
  // callers can loop without a check.
  static const Json kEmpty = Json::array();
  const Json* v = optional_member(obj, key);
  if (!v) return kEmpty;
  if (!v->is_array()) throw CommandError("\"" + std::string(key) + "\" must be an array");
  return *v;
}

std::uint32_t pid_member(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  // The range is checked on the 64-bit value before narrowing; 4294967296 would otherwise turn
  // into 0. Negative numbers and fractions, even 1.0, are not unsigned integers and are refused
  // too.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 0xFFFFFFFFull)
    throw CommandError("\"" + std::string(key) + "\" must be a process id from 1 to 4294967295");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// Absent and null both mean no time, while 0 is kept as a time.
std::optional<std::uint64_t> consent_time(const Json& obj, std::string_view key) {
  const Json* v = optional_member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_unsigned()) throw CommandError("\"" + std::string(key) + "\" must be a non-negative integer or null");
  return v->get<std::uint64_t>();
}

// Replaces every call-detection signal; see README.md for the members.
void detection_command(const Json& cmd, platform::FakePlatform& fake) {
  only_members(cmd, {"cmd", "processes", "windows", "foreground", "consent", "running"}, "detection");
  // Everything is gathered here and handed over in one go at the end, so an error halfway through
  // leaves the previous signals in force.
  platform::FakeDetectionScript script;
  for (const Json& p : array_member(cmd, "processes")) {
    if (!p.is_object()) throw CommandError("each of \"processes\" must be an object");
    only_members(p, {"pid", "path", "capturing", "playing"}, "a process");
    const std::uint32_t pid = pid_member(p, "pid");
    // Without a path, or with null, the pid gets no image entry but can still have streams. If a
    // pid is listed twice, the later path wins and the streams of both add up.
    if (const Json* path = optional_member(p, "path"); path && !path->is_null()) {
      if (!path->is_string()) throw CommandError("\"path\" must be a string or null");
      script.images[pid] = path->get<std::string>();
    }
    // Absent means false, but a member that is present must be a boolean: null is refused here,
    // unlike for "path".
    const bool capturing = optional_member(p, "capturing") && bool_member(p, "capturing");
    const bool playing = optional_member(p, "playing") && bool_member(p, "playing");
    // The flag is true for capture and false for playback; a process doing both gets two streams.
    if (capturing) script.streams.push_back({pid, true});
    if (playing) script.streams.push_back({pid, false});
  }
  for (const Json& t : array_member(cmd, "windows")) {
    if (!t.is_string()) throw CommandError("each of \"windows\" must be a string");
    script.window_titles.push_back(t.get<std::string>());
  }
  for (const Json& c : array_member(cmd, "consent")) {
    if (!c.is_object()) throw CommandError("each of \"consent\" must be an object");
    only_members(c, {"key", "start", "stop"}, "a consent entry");
    script.consent.push_back({string_member(c, "key"), consent_time(c, "start"), consent_time(c, "stop")});
  }
  // "running" gives names only, so pids are made up in list order, from 50000 again with each
  // command: the second name gets 50001.
  std::uint32_t next_pid = 50000;
  for (const Json& n : array_member(cmd, "running")) {
    if (!n.is_string()) throw CommandError("each of \"running\" must be a string");
    script.processes.push_back({next_pid++, n.get<std::string>()});
  }
  if (const Json* fg = optional_member(cmd, "foreground")) {
    // Null and the empty string both clear the foreground window.
    if (fg->is_null() || (fg->is_string() && fg->get<std::string>().empty())) {
      script.foreground.reset();
    } else if (fg->is_string()) {
      script.foreground = platform::ForegroundWindowInfo{fg->get<std::string>(), 4242};
    } else {
      throw CommandError("\"foreground\" must be a string or null");
    }
  } else {
    // The one signal that outlasts its omission: left out, the current foreground window is
    // carried over, whereas an absent list empties its signal.
    script.foreground = fake.detection->script().foreground;
  }
  fake.detection->set_script(std::move(script));
}

// The application NAME has the focus: its window (titled "title", else NAME) is the active window.
void foreground_command(const Json& cmd, platform::FakePlatform& fake) {
  only_members(cmd, {"cmd", "app", "title", "class", "window"}, "foreground");
  const std::string app = string_member(cmd, "app");
  const std::string title = optional_member(cmd, "title") ? string_member(cmd, "title") : app;
  // An empty name takes the focus away from every application, in the input fake and the detection
  // fake alike.
  if (app.empty()) {
    fake.input->set_foreground(std::nullopt);
    fake.input->set_focused_window(std::nullopt);
    fake.detection->set_foreground(std::nullopt);
    return;
  }
  platform::ForegroundApp fg;
  // The same pid as in the detection foreground below and in detection_command, so the fakes agree
  // on which process is in front.
  fg.pid = 4242;
  fg.name = app;
  platform::FocusedWindow window;
  window.window_class = optional_member(cmd, "class") ? string_member(cmd, "class") : app;
  window.instance = app;
  window.app = app;
  // An id of 0 is refused when given, and the derived id has its lowest bit set so that it cannot
  // be 0 either. The check throws before the first setter below, so the focus stays where it was.
  if (const Json* id = optional_member(cmd, "window")) {
    if (!id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
      throw CommandError("\"window\" must be a positive whole number");
    window.id = id->get<std::uint64_t>();
  } else {
    // One window per application and title, so that the same command names the same window again.
    window.id = std::hash<std::string>{}(app + '\n' + title) | 1;
  }
  fake.input->set_foreground(fg);
  fake.input->set_focused_window(window);
  fake.detection->set_foreground(platform::ForegroundWindowInfo{title, 4242});
}

void clipboard_command(const Json& cmd, platform::FakePlatform& fake) {
  fake.input->set_clipboard_text(string_member(cmd, "text"));
}

// Protocol lines keep the members in the documented order; invalid UTF-8 is replaced, never thrown.
std::string line_text(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace

// Built on the first call and shared from then on. A handler receives the whole object, "cmd"
// included, so one that uses only_members must list "cmd" as allowed.
const std::map<std::string, CommandHandler, std::less<>>& command_table() {
  static const std::map<std::string, CommandHandler, std::less<>> table{
      {"tray", tray_command},
      {"close", close_command},
      {"key", key_command},
      {"mic", mic_command},
      {"loopback", loopback_command},
      {"detection", detection_command},
      {"foreground", foreground_command},
      {"clipboard", clipboard_command},
  };
  return table;
}

// Each step relies on the one before: the text must parse, be an object, and carry a string "cmd"
// found in the table. Whatever the handler throws passes through to the caller.
void run_command_line(std::string_view line, platform::FakePlatform& fake) {
  const auto parsed = try_parse_json_strict(line);
  if (!parsed) throw CommandError("not a JSON value");
  if (!parsed->is_object()) throw CommandError("a command must be a JSON object");
  const std::string cmd = string_member(*parsed, "cmd");
  const auto& table = command_table();
  const auto it = table.find(cmd);
  if (it == table.end()) throw CommandError("unknown \"cmd\" \"" + cmd + "\"");
  it->second(*parsed, fake);
}

// Names are case-sensitive: "a" is a key and "A" is not. "f24" is accepted through the list alone,
// as the numbered form below stops at f12.
bool is_key_name(std::string_view name) {
  static const char* const named[] = {"right_alt", "f24", "ctrl", "shift", "space", "esc", "mouse4",
                                      "mouse5",    "enter", "tab", "backspace"};
  for (const char* n : named) {
    if (name == n) return true;
  }
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) return true;
  // A leading zero is refused, so "f01" is no second spelling of "f1". A lone "f" was already
  // taken as a letter above.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name[1] != '0') {
    int n = 0;
    const auto [p, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    // The digits must reach the end of the name: "f1x" stops early and fails, and "f13" is out of
    // range.
    return ec == std::errc() && p == name.data() + name.size() && n >= 1 && n <= 12;
  }
  return false;
}

OrderedJson window_event(platform::WindowKind kind, const platform::FakeWindow& w) {
  return OrderedJson{{"ev", "window"},    {"name", std::string(platform::window_kind_name(kind))},
              {"visible", w.visible}, {"x", w.rect.x},
              {"y", w.rect.y},     {"w", w.rect.width},
              {"h", w.rect.height}};
}

OrderedJson open_uri_event(const std::string& uri) { return OrderedJson{{"ev", "open_uri"}, {"uri", uri}}; }

// Text goes out only for typed input and clipboard changes; a paste reports just that it happened.
// A kind outside the cases yields nothing, and the caller then writes no line.
std::optional<OrderedJson> input_event(const platform::FakeInputEffect& effect) {
  using K = platform::FakeInputEffect::Kind;
  switch (effect.kind) {
    case K::Typed:
      return OrderedJson{{"ev", "typed"}, {"text", effect.text}};
    case K::PasteChord:
      return OrderedJson{{"ev", "paste"}};
    case K::ClipboardSet:
      return OrderedJson{{"ev", "clipboard"}, {"text", effect.text}};
    case K::MediaPause:
      return OrderedJson{{"ev", "media"}, {"action", "pause"}};
    case K::MediaResume:
      return OrderedJson{{"ev", "media"}, {"action", "play"}};
  }
  return std::nullopt;
}

OrderedJson exit_event(int code) { return OrderedJson{{"ev", "exit"}, {"code", code}}; }

std::optional<ReadyInfo> ready_info(const std::string& app_url, const std::string& banner_url,
                                    const std::string& pill_url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  constexpr std::string_view marker = "/app?token=";
  if (!text::starts_with(app_url, prefix)) return std::nullopt;
  // A view into `app_url`, which outlives it; the prefix check above keeps substr within the
  // string.
  const auto rest = std::string_view(app_url).substr(prefix.size());
  const auto at = rest.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  const auto [p, ec] = std::from_chars(rest.data(), rest.data() + at, port);
  // The number must fill the whole stretch before the marker: "80a0" stops early, an empty port is
  // a parse error, and 70000 parses but exceeds the range. This also makes the 16-bit cast below
  // lossless.
  if (ec != std::errc() || p != rest.data() + at || port == 0 || port > 65535) return std::nullopt;
  ReadyInfo info;
  info.port = static_cast<std::uint16_t>(port);
  // Everything after the marker is the token, up to the end of the address.
  info.token = std::string(rest.substr(at + marker.size()));
  info.app = app_url;
  info.banner = banner_url;
  info.pill = pill_url;
  return info;
}

OrderedJson ready_event(const ReadyInfo& info) {
  return OrderedJson{{"ev", "ready"},
              {"port", info.port},
              {"token", info.token},
              {"urls", OrderedJson{{"app", info.app}, {"banner", info.banner}, {"pill", info.pill}}}};
}

// The lock covers the write as well, so lines from different threads neither mix nor change order.
// The mutex is not recursive: the write function must not call back into emit or start.
void EventWriter::emit(const OrderedJson& event) {
  std::lock_guard<std::mutex> g(mutex_);
  std::string line = line_text(event);
  if (!started_) {
    // Kept as finished text, so later changes to the event's source cannot alter it.
    held_.push_back(std::move(line));
    return;
  }
  write_line_(line);
}

// Writes the ready line, then the held lines in the order they came, all under one lock; an emit
// on another thread waits and lands after them. A second call does nothing, so there is one ready
// line at most.
void EventWriter::start(const OrderedJson& ready) {
  std::lock_guard<std::mutex> g(mutex_);
  if (started_) return;
  started_ = true;
  write_line_(line_text(ready));
  for (const auto& line : held_) write_line_(line);
  held_.clear();
}

}  // namespace tovren::testhost
