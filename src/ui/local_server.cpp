#include "ui/local_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/ids.h"
#include "base/text.h"
#include "ui/peer_owner.h"

namespace tovren::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
// From the first byte of a request head to its blank line: a page sends a head in one piece, so a head
// that trickles in for longer is not worth a descriptor.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
// Without progress for this long a read or write is given up.
constexpr auto kIoTimeout = std::chrono::seconds(60);
constexpr std::size_t kFileChunk = 256 * 1024;
constexpr std::size_t kLingerLimit = 8 * 1024 * 1024;
constexpr int kPipelineLimit = 16;
constexpr int kAcceptBatch = 256;
// Pipelined requests of connections not the page's served at once, across all of them: one a worker.
constexpr std::size_t kPipelineTurns = 2;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A refusal the server gives before any handler runs. The texts are ours; the pages only read the status.
struct Refusal {
  int status;
  std::string text;
  bool close;
};

const std::vector<std::string_view>& record_keys(QueryKind kind) {
  static const std::vector<std::string_view> none;
  static const std::vector<std::string_view> local_api = {"token", "format", "q", "starred"};
  static const std::vector<std::string_view> auth = {"token", "nonce", "orgId", "error"};
  static const std::vector<std::string_view> page = {"token"};
  switch (kind) {
    case QueryKind::LocalApi: return local_api;
    case QueryKind::AuthCallback: return auth;
    case QueryKind::PageToken: return page;
    case QueryKind::None: break;
  }
  return none;
}

// Fills query and path params; a refusal when the route's query record cannot be read.
std::optional<Refusal> read_query_and_params(LocalRequest& req, std::string_view raw_query, const Router::Match& m) {
  for (const auto& raw : m.raw_params) {
    auto decoded = percent_decode(raw);
    if (!decoded) return Refusal{400, "Invalid percent-encoding in the request path", false};
    req.path_params.push_back(std::move(*decoded));
  }
  auto pairs = parse_form_query(raw_query);
  const auto& keys = record_keys(m.route->options.query);
  if (!pairs) {
    if (!keys.empty()) return Refusal{400, "Failed to read the query string: invalid percent-encoding", false};
    return std::nullopt;
  }
  for (auto key : keys) {
    int seen = 0;
    for (const auto& p : *pairs) seen += p.first == key ? 1 : 0;
    if (seen > 1) return Refusal{400, "Failed to read the query string: duplicate key `" + std::string(key) + "`", false};
  }
  req.query = std::move(*pairs);
  return std::nullopt;
}

// How often a connection's watchdog looks at its deadline at the latest.
constexpr auto kWatchPeriod = std::chrono::seconds(5);

class Connection;

// Every open connection, from its accept until its close. Any local process can open connections for
// free, so their number is capped to keep descriptors and socket memory for the pages. At the cap the
// newcomer makes room: first the connection that has waited longest for its next request (an idle
// keep-alive one, or one lingering after its last reply), else the oldest one that has sent a request
// and is still at it, else the oldest one that has not yet sent its first. So a newcomer is taken only
// when nothing else may, and a crowd that keeps connecting churns among itself. A connection that has
// shown the run's token is the page's and is never taken (its keep-alive wait is the page between two
// requests), nor is one whose handler runs or whose reply is a stream: only a page gets that far.
class ConnectionTable {
 public:
  enum class Phase { First, Waiting, Working, Handling };
  struct Entry;
  using Slot = std::list<Entry>::iterator;
  struct Entry {
    std::weak_ptr<Connection> conn;
    std::optional<Slot>* slot;  // the connection's own record of its place, cleared when it leaves
    Phase phase;
    bool page = false;
  };

  ConnectionTable(std::size_t cap, std::string page_token) : cap_(cap), page_token_(std::move(page_token)) {}

  // Whether a request's token is the run's, by the same rule as the routes' own check.
  bool is_page_token(std::string_view t) const {
    return !page_token_.empty() && text::constant_time_equals(t, page_token_);
  }

  // Adds a newly accepted connection; returns the connection to close to make room, if any (possibly the
  // newcomer itself, when every other one is protected).
  std::shared_ptr<Connection> enter(const std::shared_ptr<Connection>& c, std::optional<Slot>& slot) {
    std::lock_guard lock(mutex_);
    slot = first_.insert(first_.end(), Entry{c, &slot, Phase::First});
    if (++count_ <= cap_) return nullptr;
    // The newcomer is the youngest of those on their first request: it goes only when nothing else may.
    auto& from = !waiting_.empty() ? waiting_ : !working_.empty() ? working_ : first_;
    Entry victim = std::move(from.front());
    from.pop_front();
    --count_;
    victim.slot->reset();
    return victim.conn.lock();
  }
  // Moves the connection to the back of its new phase's list; nothing when it already left.
  void move(std::optional<Slot>& slot, Phase phase) {
    std::lock_guard lock(mutex_);
    if (!slot || (*slot)->phase == phase) return;
    auto& from = list_of(**slot);
    (*slot)->phase = phase;
    auto& to = list_of(**slot);
    to.splice(to.end(), from, *slot);
  }
  // The connection showed the run's token: it stays until it ends by itself. One that was taken to make
  // room while it was still a newcomer, and read its first head before its eviction reached it, is the
  // page's all the same: it comes back among the kept ones (the table may then hold one more than its
  // cap until a connection leaves) and its eviction, which runs after this on its strand, passes it by.
  void keep(const std::shared_ptr<Connection>& c, std::optional<Slot>& slot) {
    std::lock_guard lock(mutex_);
    if (!slot) {
      slot = kept_.insert(kept_.end(), Entry{c, &slot, Phase::Handling, true});
      ++count_;
      return;
    }
    if ((*slot)->page) return;
    auto& from = list_of(**slot);
    (*slot)->page = true;
    kept_.splice(kept_.end(), from, *slot);
  }
  void leave(std::optional<Slot>& slot) {
    std::lock_guard lock(mutex_);
    if (!slot) return;
    list_of(**slot).erase(*slot);
    --count_;
    slot.reset();
  }
  std::size_t cap() const { return cap_; }
  // Descriptors still open: a connection dropped to make room holds its own until its strand closes it.
  std::size_t sockets() const { return sockets_.load(std::memory_order_relaxed); }
  void socket_opened() { sockets_.fetch_add(1, std::memory_order_relaxed); }
  void socket_closed() { sockets_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::list<Entry>& list_of(const Entry& e) {
    if (e.page) return kept_;
    switch (e.phase) {
      case Phase::First: return first_;
      case Phase::Waiting: return waiting_;
      case Phase::Working: return working_;
      case Phase::Handling: break;
    }
    return kept_;
  }

  std::mutex mutex_;
  std::size_t cap_;
  const std::string page_token_;
  std::size_t count_ = 0;
  std::list<Entry> first_, waiting_, working_;
  std::list<Entry> kept_;  // never taken: the page's, and those whose handler or stream runs
  std::atomic<std::size_t> sockets_{0};
};

// Requests that a client queued behind one not yet answered, on a connection that is not the page's, are
// served a few at a time. A page never pipelines, while a crowd of pipelining clients would otherwise keep
// both workers' run queue long enough that every step of the page's requests waits behind it.
class Turns {
 public:
  explicit Turns(std::size_t n) : free_(n) {}
  // True when the caller has a turn at once; else `wake` is queued and called (from whichever thread gives
  // a turn back) when the turn is the caller's.
  bool take_or_queue(const void* who, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      return true;
    }
    queue_.push_back({who, std::move(wake)});
    return false;
  }
  // Leaves the queue; false when the turn was already handed to the caller (who must then give it back).
  bool withdraw(const void* who) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.who == who; });
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }
  void give_back() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        ++free_;
        return;
      }
      next = std::move(queue_.front().wake);
      queue_.pop_front();
    }
    next();
  }

 private:
  struct Waiter {
    const void* who;
    std::function<void()> wake;
  };
  std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiter> queue_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Router> router, Runtime* runtime,
             std::shared_ptr<ConnectionTable> table, std::shared_ptr<Turns> turns)
      : stream_(std::move(socket)), watchdog_(stream_.get_executor()), turn_wait_(stream_.get_executor()),
        router_(std::move(router)), runtime_(runtime), table_(std::move(table)), turns_(std::move(turns)) {
    table_->socket_opened();
  }
  ~Connection() {
    table_->leave(slot_);
    close_socket();
  }

  Task<void> run() {
    if (auto victim = table_->enter(shared_from_this(), slot_)) {
      if (victim.get() == this) co_return;  // no room: the socket closes with this connection
      asio::post(victim->stream_.get_executor(), [victim] { victim->evict(); });
    }
    // Timeouts are a deadline the watchdog checks, not a timer per operation: setting one is a store, so a
    // keep-alive request costs no timer arming or cancelling.
    asio::co_spawn(stream_.get_executor(), watch(shared_from_this()), asio::detached);
    try {
      co_await serve_all();
    } catch (const std::exception& e) {
      spdlog::warn("Local server connection failed: {}", e.what());
    } catch (...) {
      spdlog::warn("Local server connection failed");
    }
    // Whatever ended serving, the watchdog and the table must let go of this connection.
    table_->leave(slot_);
    stopping_ = true;
    watchdog_.cancel();
    close_socket();
  }

  // Called on the connection's strand when the table dropped it to make room. The descriptor goes at
  // once; whatever the connection was waiting for ends as aborted.
  void evict() {
    if (page_) return;  // it showed the token after it was taken: the table keeps it again
    evicted_ = true;
    close_socket();
    turn_wait_.cancel();
  }

 private:
  void close_socket() {
    error_code ignored;
    stream_.socket().close(ignored);
    if (std::exchange(counted_, false)) table_->socket_closed();
  }
  void keep_if_page(std::string_view token) {
    if (page_ || !table_->is_page_token(token)) return;
    page_ = true;
    table_->keep(shared_from_this(), slot_);
  }
  using Phase = ConnectionTable::Phase;
  void enter_phase(Phase p) {
    if (phase_ == p) return;
    phase_ = p;
    table_->move(slot_, p);
  }

  using SteadyClock = std::chrono::steady_clock;

  // Waits for a turn among the pipelined requests; false when the connection was dropped meanwhile.
  Task<bool> take_turn() {
    std::weak_ptr<Connection> weak = weak_from_this();
    // Not owned: the queue holds the call, and whoever makes it holds the turns.
    Turns* turns = turns_.get();
    auto wake = [weak, turns] {
      auto self = weak.lock();
      if (!self) {
        turns->give_back();  // its owner is gone: the next one has it
        return;
      }
      asio::post(self->stream_.get_executor(), [self] {
        self->turn_given_ = true;
        self->turn_wait_.cancel();
      });
    };
    turn_given_ = false;
    if (turns_->take_or_queue(this, std::move(wake))) co_return true;
    turn_wait_.expires_at(SteadyClock::time_point::max());
    while (!turn_given_ && !evicted_) {
      auto [ec] = co_await turn_wait_.async_wait(tuple_awaitable);
      (void)ec;
    }
    if (turn_given_ && !evicted_) co_return true;
    // Dropped while queued: a turn handed over in the meantime goes on to the next.
    if (!turns_->withdraw(this)) turns_->give_back();
    co_return false;
  }
  struct TurnHeld {
    Turns* turns = nullptr;
    ~TurnHeld() {
      if (turns) turns->give_back();
    }
  };

  void set_deadline(SteadyClock::duration d) {
    deadline_ = SteadyClock::now() + d;
    if (deadline_ < watchdog_.expiry()) watchdog_.cancel();  // sooner than its next look: it looks again now
  }
  void clear_deadline() { deadline_ = SteadyClock::time_point::max(); }

  // Runs on the connection's strand beside the requests. A passed deadline cancels what the connection is
  // waiting for, which then ends as a timed-out operation would.
  static Task<void> watch(std::shared_ptr<Connection> self) {
    while (!self->stopping_) {
      const auto now = SteadyClock::now();
      if (self->deadline_ <= now) {
        self->clear_deadline();
        error_code ignored;
        self->stream_.socket().cancel(ignored);
      }
      self->watchdog_.expires_at(std::min(self->deadline_, now + kWatchPeriod));
      auto [ec] = co_await self->watchdog_.async_wait(tuple_awaitable);
      (void)ec;
    }
  }

  Task<void> serve_all() {
    for (;;) {
      const bool keep = co_await serve_one();
      if (!keep || evicted_) break;
    }
    // Dropped to make room (no reply was due), or a client that does not take its replies: lingering
    // would hold the descriptor and read on for it.
    if (evicted_ || overrun_) co_return;
    // Lingering close: after our last reply, read and drop what the peer is still sending (a body we
    // refused) for a short while, so that closing does not reset the connection before the peer has read
    // that reply. A lingering connection is the first to go when room is needed.
    enter_phase(Phase::Waiting);
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> sink(64 * 1024);
    std::size_t dropped = 0;
    set_deadline(std::chrono::seconds(2));
    while (dropped < kLingerLimit) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (ec) break;
      dropped += n;
    }
    clear_deadline();
    stream_.socket().close(ignored);
  }

  // Serves one request; false when the connection must end.
  Task<bool> serve_one() {
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);  // each route applies its own limit once it is known
    if (buffer_.size() == 0) {
      pipelined_ = 0;
      // Between requests the connection may idle; the head's own deadline starts with its first byte.
      if (served_ > 0) enter_phase(Phase::Waiting);
      set_deadline(kIdleTimeout);
      auto [wec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (wec || evicted_) co_return false;
    } else {
      ++pipelined_;
    }
    TurnHeld turn;
    if (pipelined_ > 0 && !page_) {
      if (!co_await take_turn()) co_return false;
      turn.turns = turns_.get();
    }
    // Before its first request is in, a connection stays among the newcomers, the last to be taken.
    if (served_ > 0) enter_phase(Phase::Working);
    ++served_;
    set_deadline(kHeadTimeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, tuple_awaitable);
    (void)n;
    if (evicted_) co_return false;
    enter_phase(Phase::Working);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        co_return false;
      co_await write_plain(400, "Malformed request", false, false);
      co_return false;
    }

    const auto& h = head.get();
    chunks_readable_ = h.version() >= 11;
    if (const auto t = h.find("x-tovren-desktop-token"); t != h.end()) keep_if_page(t->value());
    LocalRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    const bool is_head = h.method() == http::verb::head;
    // A client that keeps requests queued without taking the replies holds our buffers and its own: past
    // a few in a row it gets this reply and the connection ends. A page never pipelines.
    overrun_ = pipelined_ >= kPipelineLimit;
    bool keep_alive = h.keep_alive() && !overrun_;

    const std::string_view target = req.target;
    const std::size_t qpos = target.find('?');
    const std::string_view raw_path = target.substr(0, qpos);
    const std::string_view raw_query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    req.path = percent_decode(raw_path).value_or(std::string(raw_path));

    const Router::Match m = router_->match(req.method, raw_path);
    const bool has_body = head.content_length().value_or(0) > 0 || head.chunked();
    if (!m.route) {
      if (!co_await drain_body(head, kDefaultBodyLimit)) keep_alive = false;
      co_return co_await write_response(HttpResponse::empty(m.status), is_head, keep_alive);
    }
    const RouteOptions& opt = m.route->options;
    if (opt.own_user_only && !peer_is_own_user()) {
      if (!co_await drain_body(head, kDefaultBodyLimit)) keep_alive = false;
      co_return co_await write_response(HttpResponse::empty(403), is_head, keep_alive);
    }

    std::optional<Refusal> refusal = read_query_and_params(req, raw_query, m);
    if (auto t = req.query_value("token")) keep_if_page(*t);
    if (!refusal && opt.body == BodyKind::Json) {
      auto ct = req.headers.get("content-type");
      if (!ct || !is_json_media_type(*ct)) refusal = Refusal{415, "Expected a request with Content-Type: application/json", false};
    }
    if (!refusal && head.content_length() && *head.content_length() > opt.body_limit)
      refusal = Refusal{413, body_too_large_text(opt.body_limit), true};
    if (refusal) {
      if (refusal->close && has_body) keep_alive = false;
      else if (!co_await drain_body(head, kDefaultBodyLimit)) keep_alive = false;
      co_return co_await write_plain(refusal->status, refusal->text, is_head, keep_alive);
    }

    if (opt.body == BodyKind::Stream) {
      // The handler makes its checks before any body byte is read, then takes the body at its own pace.
      auto body = std::make_shared<StreamedBody>(this, std::move(head), opt.body_limit);
      req.client = std::make_shared<ClientWatch>();
      body->watch = req.client;
      req.body_stream = body;
      clear_deadline();
      enter_phase(Phase::Handling);
      HttpResponse res = co_await run_handler(*m.route, req);
      stop_client_watch();
      // A body left unread (a refusal) cannot be skipped reliably: the connection ends after the reply.
      if (!body->done) keep_alive = false;
      req.body_stream.reset();
      co_return co_await write_reply(std::move(res), is_head, keep_alive);
    }

    if (!head.is_done()) {
      http::request_parser<http::string_body> full(std::move(head));
      full.body_limit(opt.body_limit);
      set_deadline(kIoTimeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, full, tuple_awaitable);
      (void)bn;
      if (bec == http::error::body_limit) {
        co_await write_plain(413, body_too_large_text(opt.body_limit), is_head, false);
        co_return false;
      }
      if (bec) co_return false;
      req.body = std::move(full.get().body());
    }
    if (opt.body == BodyKind::Json) {
      req.json = try_parse_json_strict(req.body);
      if (!req.json) {
        co_return co_await write_plain(400, "Request body is not valid JSON", is_head, keep_alive);
      }
    }

    clear_deadline();
    enter_phase(Phase::Handling);
    if (opt.watch_client) {
      req.client = std::make_shared<ClientWatch>();
      start_client_watch(req.client);
    }
    HttpResponse res = co_await run_handler(*m.route, req);
    if (req.client) stop_client_watch();
    co_return co_await write_reply(std::move(res), is_head, keep_alive);
  }

  // A streamed reply keeps the connection protected while it runs; a plain one is written as work that
  // may be dropped to make room.
  Task<bool> write_reply(HttpResponse res, bool is_head, bool keep_alive) {
    if (res.stream && !is_head) co_return co_await write_stream(res, keep_alive);
    enter_phase(Phase::Working);
    co_return co_await write_response(std::move(res), is_head, keep_alive);
  }

  // The body of a BodyKind::Stream request, read from the connection as the handler asks for it.
  class StreamedBody final : public RequestBody {
   public:
    StreamedBody(Connection* c, http::request_parser<http::empty_body>&& head, std::size_t limit)
        : c_(c), parser_(std::move(head)) {
      parser_.body_limit(limit);
      done = parser_.is_done();
    }
    Task<std::optional<std::string>> next() override {
      while (!done) {
        chunk_.resize(kFileChunk);
        parser_.get().body().data = chunk_.data();
        parser_.get().body().size = chunk_.size();
        c_->set_deadline(kIoTimeout);
        auto [ec, n] = co_await http::async_read(c_->stream_, c_->buffer_, parser_, tuple_awaitable);
        (void)n;
        c_->clear_deadline();
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = chunk_.size() - parser_.get().body().size;
        if (ec == http::error::body_limit) throw BodyTooLarge("Request body is too large");
        if (ec) throw Error("The request body broke off: " + ec.message());
        if (parser_.is_done()) {
          done = true;
          if (watch) c_->start_client_watch(watch);
        }
        if (got > 0) co_return std::string(chunk_.data(), got);
      }
      co_return std::nullopt;
    }
    bool done = false;
    std::shared_ptr<ClientWatch> watch;

   private:
    Connection* c_;
    http::request_parser<http::buffer_body> parser_;
    std::vector<char> chunk_;
  };

  // Once a streamed body is in, the client's leaving is the only thing the connection can still tell:
  // a read-readiness with nothing to read is the end of the connection.
  void start_client_watch(const std::shared_ptr<ClientWatch>& w) {
    if (buffer_.size() > 0) return;  // the client already sent more: it is there
    watching_ = true;
    asio::co_spawn(stream_.get_executor(), watch_client(shared_from_this(), w, ++watch_gen_), asio::detached);
  }
  void stop_client_watch() {
    ++watch_gen_;  // a watcher that has not looked yet will find itself stale
    if (!watching_) return;
    watching_ = false;
    error_code ignored;
    stream_.socket().cancel(ignored);
  }
  static Task<void> watch_client(std::shared_ptr<Connection> self, std::shared_ptr<ClientWatch> w, std::uint64_t gen) {
    for (;;) {
      auto [ec] = co_await self->stream_.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (self->watch_gen_ != gen || !self->watching_ || ec == asio::error::operation_aborted) co_return;
      char c;
      ssize_t n = -1;
      int err = 0;
      if (!ec) {
        n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        err = errno;
      }
      if (n < 0 && !ec && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) continue;  // nothing after all
      self->watching_ = false;
      if (n > 0) co_return;  // a next request: the client is there
      w->gone = true;
      w->on_leave.emit(asio::cancellation_type::terminal);
      co_return;
    }
  }

  // Whether the process at the other end of this connection is one of this user's.
  bool peer_is_own_user() {
    error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (ec) return false;
    const tcp::endpoint ours = stream_.socket().local_endpoint(ec);
    if (ec || !peer.address().is_v4() || !ours.address().is_v4()) return false;
    return loopback_peer_is_own_user(Ipv4Endpoint{peer.address().to_v4().to_bytes(), peer.port()},
                                     Ipv4Endpoint{ours.address().to_v4().to_bytes(), ours.port()});
  }

  static Task<HttpResponse> run_handler(const Router::Route& route, LocalRequest& req) {
    try {
      co_return co_await route.handler(req);
    } catch (const std::exception& e) {
      // Only the route pattern goes to the log: the target's query may hold the token.
      spdlog::warn("Local API handler failed: route={} error={}", route.pattern, outer_message(e));
      // The reply follows the error-text rules of every other route: one short summary.
      co_return HttpResponse::json(500, Json{{"error", summarize_error_body(outer_message(e))}});
    }
  }

  // Reads and drops a body so that the connection can carry the next request; false when it cannot.
  Task<bool> drain_body(http::request_parser<http::empty_body>& head, std::size_t limit) {
    if (head.is_done()) co_return true;
    if (head.content_length() && *head.content_length() > limit) co_return false;
    http::request_parser<http::string_body> full(std::move(head));
    full.body_limit(limit);
    set_deadline(kIoTimeout);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, full, tuple_awaitable);
    (void)n;
    co_return !ec;
  }

  Task<bool> write_plain(int status, std::string text, bool is_head, bool keep_alive) {
    co_return co_await write_response(HttpResponse::text(status, "text/plain; charset=utf-8", std::move(text)), is_head,
                            keep_alive);
  }

  // Writes everything; the deadline counts from the last progress, so a slow reader that keeps taking
  // bytes is served however long the whole takes. False when the write failed or stalled.
  template <class Buffers>
  Task<bool> write_all(const Buffers& buffers) {
    set_deadline(kIoTimeout);
    auto [ec, n] = co_await asio::async_write(
        stream_, buffers,
        [this](const error_code& e, std::size_t) -> std::size_t {
          if (e) return 0;
          set_deadline(kIoTimeout);
          return std::size_t{1} << 20;
        },
        tuple_awaitable);
    (void)n;
    clear_deadline();
    co_return !ec;
  }

  // True when the reply went out whole and the connection may carry the next request.
  Task<bool> write_response(HttpResponse res, bool is_head, bool keep_alive) {
    // The head is written as text in one piece with the body: a reply of a few kilobytes should cost one
    // send and no per-field bookkeeping.
    const bool bodiless_status = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
    std::optional<std::uint64_t> length;
    if (is_head || !bodiless_status) length = res.body.size();
    // A HEAD answered by a streamed reply tells the length the GET would send, when it is known.
    if (is_head && res.stream) length = res.stream->content_length();
    if (bodiless_status && !is_head) res.body.clear();
    const std::string head = head_text(res, length, keep_alive ? "" : "close");
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(res.body)};
    if (is_head) buffers[1] = asio::const_buffer();
    const bool written = co_await write_all(buffers);
    co_return written && keep_alive;
  }

  // The status line and header fields in the handler's order, then the length and the connection field
  // when given, and the blank line.
  static std::string head_text(const HttpResponse& res, std::optional<std::uint64_t> length,
                               std::string_view connection) {
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
    std::string out;
    out.reserve(128);
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [k, v] : res.headers.fields()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      out += std::to_string(*length);
      out += "\r\n";
    }
    if (!connection.empty()) {
      out += "Connection: ";
      out += connection;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Sends the head, then every piece of the stream. Without a known length the pieces go as chunks, so
  // that the end is said by the last chunk: a source that breaks off ends the connection without it
  // (as a known length that comes short does), and the page's read fails rather than taking a short
  // body for the whole one. A client of the first version of HTTP reads no chunks: it gets the body ended
  // by the close, where a cut cannot be told from the end (that version has no other way).
  Task<bool> write_stream(const HttpResponse& res, bool keep_alive) {
    const auto length = res.stream->content_length();
    const bool until_close = !length && (res.stream->until_close() || !chunks_readable_);
    if (until_close) keep_alive = false;
    HttpResponse head = res;
    head.stream.reset();
    if (!length && !until_close) head.headers.set("Transfer-Encoding", "chunked");
    const std::string headtext = head_text(head, length, keep_alive ? "" : "close");
    if (!co_await write_all(asio::buffer(headtext))) co_return false;
    std::uint64_t sent = 0;
    char size_line[24];
    // While the source waits for its next piece (a cloud that is slow to send) nothing is written, so a
    // client that left would not be noticed: its leaving ends the wait, and with it the source's work.
    std::shared_ptr<ClientWatch> client;
    if (!res.stream->until_close()) {
      client = std::make_shared<ClientWatch>();
      start_client_watch(client);
    }
    struct StopWatch {
      Connection* c;
      bool on;
      ~StopWatch() {
        if (on) c->stop_client_watch();
      }
    } stop_watch{this, client != nullptr};
    for (;;) {
      clear_deadline();
      std::optional<std::string> piece;
      try {
        if (client && client->gone) co_return false;
        if (client) {
          piece = co_await asio::co_spawn(stream_.get_executor(), res.stream->next(),
                                          asio::bind_cancellation_slot(client->on_leave.slot(), asio::use_awaitable));
        } else {
          piece = co_await res.stream->next();
        }
      } catch (const std::exception& e) {
        spdlog::debug("Local server stream ended early: {}", e.what());
        co_return false;
      }
      if (!piece) break;
      if (piece->empty()) continue;  // an empty chunk would be the last one
      sent += piece->size();
      if (length && sent > *length) co_return false;  // more than announced: the framing is lost
      bool written = false;
      if (length || until_close) {
        written = co_await write_all(asio::buffer(*piece));
      } else {
        const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
        const std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line, static_cast<std::size_t>(n)),
                                                      asio::buffer(*piece), asio::buffer("\r\n", 2)};
        written = co_await write_all(chunk);
      }
      if (!written) co_return false;
    }
    if (length) co_return keep_alive && sent == *length;
    if (until_close) co_return false;
    if (!co_await write_all(asio::buffer("0\r\n\r\n", 5))) co_return false;
    co_return keep_alive;
  }

  beast::tcp_stream stream_;
  asio::steady_timer watchdog_;
  asio::steady_timer turn_wait_;
  bool turn_given_ = false;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  bool stopping_ = false;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  Runtime* runtime_;
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<Turns> turns_;
  std::optional<ConnectionTable::Slot> slot_;  // guarded by the table's mutex
  Phase phase_ = Phase::First;
  bool page_ = false;  // a request on it showed the run's token
  // Requests in a row that were already waiting when the one before was answered.
  int pipelined_ = 0;
  bool overrun_ = false;  // more of them than a client may queue
  bool chunks_readable_ = true;  // the request being answered is HTTP/1.1 or later
  bool counted_ = true;   // the socket is still open and counted
  std::uint64_t served_ = 0;
  bool evicted_ = false;
  bool watching_ = false;
  std::uint64_t watch_gen_ = 0;
};

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, Runtime* runtime,
                            std::shared_ptr<ConnectionTable> table, std::shared_ptr<Turns> turns) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(router), runtime, std::move(table),
                                        std::move(turns));
  co_await c->run();
}

// A quarter of the descriptors the process may open (at least 32, at most 1,024) may be connections.
std::size_t connection_cap() {
  rlimit lim{};
  std::size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) soft = lim.rlim_cur;
  return std::clamp<std::size_t>(soft / 4, 32, 1024);
}

// Accepts until the listener is closed. A failed accept (for example too many open files) never ends
// serving: it waits a little, longer each time up to one second, and tries again.
Task<void> run_local_server(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                            Runtime* runtime, std::string page_token) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  auto delay = std::chrono::milliseconds(10);
  auto table = std::make_shared<ConnectionTable>(connection_cap(), std::move(page_token));
  auto turns = std::make_shared<Turns>(kPipelineTurns);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(runtime->io()), tuple_awaitable);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      backoff.expires_after(delay);
      co_await backoff.async_wait(tuple_awaitable);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(10);
    auto start = [&](tcp::socket s) {
      error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      auto sock_ex = s.get_executor();
      asio::co_spawn(sock_ex, serve_connection(std::move(s), router, runtime, table, turns), asio::detached);
    };
    start(std::move(socket));
    // Then whatever else is already waiting, without a trip through the run queue for each: behind a
    // crowd of clients that keep connecting, a page's connection must not wait for them one by one.
    for (int i = 0; i < kAcceptBatch && table->sockets() < table->cap(); ++i) {
      tcp::socket more(asio::make_strand(runtime->io()));
      error_code aec;
      acceptor->accept(more, aec);
      if (aec) break;
      start(std::move(more));
    }
  }
}

Task<std::uint16_t> bind_and_spawn(Runtime* runtime, std::shared_ptr<const Router> router, std::string page_token) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve("127.0.0.1", "0", tuple_awaitable);
  if (rec) throw boost::system::system_error(rec);
  std::optional<error_code> last;
  for (const auto& entry : results) {
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    error_code ec;
    acceptor->open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(entry.endpoint(), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) {
      last = ec;
      continue;
    }
    const std::uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(ex, run_local_server(acceptor, router, runtime, page_token), asio::detached);
    co_return port;
  }
  if (last) throw boost::system::system_error(*last);
  throw Error("could not resolve to any address");
}

}  // namespace

std::uint16_t serve_router(Runtime& runtime, std::shared_ptr<const Router> router, std::string page_token) {
  try {
    return block_on<std::uint16_t>(runtime.executor(),
                                   bind_and_spawn(&runtime, std::move(router), std::move(page_token)));
  } catch (const boost::system::system_error& e) {
    // The system's own message, without the library's decoration.
    throw Error(e.code().message());
  }
}

}  // namespace tovren::ui
