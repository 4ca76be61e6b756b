/*
 * Claims a name on the session bus with a GApplication and passes the command lines of later
 * starts to a handler. claim() decides the role: a primary keeps a thread running the loop of a
 * private context, a second start sends its arguments and lets go of everything, and a start
 * without a bus goes on alone. In the primary, a command line goes from on_command_line() through
 * take() to deliver(), or waits until set_arguments_handler() supplies a handler. The mutex is not
 * held while the handler runs.
 */
#include "platform/linux/single_instance_gio.h"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace tovren::platform {

namespace {

// How long a second start waits for the running program to take its command line.
constexpr auto kHandOverDeadline = std::chrono::seconds(15);

class GioSingleInstance final : public SingleInstance {
 public:
  ~GioSingleInstance() override {
    // Only a primary claim sets loop_. The thread uses both loop_ and context_, so it is joined
    // before either reference is dropped.
    if (loop_) {
      g_main_loop_quit(loop_);
      if (thread_.joinable()) thread_.join();
      g_main_loop_unref(std::exchange(loop_, nullptr));
    }
    release();
  }

  InstanceClaim claim(const std::string& app_id, const std::vector<std::string>& args) override {
    if (!g_application_id_is_valid(app_id.c_str())) {
      spdlog::warn("Single-instance name \"{}\" is not valid; this start runs on its own", app_id);
      return {InstanceRole::Alone, 0};
    }
    // The application's bus objects dispatch on this private context, which a thread of ours runs, so
    // command lines are taken whatever the main thread is busy with.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    app_ = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GioSingleInstance::on_command_line), this);
    GError* error = nullptr;
    const gboolean registered = g_application_register(app_, nullptr, &error);
    g_main_context_pop_thread_default(context_);

    if (!registered) {
      spdlog::warn("Could not claim the single-instance name on the session bus ({}); this start runs on its own",
                   error ? error->message : "unknown error");
      if (error) g_error_free(error);
      release();
      return {InstanceRole::Alone, 0};
    }
    // Registration also succeeds without a bus, as a purely local application, so a missing
    // connection has to be checked separately.
    if (!g_application_get_dbus_connection(app_)) {
      spdlog::warn("No session bus: a second start on this data folder would run as a second program");
      release();
      return {InstanceRole::Alone, 0};
    }
    if (g_application_get_is_remote(app_)) {
      const int code = hand_over(args);
      release();
      return {InstanceRole::Forwarded, code};
    }
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::jthread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return {InstanceRole::Primary, 0};
  }

  void set_arguments_handler(std::function<void(std::vector<std::string>)> handler) override {
    std::vector<std::vector<std::string>> waiting;
    {
      std::lock_guard<std::mutex> g(mutex_);
      handler_ = std::move(handler);
      // Swapped out under the lock but delivered after it, since deliver() takes the same mutex.
      // These lines reach the handler on the calling thread, later ones on the loop thread. An
      // empty handler leaves them waiting.
      if (handler_) waiting.swap(waiting_);
    }
    for (auto& args : waiting) deliver(std::move(args));
  }

 private:
  static gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    static_cast<GioSingleInstance*>(self)->take(std::move(args));
    // Becomes the exit status of the start that sent the line, and is 0 even when deliver() logged
    // an exception.
    return 0;
  }

  void take(std::vector<std::string> args) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Check and push share one lock, so no line can be queued just after set_arguments_handler()
      // has installed a handler and emptied the queue.
      if (!handler_) {
        waiting_.push_back(std::move(args));
        return;
      }
    }
    deliver(std::move(args));
  }

  void deliver(std::vector<std::string> args) {
    std::function<void(std::vector<std::string>)> handler;
    {
      std::lock_guard<std::mutex> g(mutex_);
      handler = handler_;
    }
    // An exception from the handler must not unwind into GLib's C code, which calls this on the
    // loop thread.
    try {
      if (handler) handler(std::move(args));
    } catch (const std::exception& e) {
      spdlog::warn("A second start's command line was not handled: {}", e.what());
    }
  }

  // Sends the command line to the running program and waits for its answer (its exit status for this
  // start). A running program that does not answer ends this start with an error rather than a hang.
  int hand_over(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The closing null is not counted: two arguments give three entries here, while the count
    // passed below stays 2.
    argv.push_back(nullptr);
    std::jthread watchdog([](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      // The predicate is constantly false, so a spurious wake-up does not end the wait; a stop
      // request or the full deadline does.
      cv.wait_for(lock, stop, kHandOverDeadline, [] { return false; });
      if (stop.stop_requested()) return;
      std::fputs("Error: Tovren Desktop is already running on this data folder but did not answer\n", stderr);
      std::fflush(stderr);
      ::_exit(1);
    });
    const int code = g_application_run(app_, static_cast<int>(args.size()), argv.data());
    watchdog.request_stop();
    return code;
  }

  // Nulls each pointer as it drops it, so the destructor can call this again after claim() already
  // has.
  void release() {
    if (app_) g_object_unref(std::exchange(app_, nullptr));
    if (context_) g_main_context_unref(std::exchange(context_, nullptr));
  }

  GMainContext* context_ = nullptr;
  GApplication* app_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::jthread thread_;
  std::mutex mutex_;
  std::function<void(std::vector<std::string>)> handler_;
  std::vector<std::vector<std::string>> waiting_;
};

}  // namespace

std::shared_ptr<SingleInstance> make_gio_single_instance() { return std::make_shared<GioSingleInstance>(); }

}  // namespace tovren::platform
