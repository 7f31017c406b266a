#pragma once
// HTTP GETs over libcurl, for everything the program fetches (models, and
// the updater's files later). One easy handle per client, reused across its
// requests. The rules are the same for every request and every redirect hop:
// http and https only, TLS certificates and host names verified, proxies
// from the environment as libcurl reads them (http_proxy, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY), the body exactly as sent (Accept-Encoding: identity).
// The error texts end up inside the Portuguese messages of their callers, so
// the client's own are Portuguese; libcurl's stay as libcurl writes them.
//
// Threading: a client is used by one thread at a time; separate clients may
// run on separate threads. Its receiver is called on the thread that called
// get().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_head.h"
#include "util/clock.h"
#include "util/result.h"

namespace velquin::net {

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30000};
  // The longest wait for more data, not a limit on the whole transfer.
  std::chrono::milliseconds read_timeout{120000};
  // A body longer than this fails the transfer; 0 takes any length.
  std::uint64_t max_body_bytes = 0;
  // https alone, for the request and for every redirect hop.
  bool https_only = false;
  // A PEM file of certificate authorities trusted in place of the system's;
  // empty keeps the system's.
  std::string ca_file;
};

// The moment a whole request must be over by, on `clock`: a server that
// answers slowly, or sends its body a byte now and then, never trips the
// client's own time-outs, which only bound each wait. The clock is read
// about once a second while nothing arrives, and must outlive the request.
struct HttpDeadline {
  const Clock* clock;
  Clock::time_point at;
};

struct HttpRequest {
  std::string url;
  // Above 0, the request asks for the bytes from here on ("Range: bytes=N-").
  std::uint64_t range_from = 0;
};

// What a transfer hands over, in order: the final response's head once, then
// its body piece by piece.
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // False reads no body: the transfer ends as `stopped`.
  virtual bool on_head(const ResponseHead& head) = 0;
  // An error ends the transfer as `receiver_failed` with that error.
  virtual Result<void> on_body(std::string_view piece) = 0;
};

enum class HttpEnd {
  complete,         // the whole body was handed over
  stopped,          // the receiver declined the body
  request_failed,   // no response head: no connection, refused address, time-out
  body_failed,      // the body broke off or ran past the cap
  receiver_failed,  // the receiver refused a piece
};

struct HttpOutcome {
  HttpEnd end = HttpEnd::complete;
  std::string error;  // empty for complete and stopped
};

class HttpClient {
 public:
  // The error is libcurl's reason when the handle cannot be made or set up.
  static Result<HttpClient> create(const HttpClientOptions& options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A deadline reached before the body is complete ends the transfer as
  // `request_failed` or `body_failed` with libcurl's time-out text.
  HttpOutcome get(const HttpRequest& request, HttpReceiver& receiver,
                  std::optional<HttpDeadline> deadline = std::nullopt);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace velquin::net
