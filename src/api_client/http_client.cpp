#include "api_client/http_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/text.h"

namespace tovren::api_client {

namespace asio = boost::asio;

namespace {

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f || c == ':' ) return false;
  }
  return true;
}

// Field values may hold any visible byte, blanks and tabs; a control character (a line break above all)
// would let a value smuggle a header of its own, so such a request is never sent.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::once_flag g_curl_init;

// The awaiting coroutine's handler, type-erased; `Reply` is what the transfer hands it (the whole reply, or
// the head of a streamed one).
template <class Reply>
struct CompletionFor {
  virtual ~CompletionFor() = default;
  virtual void call(std::exception_ptr e, Reply reply) = 0;
};

template <class Reply, class H>
struct CompletionOf final : CompletionFor<Reply> {
  explicit CompletionOf(H h) : handler(std::move(h)) {}
  void call(std::exception_ptr e, Reply reply) override { std::move(handler)(e, std::move(reply)); }
  H handler;
};
using WorkExecutor = asio::any_io_executor;

// A streamed body waits here between the transfer thread and its reader.
constexpr std::size_t kStreamHighWater = 1024 * 1024;

using PieceDelivery = std::function<void(std::exception_ptr, std::optional<std::string>)>;

struct StreamShared {
  std::mutex mutex;
  std::string waiting;           // bytes taken from the transfer, not yet by the reader
  bool paused = false;           // the transfer is paused until the reader takes `waiting`
  bool ended = false;            // no more bytes will come
  std::optional<std::string> error;  // why the body ended early
  PieceDelivery reader;          // a reader waiting for the next piece
  std::function<void()> resume;  // asks the transfer thread to resume a paused transfer
  std::function<void()> abandon; // asks the transfer thread to drop the transfer
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{text::ascii_lower(scheme), text::ascii_lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

AuthError::AuthError() : Error(std::string(kSignInFirst)) {}

void CloudRequest::set_header(std::string name, std::string value) {
  remove_header(name);
  headers.push_back({std::move(name), std::move(value)});
}

void CloudRequest::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return iequals(h.name, name); });
}

std::optional<std::string> CloudRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> StreamedReply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string user_agent_text() { return "TovrenDesktop/" TOVREN_VERSION " (linux)"; }

HttpClientSettings default_http_settings() {
  HttpClientSettings s;
  s.default_headers.push_back({"X-Tovren-Client", "desktop"});
  s.user_agent = user_agent_text();
  s.connect_timeout = std::chrono::seconds(10);
  s.total_timeout = std::chrono::seconds(240);
  s.stream_idle_timeout = std::chrono::seconds(30);
  // Far below any network that can carry a meeting's audio, far above a cloud that only keeps its
  // connection alive.
  s.stream_floor = HttpClientSettings::StreamFloor{1024, std::chrono::seconds(30)};
  s.tcp_keepalive = std::chrono::seconds(30);
  s.pool_idle = std::chrono::seconds(90);
  return s;
}

// One request from submission to completion, possibly over several redirect hops.
struct Transfer {
  std::uint64_t id = 0;
  CloudRequest request;
  std::unique_ptr<CompletionFor<HttpReply>> handler;
  WorkExecutor executor;
  asio::cancellation_slot slot;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  std::vector<HttpHeader> reply_headers;
  unsigned redirects = 0;
  // Streamed transfers: the head goes to `head_handler` once, then the body through `stream`.
  std::unique_ptr<CompletionFor<StreamedReply>> head_handler;
  std::shared_ptr<StreamShared> stream;
  bool head_sent = false;
  // Streamed transfers keep their own time (transfer thread only): the request's time limit runs until the
  // head is in; after it only the idle limit, which stops while the transfer waits for its reader.
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  std::chrono::milliseconds head_limit{0};
  std::chrono::steady_clock::time_point last_progress{};
  bool held_for_reader = false;
  // The floor on progress: the bytes and the running time (not held for the reader) of the window under
  // way, and when the transfer last started running.
  std::size_t window_bytes = 0;
  std::chrono::steady_clock::duration window_run{};
  std::chrono::steady_clock::time_point running_since{};

  void hold_for_reader(std::chrono::steady_clock::time_point now) {
    if (held_for_reader) return;
    held_for_reader = true;
    window_run += now - running_since;
  }
  void run_again(std::chrono::steady_clock::time_point now) {
    if (held_for_reader) running_since = now;
    held_for_reader = false;
    last_progress = now;
  }
  std::chrono::steady_clock::duration window_running(std::chrono::steady_clock::time_point now) const {
    return window_run + (held_for_reader ? std::chrono::steady_clock::duration::zero() : now - running_since);
  }

  void release_easy() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
  }
  ~Transfer() { release_easy(); }
};

class HttpClients::Impl : public std::enable_shared_from_this<HttpClients::Impl> {
 public:
  explicit Impl(HttpClientSettings settings) : settings_(std::move(settings)) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (!multi_) throw Error("Failed creating the HTTP client");
    // One connection cache for every request; the pool keeps a few idle connections per host.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    thread_ = std::jthread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [id, t] : active_) {
      if (t->easy) curl_multi_remove_handle(multi_, t->easy);
    }
    active_.clear();
    incoming_.clear();
    curl_multi_cleanup(multi_);
  }

  const HttpClientSettings& settings() const { return settings_; }

  void wake() { curl_multi_wakeup(multi_); }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard g(mutex_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard g(mutex_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  // A transfer of `request` that completes on the handler's executor (kept busy until then) and that the
  // handler's cancellation slot removes from the transfers.
  template <class Handler>
  std::unique_ptr<Transfer> new_transfer(CloudRequest request, Handler& handler) {
    auto t = std::make_unique<Transfer>();
    t->id = ++ids_;
    t->request = std::move(request);
    t->executor = asio::prefer(WorkExecutor(asio::get_associated_executor(handler)),
                               asio::execution::outstanding_work.tracked);
    t->slot = asio::get_associated_cancellation_slot(handler);
    if (t->slot.is_connected()) {
      std::weak_ptr<Impl> weak = weak_from_this();
      const std::uint64_t id = t->id;
      t->slot.assign([weak, id](asio::cancellation_type) {
        if (auto p = weak.lock()) p->cancel(id);
      });
    }
    return t;
  }

  static void complete(std::unique_ptr<Transfer> t, std::exception_ptr e, HttpReply reply) {
    if (t->stream) {
      complete_streamed(std::move(t), e, std::move(reply));
      return;
    }
    t->release_easy();
    auto executor = t->executor;
    asio::post(executor, [t = std::move(t), e, reply = std::move(reply)]() mutable {
      if (t->slot.is_connected()) t->slot.clear();
      auto h = std::move(t->handler);
      auto keep = std::move(t);  // the work guard lives until the handler has run
      if (h) h->call(e, std::move(reply));
    });
  }

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->stream) {
      t->body.append(data, size * n);
      return size * n;
    }
    if (!t->head_sent) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      char* location = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
      // The body of a hop that is followed is nobody's.
      if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location && *location)
        return size * n;
      send_head(*t, status);
    }
    const auto now = std::chrono::steady_clock::now();
    t->last_progress = now;
    const std::size_t taken = stream_piece(*t->stream, data, size * n);
    if (taken == CURL_WRITEFUNC_PAUSE) {
      t->hold_for_reader(now);
    } else {
      t->window_bytes += taken;
    }
    return taken;
  }

  // Hands bytes to a waiting reader, or keeps them; pauses the transfer (without taking these bytes, which
  // libcurl then offers again on resume) while enough is already waiting.
  static std::size_t stream_piece(StreamShared& s, const char* data, std::size_t n) {
    PieceDelivery reader;
    std::string piece;
    {
      std::lock_guard g(s.mutex);
      if (s.waiting.size() >= kStreamHighWater) {
        s.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      s.waiting.append(data, n);
      if (!s.reader) return n;
      reader = std::exchange(s.reader, nullptr);
      piece = std::exchange(s.waiting, std::string());
    }
    reader(nullptr, std::move(piece));
    return n;
  }

  // The final reply's head, to the awaiting sender; the transfer goes on for the body.
  static void send_head(Transfer& t, long status) {
    t.head_sent = true;
    // The body's time starts here: the floor's first window with it.
    t.running_since = std::chrono::steady_clock::now();
    t.window_run = {};
    t.window_bytes = 0;
    StreamedReply reply;
    reply.status = static_cast<std::uint16_t>(status);
    reply.headers = t.reply_headers;
    reply.url = t.request.url;
    reply.body = make_reply_body(t.stream);
    auto h = std::move(t.head_handler);
    auto executor = std::exchange(t.executor, WorkExecutor());
    auto slot = t.slot;
    t.slot = asio::cancellation_slot();
    asio::post(executor, [h = std::move(h), reply = std::move(reply), slot, executor]() mutable {
      auto s = slot;
      if (s.is_connected()) s.clear();
      if (h) h->call(nullptr, std::move(reply));
    });
  }

  static std::shared_ptr<ReplyBody> make_reply_body(std::shared_ptr<StreamShared> s);

  static void complete_streamed(std::unique_ptr<Transfer> t, std::exception_ptr e, HttpReply reply) {
    if (!t->head_sent && !e) {
      // A reply without body bytes (HEAD, an empty body): its head goes out now.
      t->reply_headers = reply.headers;
      send_head(*t, reply.status);
    }
    if (!t->head_sent) {
      // No head arrived: the sender gets the failure.
      t->head_sent = true;
      auto h = std::move(t->head_handler);
      auto executor = std::exchange(t->executor, WorkExecutor());
      auto slot = t->slot;
      asio::post(executor, [h = std::move(h), e, slot, executor]() mutable {
        auto s = slot;
        if (s.is_connected()) s.clear();
        if (h) h->call(e, {});
      });
    }
    PieceDelivery reader;
    std::string piece;
    std::optional<std::string> error = reply.body_error;
    if (e && !error) error = "The transfer was abandoned";
    {
      std::lock_guard g(t->stream->mutex);
      t->stream->ended = true;
      t->stream->error = error;
      t->stream->resume = nullptr;
      t->stream->abandon = nullptr;
      if (t->stream->reader) {
        reader = std::exchange(t->stream->reader, nullptr);
        piece = std::exchange(t->stream->waiting, std::string());
      }
    }
    t->release_easy();
    if (reader) deliver_end_or_piece(reader, std::move(piece), error);
  }

 public:
  static void deliver_end_or_piece(const PieceDelivery& reader, std::string piece, const std::optional<std::string>& error) {
    if (!piece.empty()) {
      reader(nullptr, std::move(piece));
    } else if (error) {
      reader(std::make_exception_ptr(TransportError(*error)), std::nullopt);
    } else {
      reader(nullptr, std::nullopt);
    }
  }

  void resume(std::uint64_t id) {
    {
      std::lock_guard g(mutex_);
      resumes_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (text::starts_with(line, "HTTP/")) {
      t->reply_headers.clear();  // a new response (after an interim one) starts its own header set
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = text::trim(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->reply_headers.push_back({std::string(name), std::string(value)});
    }
    return size * n;
  }

  // Builds the easy handle for the transfer's current hop. Returns an error text when it cannot.
  std::optional<std::string> setup(Transfer& t) {
    t.release_easy();
    t.body.clear();
    t.reply_headers.clear();
    t.errbuf[0] = 0;
    CURL* e = curl_easy_init();
    if (!e) return "Failed creating an HTTP transfer";
    t.easy = e;
    const auto& req = t.request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Redirects are followed here, hop by hop, so that the credential rules can be applied to each.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    if (settings_.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
    std::optional<std::chrono::milliseconds> total = req.timeout ? req.timeout : settings_.total_timeout;
    if (t.stream) {
      // The library counts time spent paused for the reader against its own time limit, so a reply read
      // at a player's pace would be cut for no fault of the network. The transfer thread keeps the time of
      // a streamed transfer instead (expire_streams).
      const auto now = std::chrono::steady_clock::now();
      t.head_deadline.reset();
      if (total) {
        t.head_deadline = now + *total;
        t.head_limit = *total;
      }
      t.last_progress = now;
      t.held_for_reader = false;
    } else if (total) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total->count())));
    }
    if (settings_.tcp_keepalive) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive->count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive->count()));
    }
    if (settings_.pool_idle) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.pool_idle->count()));
    if (settings_.trusted_roots_pem) {
      curl_blob roots{const_cast<char*>(settings_.trusted_roots_pem->data()), settings_.trusted_roots_pem->size(),
                      CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
      curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // The library resends only on a reused connection; a new one makes each attempt reach the server at
    // most once. It is closed afterwards, so these calls do not pile up idle connections in the pool.
    if (req.send_once) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }

    // Headers: the defaults, each replaced by a request header of the same name.
    std::vector<HttpHeader> all;
    for (const auto& d : settings_.default_headers)
      if (!req.header(d.name)) all.push_back(d);
    for (const auto& h : req.headers) all.push_back(h);
    bool has_agent = false;
    for (const auto& h : all) {
      if (!valid_header_name(h.name)) return "Invalid HTTP header name";
      if (!valid_header_value(h.value)) return "Invalid HTTP header value for " + h.name;
      if (iequals(h.name, "User-Agent")) has_agent = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // Never wait for "100 Continue" before a body.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    if (settings_.user_agent && !has_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent->c_str());

    const std::string method = req.method;
    if (!req.multipart.empty()) {
      t.mime = curl_mime_init(e);
      for (const auto& p : req.multipart) {
        curl_mimepart* part = curl_mime_addpart(t.mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (p.content_type) curl_mime_type(part, p.content_type->c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "DELETE" && req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return std::nullopt;
  }

  // The request belongs to work of an account that has signed out (or a server given up) since it started.
  bool stale(const Transfer& t) const {
    return settings_.account_generation && t.request.account_generation &&
           *t.request.account_generation != settings_.account_generation->load();
  }

  // Every hop goes out here: a stale request never reaches the network, not even after a redirect.
  void start(std::unique_ptr<Transfer> t) {
    if (stale(*t)) {
      complete(std::move(t), std::make_exception_ptr(AuthError()), {});
      return;
    }
    if (auto err = setup(*t)) {
      complete(std::move(t), std::make_exception_ptr(TransportError(*err)), {});
      return;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      complete(std::move(t), std::make_exception_ptr(TransportError("Failed starting an HTTP transfer")), {});
      return;
    }
    active_[t->id] = std::move(t);
  }

  static std::string failure_text(const Transfer& t, CURLcode code) {
    if (t.errbuf[0]) return t.errbuf;
    return curl_easy_strerror(code);
  }

  // The library's own text ("SSL certificate problem: ...") is not for the user; a refused certificate is
  // named in plain words, because the user (or whoever runs the network) can do something about it.
  static std::string certificate_cause(CURL* easy, CURLcode code) {
    if (code != CURLE_PEER_FAILED_VERIFICATION) return {};
    long verify = X509_V_OK;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    switch (verify) {
      // The chain was accepted and the library's own comparison of the name failed: it then records no
      // result or the unspecified one.
      case X509_V_OK:
      case X509_V_ERR_UNSPECIFIED:
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the server's certificate does not match its name";
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the server's certificate has expired";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the server's certificate is not valid yet";
      default:
        return "the server's certificate is not trusted";
    }
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    curl_multi_remove_handle(multi_, easy);
    auto it = raw ? active_.find(raw->id) : active_.end();
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && status == 0) {
      complete(std::move(t),
               std::make_exception_ptr(TransportError(failure_text(*t, code), certificate_cause(easy, code))), {});
      return;
    }
    if (code == CURLE_OK && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
      char* location = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      if (location && *location) {
        redirect(std::move(t), status, location);
        return;
      }
    }
    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(status);
    reply.headers = std::move(t->reply_headers);
    reply.body = std::move(t->body);
    reply.url = t->request.url;
    if (code != CURLE_OK) reply.body_error = failure_text(*t, code);
    complete(std::move(t), nullptr, std::move(reply));
  }

  void redirect(std::unique_ptr<Transfer> t, long status, std::string location) {
    if (++t->redirects > settings_.max_redirects) {
      complete(std::move(t), std::make_exception_ptr(TransportError("Too many redirects")), {});
      return;
    }
    auto from = origin_of(t->request.url);
    auto to = origin_of(location);
    if (!from || !to || (to->scheme != "http" && to->scheme != "https")) {
      complete(std::move(t), std::make_exception_ptr(TransportError("Invalid redirect location")), {});
      return;
    }
    if (from->scheme == "https" && to->scheme == "http") {
      complete(std::move(t), std::make_exception_ptr(TransportError("Refused a redirect from https to http")), {});
      return;
    }
    auto& req = t->request;
    if (!(*from == *to)) {
      // The credential and the organisation belong to the origin they were meant for.
      req.remove_header("Authorization");
      req.remove_header("X-Tovren-Org-Id");
      req.remove_header("X-Tovren-Skip-Org");
      req.remove_header("Cookie");
    }
    if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.multipart.clear();
      req.remove_header("Content-Type");
      req.remove_header("Content-Length");
    }
    req.url = std::move(location);
    start(std::move(t));
  }

  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancels;
      std::vector<std::uint64_t> resumes;
      {
        std::lock_guard g(mutex_);
        if (stop_) return;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
      }
      for (auto id : resumes) {
        auto it = active_.find(id);
        if (it == active_.end() || !it->second->easy) continue;
        // The reader is asking again: the idle limit starts afresh from here, the floor's window goes on.
        it->second->run_again(std::chrono::steady_clock::now());
        curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
      }
      for (auto& t : incoming) start(std::move(t));
      for (auto id : cancels) {
        auto it = active_.find(id);
        if (it == active_.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        if (t->easy) curl_multi_remove_handle(multi_, t->easy);
        complete(std::move(t),
                 std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), {});
      }
      abandon_stale();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      expire_streams();
      if (!incoming_pending()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // After the account generation was raised, what is still in flight for an older one ends: its reply
  // belongs to nobody here.
  void abandon_stale() {
    if (!settings_.account_generation) return;
    const std::uint64_t now = settings_.account_generation->load();
    if (now == seen_generation_) return;
    seen_generation_ = now;
    for (auto it = active_.begin(); it != active_.end();) {
      if (!stale(*it->second)) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(it->second);
      it = active_.erase(it);
      if (t->easy) curl_multi_remove_handle(multi_, t->easy);
      complete(std::move(t), std::make_exception_ptr(AuthError()), {});
    }
  }

  // A streamed transfer whose head did not come within the request's time limit, or that got no byte for
  // the idle limit while its reader was asking for more, ends as the library's own time-outs would.
  void expire_streams() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer& t = *it->second;
      std::optional<std::string> why;
      if (t.stream && !t.head_sent && t.head_deadline && now >= *t.head_deadline) {
        why = "No reply from the server within " + seconds_text(t.head_limit);
      } else if (t.stream && t.head_sent && !t.held_for_reader && settings_.stream_idle_timeout &&
                 now - t.last_progress >= *settings_.stream_idle_timeout) {
        why = "The server sent nothing for " + seconds_text(*settings_.stream_idle_timeout);
      } else if (t.stream && t.head_sent && settings_.stream_floor && settings_.stream_floor->window.count() > 0 &&
                 t.window_running(now) >= settings_.stream_floor->window) {
        const auto& floor = *settings_.stream_floor;
        const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.window_running(now)).count();
        if (static_cast<double>(t.window_bytes) * 1000.0 < static_cast<double>(floor.bytes_per_second) * run_ms) {
          why = "The server sent less than " + std::to_string(floor.bytes_per_second) + " bytes a second for " +
                seconds_text(floor.window);
        } else {
          t.window_bytes = 0;
          t.window_run = {};
          t.running_since = now;
        }
      }
      if (!why) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> ended = std::move(it->second);
      it = active_.erase(it);
      long status = 0;
      if (ended->easy) {
        curl_easy_getinfo(ended->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi_, ended->easy);
      }
      if (!ended->head_sent) {
        complete(std::move(ended), std::make_exception_ptr(TransportError(*why)), {});
      } else {
        HttpReply reply;
        reply.status = static_cast<std::uint16_t>(status);
        reply.body_error = *why;
        complete(std::move(ended), nullptr, std::move(reply));
      }
    }
  }

  static std::string seconds_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " milliseconds";
  }

  bool incoming_pending() {
    std::lock_guard g(mutex_);
    return stop_ || !incoming_.empty() || !cancels_.empty() || !resumes_.empty();
  }

  HttpClientSettings settings_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stop_ = false;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::vector<std::uint64_t> resumes_;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::atomic<std::uint64_t> ids_{0};
  std::uint64_t seen_generation_ = 0;  // transfer thread only
  std::jthread thread_;
};

namespace {

class StreamedBody final : public ReplyBody {
 public:
  explicit StreamedBody(std::shared_ptr<StreamShared> s) : s_(std::move(s)) {}
  ~StreamedBody() override {
    std::function<void()> abandon;
    {
      std::lock_guard g(s_->mutex);
      abandon = std::exchange(s_->abandon, nullptr);
      s_->resume = nullptr;
    }
    if (abandon) abandon();
  }

  asio::awaitable<std::optional<std::string>> next() override {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<std::string>)>(
        [](auto handler, std::shared_ptr<StreamShared> s) {
          auto work = asio::prefer(WorkExecutor(asio::get_associated_executor(handler)),
                                   asio::execution::outstanding_work.tracked);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          // Delivered once: by the transfer, or by a cancellation that came first.
          auto delivered = std::make_shared<std::atomic<bool>>(false);
          PieceDelivery deliver = [h, work, slot, delivered](std::exception_ptr e, std::optional<std::string> piece) {
            if (delivered->exchange(true)) return;
            asio::post(work, [h, e, slot, piece = std::move(piece)]() mutable {
              auto own = slot;
              if (own.is_connected()) own.clear();
              std::move(*h)(e, std::move(piece));
            });
          };
          if (slot.is_connected()) {
            // The reader gave up waiting (its page went away): it is no longer the one the bytes go to.
            std::weak_ptr<StreamShared> weak = s;
            slot.assign([weak, h, work, delivered](asio::cancellation_type) {
              if (auto shared = weak.lock()) {
                std::lock_guard g(shared->mutex);
                shared->reader = nullptr;
              }
              if (delivered->exchange(true)) return;
              asio::post(work, [h] {
                std::move(*h)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                              std::nullopt);
              });
            });
          }
          std::string piece;
          std::optional<std::string> error;
          std::function<void()> resume;
          bool now = false;
          {
            std::lock_guard g(s->mutex);
            if (!s->waiting.empty() || s->ended) {
              now = true;
              piece = std::exchange(s->waiting, std::string());
              error = s->error;
              if (std::exchange(s->paused, false)) resume = s->resume;
            } else {
              s->reader = deliver;
            }
          }
          if (resume) resume();
          if (now) HttpClients::Impl::deliver_end_or_piece(deliver, std::move(piece), error);
        },
        asio::use_awaitable, s_);
  }

 private:
  std::shared_ptr<StreamShared> s_;
};

}  // namespace

std::shared_ptr<ReplyBody> HttpClients::Impl::make_reply_body(std::shared_ptr<StreamShared> s) {
  return std::make_shared<StreamedBody>(std::move(s));
}

HttpClients::HttpClients(HttpClientSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
HttpClients::~HttpClients() = default;

const HttpClientSettings& HttpClients::settings() const { return impl_->settings(); }

void HttpClients::abandon_stale_transfers() const { impl_->wake(); }

namespace {

// What a 401 tells the listener: only for a request that carried a bearer credential for an account.
struct SentCredential {
  std::uint64_t generation = 0;
  std::string credential;
};

std::optional<SentCredential> sent_credential(const CloudRequest& request) {
  if (!request.account_generation) return std::nullopt;
  const std::optional<std::string> auth = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth || auth->size() <= kBearer.size() || std::string_view(*auth).substr(0, kBearer.size()) != kBearer)
    return std::nullopt;
  return SentCredential{*request.account_generation, auth->substr(kBearer.size())};
}

void tell_refused(const HttpClientSettings& settings, const std::optional<SentCredential>& sent,
                  std::uint16_t status) {
  if (status != 401 || !sent || !settings.credential_refused) return;
  settings.credential_refused(sent->generation, sent->credential);
}

}  // namespace

asio::awaitable<HttpReply> HttpClients::send(CloudRequest request) const {
  std::shared_ptr<Impl> impl = impl_;
  const std::optional<SentCredential> sent = sent_credential(request);
  HttpReply reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HttpReply)>(
      [](auto handler, std::shared_ptr<Impl> impl, CloudRequest request) {
        std::unique_ptr<Transfer> t = impl->new_transfer(std::move(request), handler);
        t->handler = std::make_unique<CompletionOf<HttpReply, decltype(handler)>>(std::move(handler));
        impl->submit(std::move(t));
      },
      asio::use_awaitable, impl, std::move(request));
  tell_refused(impl->settings(), sent, reply.status);
  co_return reply;
}

asio::awaitable<StreamedReply> HttpClients::send_streamed(CloudRequest request) const {
  std::shared_ptr<Impl> impl = impl_;
  const std::optional<SentCredential> sent = sent_credential(request);
  StreamedReply reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, StreamedReply)>(
      [](auto handler, std::shared_ptr<Impl> impl, CloudRequest request) {
        std::unique_ptr<Transfer> t = impl->new_transfer(std::move(request), handler);
        t->stream = std::make_shared<StreamShared>();
        std::weak_ptr<Impl> weak = impl;
        const std::uint64_t id = t->id;
        t->stream->resume = [weak, id] {
          if (auto p = weak.lock()) p->resume(id);
        };
        t->stream->abandon = [weak, id] {
          if (auto p = weak.lock()) p->cancel(id);
        };
        t->head_handler = std::make_unique<CompletionOf<StreamedReply, decltype(handler)>>(std::move(handler));
        impl->submit(std::move(t));
      },
      asio::use_awaitable, impl, std::move(request));
  tell_refused(impl->settings(), sent, reply.status);
  co_return reply;
}

std::shared_ptr<HttpClients> build_http_clients(HttpClientSettings settings) {
  auto generation = settings.account_generation;
  auto refused = settings.credential_refused;
  try {
    return std::make_shared<HttpClients>(std::move(settings));
  } catch (const std::exception&) {
    HttpClientSettings bare;
    // The library's defaults, but still the account's rules: they are no settings of the connection.
    bare.account_generation = std::move(generation);
    bare.credential_refused = std::move(refused);
    return std::make_shared<HttpClients>(std::move(bare));
  }
}

std::shared_ptr<HttpClients> build_http_clients() { return build_http_clients(default_http_settings()); }

}  // namespace tovren::api_client
