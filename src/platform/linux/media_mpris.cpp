// Media players over MPRIS on the session bus: pause the players that are playing, and later resume
// exactly those (and only when they are still paused: a player the user stopped stays stopped).
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/linux/input_linux_parts.h"

namespace tovren::platform {

namespace {

// Bounds each bus call on its own, and the calls run one after another: a player that never
// answers costs 400 ms for its status, which then reads as empty, so it is passed over.
constexpr int kCallTimeoutMs = 400;
constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

class MprisMedia final : public MediaControl {
 public:
  ~MprisMedia() override {
    if (bus_) g_object_unref(bus_);
  }

  // Asks each player for its status and sends Pause only where that is "Playing". With three
  // players reporting Playing, Paused and Playing, the first and third are remembered. True means
  // at least one accepted Pause in this call; owners remembered by an earlier call stay in the
  // list.
  bool pause_playing() override {
    std::lock_guard lock(mutex_);
    GDBusConnection* bus = connection();
    if (!bus) return false;
    bool any = false;
    for (const std::string& owner : player_owners(bus)) {
      if (playback_status(bus, owner) != "Playing") continue;
      if (call_player(bus, owner, "Pause")) {
        paused_.push_back(owner);
        any = true;
      }
    }
    return any;
  }

  void resume_paused() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> players;
    // Emptied before the bus is even looked up, so each remembered pause gets one attempt to
    // resume: a failed one is not retried by a later call.
    players.swap(paused_);
    GDBusConnection* bus = connection();
    if (!bus) return;
    for (const std::string& owner : players)
      if (playback_status(bus, owner) == "Paused") call_player(bus, owner, "Play");
  }

 private:
  // The caller must hold the mutex. The pointer returned is borrowed: the class keeps the one
  // reference, and replaces it here once the connection has closed.
  GDBusConnection* connection() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return bus_;
    if (bus_) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      spdlog::debug("No session bus for media control: {}", err ? err->message : "unknown");
      if (err) g_error_free(err);
    }
    return bus_;
  }

  // Blocks until the reply, an error or the timeout. The caller owns the reply and must unref it;
  // null means failure, which includes a reply of another type than the one asked for. The
  // no-auto-start flag keeps a call from launching a service that is not running.
  static GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
                        const char* method, GVariant* params, const GVariantType* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, params, reply,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (err) {
      spdlog::debug("Media control call {} to {} failed: {}", method, dest, err->message);
      g_error_free(err);
    }
    return r;
  }

  // The unique bus names of the players, so that a resume reaches the same instance that was paused.
  static std::vector<std::string> player_owners(GDBusConnection* bus) {
    std::vector<std::string> out;
    GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    // "&s" lends a pointer into the reply, so the list of names has to stay alive until the loop
    // is done.
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (!g_str_has_prefix(name, kPlayerPrefix)) continue;
      GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"));
      // A player can leave the bus between the two calls; its name then has no owner and is
      // skipped.
      if (!owner) continue;
      const gchar* unique = nullptr;
      g_variant_get(owner, "(&s)", &unique);
      std::string u(unique);
      // One connection may own several matching names: two that both resolve to :1.42 give a
      // single entry.
      bool seen = false;
      for (const auto& o : out) seen = seen || o == u;
      if (!seen) out.push_back(std::move(u));
      g_variant_unref(owner);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return out;
  }

  static std::string playback_status(GDBusConnection* bus, const std::string& owner) {
    GVariant* r = call(bus, owner, kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"));
    if (!r) return {};
    // "(v)" hands out a new reference to the inner value, so it is released separately from the
    // reply. A failed call or a value that is not a string gives an empty status, which matches
    // neither "Playing" nor "Paused".
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    std::string status;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) status = g_variant_get_string(value, nullptr);
    if (value) g_variant_unref(value);
    g_variant_unref(r);
    return status;
  }

  static bool call_player(GDBusConnection* bus, const std::string& owner, const char* method) {
    // With no reply type given, even an empty reply comes back as a non-null tuple, so null can
    // only mean the call failed.
    GVariant* r = call(bus, owner, kPlayerPath, kPlayerInterface, method, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  // Guards the connection and the remembered owners. It is held across the blocking calls, so a
  // resume waits for a pause in progress to finish its list.
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::vector<std::string> paused_;
};

}  // namespace

std::shared_ptr<MediaControl> make_mpris_media_control() { return std::make_shared<MprisMedia>(); }

}  // namespace tovren::platform
