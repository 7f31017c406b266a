/*
 * Runs one GET at a time on a reused libcurl easy handle and turns libcurl's callbacks into calls
 * on the receiver. create() sets the options that stay the same for the client's life; get() sets
 * the per-request ones and points the callbacks at a Transfer on its own stack. The callbacks can
 * tell libcurl no more than to stop, so they leave the reason in that Transfer, and get() reads it
 * after curl_easy_perform returns to pick the HttpEnd and the text.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace velquin::net {

namespace {

constexpr long kMaxRedirects = 10;

std::string curl_reason(CURLcode code, const char* detail) {
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request's state, seen by libcurl's callbacks.
struct Transfer {
  HttpReceiver& receiver;
  std::uint64_t max_body_bytes;
  std::optional<HttpDeadline> deadline;
  ResponseHead head;
  bool head_delivered = false;
  // stopped, over_cap, past_deadline and receiver_error record why a callback ended the transfer;
  // libcurl's own code would say just that a callback did.
  bool stopped = false;
  bool over_cap = false;
  bool past_deadline = false;
  std::uint64_t body_bytes = 0;
  std::optional<std::string> receiver_error;

  // False ends the transfer.
  bool deliver_head() {
    // Set before the call, so a receiver that declines or throws is not handed the head again.
    head_delivered = true;
    if (receiver.on_head(head)) return true;
    stopped = true;
    return false;
  }
};

// Exceptions stop at libcurl's C edge; the transfer ends with their text.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (transfer.head_delivered) return length;  // trailers of a chunked body
    if (!transfer.head.add_line(std::string_view(data, length))) return length;
    const int status = transfer.head.status();
    // An interim answer, or a redirect libcurl is about to follow: the head
    // that counts comes later.
    if (status < 200 || (is_followed_redirect(status) && transfer.head.field("Location"))) {
      return length;
    }
    // A return other than the length given makes libcurl end the transfer with an error.
    return transfer.deliver_head() ? length : 0;
  } catch (const std::exception& error) {
    transfer.receiver_error = error.what();
  } catch (...) {
    transfer.receiver_error = "falha desconhecida";
  }
  return 0;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    // The head goes out before the first piece even when the closing line did not deliver it.
    if (!transfer.head_delivered && !transfer.deliver_head()) return 0;
    transfer.body_bytes += length;
    // Counted before the hand-over, so the piece that crosses the cap is dropped whole: with a cap
    // of 10 and two pieces of 6, the receiver gets the first, and the second makes 12 and ends the
    // transfer.
    if (transfer.max_body_bytes > 0 && transfer.body_bytes > transfer.max_body_bytes) {
      transfer.over_cap = true;
      return 0;
    }
    auto taken = transfer.receiver.on_body(std::string_view(data, length));
    if (taken) return length;
    transfer.receiver_error = taken.error();
  } catch (const std::exception& error) {
    transfer.receiver_error = error.what();
  } catch (...) {
    transfer.receiver_error = "falha desconhecida";
  }
  return 0;
}

// libcurl calls it while it connects and transfers, and about once a second
// while it waits for the server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    // deadline is read without a check because get() leaves progress calls off when the request
    // has none.
    if (transfer.deadline->clock->now() < transfer.deadline->at) return 0;
    transfer.past_deadline = true;
  } catch (const std::exception& error) {
    transfer.receiver_error = error.what();
  } catch (...) {
    transfer.receiver_error = "falha desconhecida";
  }
  return 1;
}

// OpenSSL writes to a socket the server closed raise SIGPIPE, and libcurl
// leaves it alone (CURLOPT_NOSIGNAL: it must not change process-wide
// handlers from several threads). Held off on this thread for the transfer;
// one that arrived meanwhile is taken and dropped.
class SigpipeHeldOff {
 public:
  SigpipeHeldOff() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeldOff() {
    // The pending signal is taken while still blocked; restoring the mask first could deliver it,
    // and its default action ends the process. The zero wait makes this a poll that returns at
    // once when none is pending.
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeldOff(const SigpipeHeldOff&) = delete;
  SigpipeHeldOff& operator=(const SigpipeHeldOff&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

void global_init_once() {
  // Clients may be created on several threads, and libcurl's global set-up must come before their
  // first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// libcurl keeps pointers to error_detail and the header list, so both live on the heap beside the
// easy handle and keep their addresses when an HttpClient is moved.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::uint64_t max_body_bytes = 0;
  char error_detail[CURL_ERROR_SIZE] = {};

  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  global_init_once();
  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_init();
  if (!handle->easy) return make_error("curl_easy_init falhou");
  handle->headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (!handle->headers) return make_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  handle->max_body_bytes = options.max_body_bytes;

  CURL* easy = handle->easy;
  // libcurl takes this limit in whole seconds, and 0 would switch it off: 1500 ms becomes 1, and
  // 300 ms is raised from 0 to 1.
  const long read_timeout_s = std::max<long>(1, static_cast<long>(options.read_timeout.count() / 1000));
  CURLcode code = CURLE_OK;
  // After the first failure the remaining calls do nothing, so code keeps the error that create()
  // reports.
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, handle->error_detail);
  set(CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options.https_only ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, handle->headers);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Less than a byte a second for the whole read time-out ends the transfer.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, read_timeout_s);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_WRITEFUNCTION, &on_body_piece);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  if (code != CURLE_OK) return make_error(curl_reason(code, handle->error_detail));
  return HttpClient(std::move(handle));
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here because Handle is incomplete in the header, and unique_ptr needs its full type to
// delete it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::get(const HttpRequest& request, HttpReceiver& receiver,
                            std::optional<HttpDeadline> deadline) {
  Transfer transfer{receiver, handle_->max_body_bytes, deadline, {}, false, false, false,
                    false, 0, std::nullopt};
  CURL* easy = handle_->easy;
  // Text left by an earlier request on this handle must not be reported for this one.
  handle_->error_detail[0] = '\0';
  const std::string range = std::to_string(request.range_from) + "-";

  CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (code == CURLE_OK) {
    // The handle remembers options between requests, so a request from byte 0 clears the earlier
    // range with nullptr; one from 500 sets "500-".
    code = curl_easy_setopt(easy, CURLOPT_RANGE, request.range_from > 0 ? range.c_str() : nullptr);
  }
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (code == CURLE_OK) {
    code = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, deadline ? 0L : 1L);
  }
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  if (code == CURLE_OK) {
    const SigpipeHeldOff held_off;
    code = curl_easy_perform(easy);
  }

  if (code == CURLE_OK) {
    if (transfer.head_delivered) {
      return {transfer.stopped ? HttpEnd::stopped : HttpEnd::complete, {}};
    }
    // A head without a body and without its closing empty line.
    if (transfer.head.status() == 0) {
      return {HttpEnd::request_failed, "a resposta não trouxe o cabeçalho HTTP"};
    }
    return {transfer.deliver_head() ? HttpEnd::complete : HttpEnd::stopped, {}};
  }
  // These causes come before libcurl's code, which would describe a refusal by a callback as a
  // write error.
  if (transfer.stopped) return {HttpEnd::stopped, {}};
  if (transfer.receiver_error) return {HttpEnd::receiver_failed, *transfer.receiver_error};
  if (transfer.over_cap) {
    return {HttpEnd::body_failed,
            "a resposta passa de " + std::to_string(transfer.max_body_bytes) + " bytes"};
  }
  // A missed deadline reaches libcurl as an abort by the callback, so the time-out text is put in
  // its place.
  const std::string reason = transfer.past_deadline ? curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)
                                                    : curl_reason(code, handle_->error_detail);
  return {transfer.head_delivered ? HttpEnd::body_failed : HttpEnd::request_failed, reason};
}

}  // namespace velquin::net
