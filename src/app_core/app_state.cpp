#include "app_core/app_state.h"

#include <boost/asio/post.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <mutex>
#include <optional>
#include <utility>

#include "app_core/history.h"
#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error_text.h"
#include "base/ids.h"
#include "base/text.h"
#include "platform/credentials.h"

namespace tovren::app_core {

namespace {

// Used only when a platform comes without a credential protector: nothing stored unprotects, and
// nothing is ever written in the clear.
class NoCredentialProtector : public platform::CredentialProtector {
 public:
  std::string protect(std::string_view) override { throw Error("Credential protection is unavailable"); }
  bool is_protected_form(std::string_view blob) const override {
    return blob.substr(0, platform::kProtectedCredentialMagic.size()) == platform::kProtectedCredentialMagic;
  }
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

// While a capture device is missing the engine records silence in its place; the user sees why in the
// status banner until the device is back. The engine's listener only posts: the banner and the publication
// run on the runtime, and the engine never holds the state alive.
void watch_capture_devices(const AppStatePtr& state, boost::asio::any_io_executor executor) {
  struct Shown {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  auto shown = std::make_shared<Shown>();
  std::weak_ptr<AppState> weak = state;
  state->audio_engine->set_device_status_listener([weak, executor, shown](const std::optional<std::string>&) {
    boost::asio::post(executor, [weak, shown] {
      AppStatePtr s = weak.lock();
      if (!s || !s->audio_engine) return;
      // The engine's current message, not the one posted: two posts may run out of order.
      std::lock_guard<std::mutex> g(shown->mutex);
      const std::optional<std::string> now = s->audio_engine->device_status();
      if (now == shown->text) return;
      s->runtime_state.with([&](RuntimeState& rs) {
        if (now) {
          rs.status_banner = StatusBannerMsg{*now, true};
        } else if (rs.status_banner && shown->text && rs.status_banner->message == *shown->text) {
          rs.status_banner.reset();  // ours, and not replaced by a newer message since
        }
      });
      shown->text = now;
      publish_state(*s);
    });
  });
}

}  // namespace

std::shared_ptr<AsyncMutex> make_live_lock() { return std::make_shared<AsyncMutex>(); }

AppStatePtr app_state_core_new(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
                               std::shared_ptr<platform::Platform> platform) {
  create_private_dirs(data_dir);

  NoCredentialProtector no_protector;
  platform::CredentialProtector& protector =
      platform && platform->credentials ? *platform->credentials : static_cast<platform::CredentialProtector&>(no_protector);
  std::optional<UnreadableFile> unreadable_config;
  DesktopConfig config = load_config(data_dir, protector, &unreadable_config);

  std::filesystem::path spool_dir = audio_engine::ensure_spool_dir(data_dir);
  // What a crash left between a write and its rename, or a mark and its removal, goes before anything reads
  // the folders; one of the configuration's temporary files may hold the protected credential.
  sweep_stale_temp_files(
      data_dir,
      [](std::string_view stem) {
        return stem == "config" || stem == "dictation_history" || stem == "keyboard" || stem == "call_snoozes";
      },
      audio_engine::kSpoolLeftoverAge);
  audio_engine::sweep_spool_leftovers(spool_dir);
  std::vector<audio_engine::SpoolSessionMeta> pending = audio_engine::recover_spool_sessions_or_none(spool_dir);
  std::optional<UnreadableFile> unreadable_history;
  std::vector<DictationHistoryEntry> history = load_dictation_history(data_dir, &unreadable_history);
  auto ui_events = EventBus::create(256);
  std::string ui_token = ids::new_ui_token();

  auto state = std::make_shared<AppState>();
  state->server_port.set(0);
  state->config.set(std::move(config));
  state->audio_engine = audio_engine::audio_engine_new(platform ? platform->audio : nullptr);
  if (runtime) watch_capture_devices(state, runtime->executor());

  RuntimeState rs;
  rs.dictation_history = std::move(history);
  rs.pending_spool = std::move(pending);
  // Told once, at the start that found the file unreadable; later starts find it replaced by a save.
  std::string reset_notice;
  if (unreadable_config) reset_notice = unreadable_file_notice("settings", *unreadable_config);
  if (unreadable_history) {
    if (!reset_notice.empty()) reset_notice += " ";
    reset_notice += unreadable_file_notice("dictation history", *unreadable_history);
  }
  if (!reset_notice.empty()) rs.status_banner = StatusBannerMsg{std::move(reset_notice), true};
  state->runtime_state.set(std::move(rs));
  state->capture_active = false;

  state->data_dir = data_dir;
  state->ui_token = std::move(ui_token);
  state->spool_dir = std::move(spool_dir);
  state->ui_events = std::move(ui_events);
  state->runtime = std::move(runtime);
  state->platform = std::move(platform);
  return state;
}

void new_account_generation(AppState& state, DesktopConfig& locked) {
  locked.account_generation = state.account_generation->fetch_add(1) + 1;
}

bool same_account(const AppState& state, const DesktopConfig& started_with) {
  return started_with.account_generation == state.account_generation->load();
}

namespace {

std::optional<std::string> email_mark(const DesktopConfig& config) {
  if (!config_has_auth(config) || !config.user_email) return std::nullopt;
  std::string mark = text::ascii_lower(text::trim(*config.user_email));
  if (mark.empty()) return std::nullopt;
  return mark;
}

// Until the cloud has told the user's e-mail, the sign-in itself stands for the account: a one-way
// fingerprint of the credential (never the credential), which only the same sign-in matches.
std::optional<std::string> credential_mark(const DesktopConfig& config) {
  const std::optional<std::string_view> token = config_auth_token(config);
  if (!token) return std::nullopt;
  const std::string input = "tovren-account:" + std::string(*token);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark = "sign-in:";
  for (unsigned int i = 0; i < 12 && i < length; ++i) {
    mark += kHex[digest[i] >> 4];
    mark += kHex[digest[i] & 0xf];
  }
  return mark;
}

// The account as far as it is known: the e-mail, else the sign-in's fingerprint.
std::optional<std::string> account_of(const DesktopConfig& config) {
  if (std::optional<std::string> email = email_mark(config)) return email;
  return credential_mark(config);
}

// An owner mark is the account, a blank, and the origin of the server it signed in to. Marks written
// before the server was part of them name no server.
struct OwnerParts {
  std::string account;
  std::string server;  // empty: not known
};

OwnerParts owner_parts(std::string_view mark) {
  const std::string lowered = text::ascii_lower(text::trim(mark));
  const auto blank = lowered.rfind(' ');
  if (blank == std::string::npos || lowered.find("://", blank) == std::string::npos) return {lowered, {}};
  return {std::string(text::trim(std::string_view(lowered).substr(0, blank))), lowered.substr(blank + 1)};
}

}  // namespace

std::optional<std::string> account_mark(const DesktopConfig& config) {
  std::optional<std::string> account = account_of(config);
  if (!account) return std::nullopt;
  return *account + " " + config_server_origin(config);
}

std::string owner_mark_account(std::string_view mark) { return owner_parts(mark).account; }

bool owner_mark_fits(const std::optional<std::string>& mark, const DesktopConfig& config) {
  if (!mark) return true;
  const OwnerParts owner = owner_parts(*mark);
  if (!config_has_auth(config)) return false;
  if (!owner.server.empty() && owner.server != config_server_origin(config)) return false;
  return owner.account == email_mark(config) || owner.account == credential_mark(config);
}

bool recording_fits_account(const audio_engine::SpoolSessionMeta& meta, const DesktopConfig& config) {
  return owner_mark_fits(meta.account, config);
}

std::optional<AccountLearned> learn_signed_in_user(AppState& state, const DesktopConfig& started_with,
                                                   const Json& user) {
  if (!user.is_object()) return std::nullopt;
  auto cfg = state.config.lock();
  if (cfg->account_generation != started_with.account_generation || !config_has_auth(*cfg)) return std::nullopt;
  AccountLearned learned;
  learned.before = account_mark(*cfg);
  if (auto it = user.find("email"); it != user.end() && it->is_string()) cfg->user_email = it->get<std::string>();
  if (auto it = user.find("name"); it != user.end() && it->is_string()) cfg->user_name = it->get<std::string>();
  learned.now = account_mark(*cfg);
  return learned;
}

void take_over_sign_in_recordings(AppState& state, const AccountLearned& learned) {
  // Only a sign-in's fingerprint gives way to the e-mail it turned out to be; an e-mail stays whose it is.
  if (!learned.before || !learned.now || learned.before == learned.now) return;
  if (!text::starts_with(owner_mark_account(*learned.before), "sign-in:")) return;
  const std::string from = *learned.before;
  const std::string to = *learned.now;
  auto is_from = [&](const std::optional<std::string>& mark) {
    return mark && text::ascii_lower(text::trim(*mark)) == text::ascii_lower(text::trim(from));
  };
  std::vector<std::string> sessions;
  state.runtime_state.with([&](RuntimeState& rs) {
    if (rs.active_meeting) {
      if (is_from(rs.active_meeting->account)) rs.active_meeting->account = to;
      if (is_from(rs.active_meeting->meta.account)) sessions.push_back(rs.active_meeting->meta.session_id);
    }
    for (audio_engine::SpoolSessionMeta& p : rs.pending_spool) {
      if (!is_from(p.account)) continue;
      p.account = to;
      sessions.push_back(p.session_id);
    }
  });
  const std::string recording = state.audio_engine ? state.audio_engine->recording_session_id() : std::string();
  std::vector<audio_engine::SpoolSessionMeta> on_disk =
      audio_engine::recover_spool_sessions_or_none(state.spool_dir, recording);
  for (const audio_engine::SpoolSessionMeta& p : on_disk)
    if (is_from(p.account) && std::find(sessions.begin(), sessions.end(), p.session_id) == sessions.end())
      sessions.push_back(p.session_id);
  for (const std::string& id : sessions) {
    auto retag = [&](audio_engine::SpoolSessionMeta& meta) {
      if (is_from(meta.account)) meta.account = to;
    };
    // The recording's owner takes it while it holds the record; a recording at rest is rewritten.
    if (state.audio_engine &&
        state.audio_engine->update_recording_meta(id, retag) != audio_engine::AudioEngine::RecordChange::Gone)
      continue;
    // Read again under the record's lock: an upload's mark, or an edit, written since the scan stays.
    try {
      (void)audio_engine::update_spool_record(state.spool_dir, id, [&](audio_engine::SpoolSessionMeta& meta) {
        if (!is_from(meta.account)) return false;
        meta.account = to;
        return true;
      });
    } catch (const std::exception&) {
      // Left as it was: the same sign-in still fits it.
    }
  }
}

Json local_live_transcript(const audio_engine::SpoolSessionMeta& meta) {
  Json doc = Json::object();
  doc["id"] = meta.session_id;
  doc["title"] = meta.title;
  doc["createdAt"] = meta.created_at;
  doc["sourcePlatform"] = meta.provider_name;
  doc["sourceType"] = "desktop_meeting";
  doc["isLive"] = true;
  doc["text"] = "";
  doc["segments"] = Json::array();
  doc["speakerNames"] = Json{{"A", "You"}};
  doc["meetingNotes"] = meta.live_notes;
  return doc;
}

void detach_meeting_from_old_account(AppState& state, const std::optional<std::string>& leaving) {
  std::shared_ptr<AbortHandle> refetch;
  state.runtime_state.with([&](RuntimeState& rs) {
    if (!rs.active_meeting) return;
    ActiveMeeting& m = *rs.active_meeting;
    if (!m.cloud_generation || *m.cloud_generation == state.account_generation->load()) return;
    const std::optional<std::string> cloud_id = std::exchange(m.meta.remote_transcript_id, std::nullopt);
    if (cloud_id) m.owner_cloud_id = cloud_id;
    m.cloud_generation.reset();
    m.detached = true;
    m.live_start_pending = false;
    m.live_stop.reset();
    ++m.refetch_ticket;
    refetch = std::move(m.refetch_task);
    m.refetch_task.reset();
    // The meeting was that sign-in's: its account as best known when it left (the e-mail once known).
    if (leaving) m.account = leaving;
    rs.live_transcript = local_live_transcript(m.meta);
    std::erase_if(rs.workspace.transcripts, [&](const Json& t) {
      return match_json_id(t, m.meta.session_id) || (cloud_id && match_json_id(t, *cloud_id));
    });
  });
  if (refetch) refetch->abort();
}

bool meeting_cloud_belongs(const AppState& state, const RuntimeState& rs, std::string_view session_id,
                           const DesktopConfig& started_with) {
  const std::optional<ActiveMeeting>& m = rs.active_meeting;
  if (!m || m->meta.session_id != session_id || m->detached) return false;
  if (!same_account(state, started_with)) return false;
  return !m->cloud_generation || *m->cloud_generation == started_with.account_generation;
}

bool match_json_id(const Json& element, std::string_view id) {
  if (!element.is_object()) return false;
  const auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

void upsert_json_by_id(std::vector<Json>& list, Json item) {
  if (!item.is_object()) return;
  const auto it = item.find("id");
  if (it == item.end() || !it->is_string()) return;
  const std::string id = it->get<std::string>();
  for (Json& element : list) {
    if (match_json_id(element, id)) {
      element = std::move(item);
      return;
    }
  }
  list.insert(list.begin(), std::move(item));
}

void set_shared_status_text(AppState& state, std::string text, bool is_error, bool while_signed_out) {
  std::string message = is_error ? summarize_error_body(text) : text::replace_em_dash(text);
  state.runtime_state.with([&](RuntimeState& rs) {
    rs.status_banner = StatusBannerMsg{std::move(message), is_error, while_signed_out};
  });
}

void set_status_about(AppState& state, std::string about, std::string text, bool is_error) {
  std::string message = is_error ? summarize_error_body(text) : text::replace_em_dash(text);
  state.runtime_state.with([&](RuntimeState& rs) {
    rs.status_banner = StatusBannerMsg{std::move(message), is_error, false, std::move(about)};
  });
}

bool clear_status_about(RuntimeState& rs, std::string_view about) {
  if (!rs.status_banner || about.empty() || rs.status_banner->about != about) return false;
  rs.status_banner.reset();
  return true;
}

}  // namespace tovren::app_core
