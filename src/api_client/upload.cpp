/*
 * Sends a meeting recording to the cloud and reads back its transcript record. The file is
 * measured first, and its size picks the path: a small one travels inside a single multipart
 * request, a larger one goes up in numbered chunks, and the resulting upload id then stands for
 * the audio in a JSON request. Both paths end in the same reply reader. File work runs on the
 * blocking pool when the options carry one, else inline. Only chunk sends are repeated by the code
 * here; the other requests are marked to go once.
 */
#include "api_client/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/text.h"

namespace tovren::api_client {

namespace {

// Owns one read-only descriptor for as long as an upload needs it. Copying is ruled out because
// two owners would close the same descriptor twice. Each read names its own offset, so a retry
// needs no seek.
class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Thrown at once, while errno still holds the reason from open. The object was never built, so
    // the destructor does not run.
    if (fd_ < 0) throw_errno();
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Exactly `len` bytes at `offset`; a file that ends early is an error.
  std::string read_at(std::uint64_t offset, std::size_t len) {
    std::string out(len, '\0');
    const ssize_t got = pread_full(fd_, out.data(), len, offset);
    if (got < 0) throw_errno();
    // `out` starts as zero bytes, so without this check a file that shrank after it was measured
    // would be sent with a tail of zeros.
    if (static_cast<std::size_t>(got) < len) throw Error("failed to fill whole buffer");
    return out;
  }

 private:
  int fd_;
};

// A timer error is thrown from here and ends the upload; it does not just shorten the wait.
boost::asio::awaitable<void> default_wait(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<std::string> read_at(const UploadOptions& o, std::shared_ptr<FileReader> file,
                                            std::uint64_t offset, std::size_t len) {
  // Jobs are named locals: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
  if (o.blocking_pool) {
    // The job holds its own reference to the reader, so the descriptor stays open until the read
    // is over.
    auto job = [file, offset, len] { return file->read_at(offset, len); };
    std::string bytes = co_await run_blocking(*o.blocking_pool, std::move(job));
    co_return bytes;
  }
  co_return file->read_at(offset, len);
}

boost::asio::awaitable<std::shared_ptr<FileReader>> open_file(const UploadOptions& o, std::filesystem::path path) {
  if (o.blocking_pool) {
    auto job = [path] { return std::make_shared<FileReader>(path); };
    std::shared_ptr<FileReader> file = co_await run_blocking(*o.blocking_pool, std::move(job));
    co_return file;
  }
  co_return std::make_shared<FileReader>(path);
}

// This number fixes the path taken and the count of bytes sent: what is appended to the file later
// is not uploaded, and a file that has become shorter fails in FileReader::read_at.
std::uint64_t recording_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

// For error texts only, where a body that did not arrive must not hide the status that did.
std::string reply_body_or_empty(const HttpReply& r) { return r.body_error ? std::string() : reply_text(r); }

// A caller may leave the progress callback unset.
void report(const UploadProgress& p, std::uint64_t done, std::uint64_t total) {
  if (p) p(done, total);
}

}  // namespace

// The type follows the extension in any letter case, while the name keeps its own: "Talk.MP3"
// stays so and gives audio/mpeg. No extension or an unknown one gives audio/wav. A name that is
// not UTF-8 could not go into the JSON body, so it is replaced as a whole and sent as wav,
// whatever its ending was.
std::pair<std::string, std::string> upload_name_and_mime(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::string ext = "wav";
  if (!name.empty() && text::is_valid_utf8(name)) {
    auto dot = name.rfind('.');
    ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  } else {
    name = "desktop_meeting.wav";
  }
  ext = text::ascii_lower(ext);
  std::string mime = "audio/wav";
  if (ext == "mp3") mime = "audio/mpeg";
  else if (ext == "m4a") mime = "audio/mp4";
  else if (ext == "mp4") mime = "video/mp4";
  else if (ext == "ogg" || ext == "opus") mime = "audio/ogg";
  else if (ext == "webm") mime = "audio/webm";
  else if (ext == "flac") mime = "audio/flac";
  return {name, mime};
}

// The result must be above zero, or upload_file_chunked would never move its offset. A reply of 0
// passes the type check and is raised to kMinChunkBytes by the clamp; only a missing, negative,
// fractional or non-numeric value gives the default.
std::uint64_t chunk_size_from_reply(const Json& reply) {
  if (!reply.is_object()) return kDefaultChunkBytes;
  auto it = reply.find("chunkBytes");
  // The sign is tested before the value is read as unsigned, where a negative number would wrap to
  // a huge one and be clamped to the maximum.
  if (it == reply.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
    return kDefaultChunkBytes;
  std::uint64_t v = it->get<std::uint64_t>();
  return std::clamp(v, kMinChunkBytes, kMaxChunkBytes);
}

// Runs in three steps: init yields the upload id and chunk size, the chunks go up one after
// another numbered from 0, and complete closes the upload. A failure in any step throws and the
// later ones do not run. With a chunk size of 8 and a total of 20, chunks 0, 1 and 2 carry 8, 8
// and 4 bytes, and progress reports 8, 16 and 20.
boost::asio::awaitable<std::string> upload_file_chunked(HttpClients client, app_core::DesktopConfig config,
                                                        std::filesystem::path path, std::string file_name,
                                                        std::string mime, std::uint64_t total_size,
                                                        UploadProgress progress, UploadOptions options) {
  Json init_body = Json::object();
  init_body["filename"] = file_name;
  init_body["size"] = total_size;
  init_body["mimeType"] = mime;
  CloudRequest init = json_request("POST", cloud_url(config, endpoints::kUploadsInit), init_body);
  init.timeout = options.init_timeout;
  init.send_once = true;
  Json init_reply = co_await cloud_json_call(client, config, std::move(init), "Failed initializing chunked upload");

  const Json* id_member = init_reply.is_object() && init_reply.contains("uploadId") ? &init_reply["uploadId"] : nullptr;
  if (!id_member || !id_member->is_string()) throw Error("Server did not return an uploadId");
  const std::string upload_id = id_member->get<std::string>();
  const std::uint64_t chunk_size = chunk_size_from_reply(init_reply);

  // One descriptor serves all chunks, so a file renamed over this path midway does not mix two
  // recordings.
  std::shared_ptr<FileReader> file = co_await open_file(options, path);
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
  while (offset < total_size) {
    // offset is below total_size here, so the subtraction cannot wrap; the last chunk is whatever
    // is left.
    const std::size_t len = static_cast<std::size_t>(std::min(chunk_size, total_size - offset));
    std::string last_error;
    bool done = false;
    // The first attempt goes without a wait, the second after first_retry_wait, any later one
    // after second_retry_wait. Network errors and failure statuses, client errors included, are
    // both retried. Sending again is possible because the address names the upload and the index,
    // so the same bytes go to the same place.
    for (int attempt = 0; attempt < kChunkAttempts && !done; ++attempt) {
      if (attempt > 0) {
        auto d = attempt == 1 ? options.first_retry_wait : options.second_retry_wait;
        if (options.wait) {
          co_await options.wait(d);
        } else {
          co_await default_wait(d);
        }
      }
      // The chunk's bytes go into the request as they were read, never copied; a failed attempt took them
      // along, so only a retry reads the chunk from the file again.
      std::string bytes = co_await read_at(options, file, offset, len);
      // Built anew for each attempt, since send() takes the request and its body away.
      CloudRequest put;
      put.method = "PUT";
      put.url = cloud_url(config, endpoints::upload_chunk(upload_id, index));
      put.timeout = options.chunk_timeout;
      put.set_header("Content-Type", "application/octet-stream");
      put.body = std::move(bytes);
      authorize_request(put, config);
      // Stays empty only after a TransportError, which costs one attempt; any other exception
      // leaves the function at once.
      std::optional<HttpReply> reply;
      try {
        reply = co_await client.send(std::move(put));
      } catch (const TransportError& e) {
        last_error = fmt::format("Upload chunk {} network error: {}", index, e.what());
      }
      if (!reply) continue;
      if (reply->success()) {
        done = true;
      } else {
        last_error = fmt::format("Upload chunk {} failed: {}", index,
                                 cloud_error_text(reply->status, reply_body_or_empty(*reply)));
      }
    }
    // Carries the failure of the last attempt; those before it were overwritten.
    if (!done) throw Error(last_error);
    // len is never more than what is left, so offset lands exactly on total_size and ends the
    // loop, as in 16 + 4 = 20.
    offset = (total_size - offset < len) ? total_size : offset + len;
    ++index;
    report(progress, offset, total_size);
  }

  CloudRequest complete = json_request("POST", cloud_url(config, endpoints::upload_complete(upload_id)), Json::object());
  complete.timeout = options.complete_timeout;
  complete.send_once = true;
  // cloud_json_call was handed the configuration at init, but send_in_context gets none, so the
  // credentials have to be put on the request here.
  authorize_request(complete, config);
  HttpReply reply = co_await send_in_context(client, std::move(complete), "Failed completing chunked upload");
  // Keeps the status for the caller, unlike a chunk that ran out of attempts, which gives a plain
  // Error with text.
  if (!reply.success()) throw CloudError(cloud_error_text(reply.status, reply_body_or_empty(reply)), reply.status);
  co_return upload_id;
}

namespace {

// A blank platform or an unchosen language is left out, not sent empty. Both request forms take
// these members from here, so they agree on the rule.
void add_optional_members(Json& body, const app_core::DesktopConfig& config, std::string_view source_platform) {
  auto sp = text::trim(source_platform);
  if (!sp.empty()) body["sourcePlatform"] = std::string(sp);
  if (auto language = app_core::chosen_language(config.dictation_language)) body["language"] = std::move(*language);
}

}  // namespace

// The arguments are taken by value because the coroutine reads them after its waits, `title` even
// after the last one. Progress starts at 0 of the size and reaches the full size on either path.
boost::asio::awaitable<TranscriptRecord> upload_meeting_recording(HttpClients client, app_core::DesktopConfig config,
                                                                  std::filesystem::path path, std::string title,
                                                                  std::string source_platform,
                                                                  UploadProgress progress, UploadOptions options) {
  std::uint64_t size = 0;
  std::exception_ptr failure;
  try {
    if (options.blocking_pool) {
      auto job = [path] { return recording_size(path); };
      size = co_await run_blocking(*options.blocking_pool, std::move(job));
    } else {
      size = recording_size(path);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) rethrow_with_context(failure, fmt::format("Failed inspecting recording {}", path.string()));
  // Turned away before any progress is reported or request sent.
  if (size == 0) throw Error("Recording file is empty");
  auto [file_name, mime] = upload_name_and_mime(path);
  report(progress, 0, size);
  const std::string mode(app_core::config_meeting_mode(config));

  // A file of exactly the limit still goes in one request. That path holds the whole recording in
  // memory, this one a single chunk at a time.
  if (size > kSingleRequestLimit) {
    std::string upload_id =
        co_await upload_file_chunked(client, config, path, file_name, mime, size, progress, options);
    // Progress already stands at the full size here; the wait for the transcription follows it
    // unreported.
    Json body = Json::object();
    body["uploadId"] = upload_id;
    body["mode"] = mode;
    body["title"] = title;
    body["sourceType"] = "desktop_meeting";
    body["stream"] = false;
    add_optional_members(body, config, source_platform);
    CloudRequest req = json_request("POST", cloud_url(config, endpoints::kTranscribe), body);
    req.send_once = true;
    authorize_request(req, config);
    HttpReply reply = co_await send_in_context(client, std::move(req), "Meeting transcription failed");
    co_return read_transcript_reply(reply, title);
  }

  std::string bytes;
  failure = nullptr;
  try {
    auto file = co_await open_file(options, path);
    bytes = co_await read_at(options, file, 0, static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) rethrow_with_context(failure, fmt::format("Failed reading meeting file {}", path.string()));
  CloudRequest req;
  req.method = "POST";
  req.url = cloud_url(config, endpoints::kTranscribe);
  req.send_once = true;
  // Only the audio part has a file name and a type; the plain fields after it leave both unset.
  req.multipart.push_back({"audio", std::move(bytes), file_name, mime});
  req.multipart.push_back({"mode", mode, std::nullopt, std::nullopt});
  req.multipart.push_back({"title", title, std::nullopt, std::nullopt});
  req.multipart.push_back({"sourceType", "desktop_meeting", std::nullopt, std::nullopt});
  // Never sent itself: its members are copied into form fields below.
  Json extra = Json::object();
  add_optional_members(extra, config, source_platform);
  if (extra.contains("sourcePlatform"))
    req.multipart.push_back({"sourcePlatform", extra["sourcePlatform"].get<std::string>(), std::nullopt, std::nullopt});
  if (extra.contains("language"))
    req.multipart.push_back({"language", extra["language"].get<std::string>(), std::nullopt, std::nullopt});
  authorize_request(req, config);
  // An estimate, since nothing is reported while the single request is under way: a file of 10
  // bytes shows 5 until the reply comes.
  report(progress, size / 2, size);
  HttpReply reply = co_await send_in_context(client, std::move(req), "Meeting upload failed");
  report(progress, size, size);
  co_return read_transcript_reply(reply, title);
}

// Understands two shapes: one JSON document, or one JSON object per line, of which the "done" line
// holds the transcript. The lines are tried only when the body does not parse as a whole.
TranscriptRecord read_transcript_reply(const HttpReply& reply, std::string_view title_sent) {
  // Comes before the status check, so a body that broke off is a transport failure whatever the
  // status says.
  if (reply.body_error) throw TransportError(*reply.body_error);
  const std::string body = reply_text(reply);
  if (!reply.success()) throw CloudError(cloud_error_text(reply.status, body), reply.status);

  std::optional<Json> record;
  if (std::optional<Json> whole = parse_json_reply(body)) {
    record = transcript_member_or_whole(std::move(*whole));
  } else {
    std::size_t start = 0;
    // After a final newline, start equals the body's size; that round sees an empty line, finds no
    // further newline and stops.
    while (start <= body.size()) {
      std::size_t lf = body.find('\n', start);
      std::string_view line(body.data() + start, (lf == std::string::npos ? body.size() : lf) - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::optional<Json> v = parse_json_reply(line);
      if (v && v->is_object()) {
        auto type = v->find("type");
        if (type != v->end() && type->is_string() && *type == "done") {
          auto t = v->find("transcript");
          if (t != v->end()) record = std::move(*t);
          // The first "done" line ends the search even when it has no transcript, which then fails
          // below as a missing record.
          break;
        }
      }
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  if (!record) throw Error("Missing transcript record in server response");
  if (!record->is_object() || !record->contains("id") || !(*record)["id"].is_string())
    throw Error("Missing transcript ID");
  TranscriptRecord out;
  out.transcript_id = (*record)["id"].get<std::string>();
  auto t = record->find("title");
  out.title = (t != record->end() && t->is_string()) ? t->get<std::string>() : std::string(title_sent);
  auto x = record->find("text");
  if (x != record->end() && x->is_string()) out.preview = std::string(text::cut_chars(x->get_ref<const std::string&>(), 140));
  // Moved last, because `t` and `x` point into the record and the preview is copied out of it.
  out.record = std::move(*record);
  return out;
}

}  // namespace tovren::api_client
