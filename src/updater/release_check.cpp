/*
 * Answers update checks from a kept status while it is fresh, and otherwise from the release
 * server. check() looks at the cache under the lock, lets it go while ask_server() makes the
 * request, then takes it again to store the result. ask_server() itself never touches the cache;
 * it turns each way a request can end into its own error text.
 */
#include "updater/release_check.h"

#include "net/http_head.h"

namespace velquin::updater {

namespace {

constexpr const char* kCacheLocked = "Cache de atualização bloqueado.";

// The answer's head, and its body while the head says success.
class ManifestReceiver final : public net::HttpReceiver {
 public:
  // The status is recorded before a refusal is returned, because ask_server() needs it for the
  // message when the request ends as stopped.
  bool on_head(const net::ResponseHead& head) override {
    status_ = head.status();
    return head.success();
  }
  Result<void> on_body(std::string_view piece) override {
    body_.append(piece);
    return ok_result();
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

}  // namespace

UpdateChecker::UpdateChecker(ReleaseServer server, Clock& clock)
    : server_(std::move(server)), clock_(clock) {}

Result<UpdateStatus> UpdateChecker::check(bool force) {
  {
    auto cache = cache_.lock();
    if (!cache) return make_error(kCacheLocked);
    // The comparison is strict: a status stored 21599 seconds ago is returned, one stored 21600
    // seconds ago is asked for again.
    if (!force && cache->status && cache->stored_at &&
        clock_.now() - *cache->stored_at < kUpdateCacheLifetime) {
      return *cache->status;
    }
  }
  auto status = ask_server();
  if (!status) return status;
  auto cache = cache_.lock();
  if (!cache) return make_error(kCacheLocked);
  // Status and time are stored under one lock, so a reader never pairs one check's status with
  // another's time. With overlapping checks, the last to store wins.
  cache->status = *status;
  cache->stored_at = clock_.now();
  return status;
}

std::optional<UpdateStatus> UpdateChecker::cached() {
  auto cache = cache_.lock();
  if (!cache) return std::nullopt;
  return cache->status;
}

Result<UpdateStatus> UpdateChecker::ask_server() const {
  auto client = build_update_client(server_, kManifestMaxBytes);
  if (!client) return make_error(client.error());
  // Without this, manifest_url() would be just "/release.json", an address with no host.
  if (server_.base.empty()) {
    return make_error(
        "Falha ao consultar atualizações: nenhum servidor de releases foi configurado nesta "
        "versão do Velquin");
  }
  ManifestReceiver receiver;
  const net::HttpOutcome outcome =
      client->get({server_.manifest_url()}, receiver,
                  net::HttpDeadline{&clock_, clock_.now() + kReleaseCheckTimeout});
  switch (outcome.end) {
    case net::HttpEnd::request_failed:
      return make_error("Falha ao consultar atualizações: " + outcome.error);
    case net::HttpEnd::stopped:
      return make_error("Servidor de releases respondeu HTTP " +
                        net::status_text(receiver.status()));
    case net::HttpEnd::body_failed:
    case net::HttpEnd::receiver_failed:
      return make_error("release.json inválido: " + outcome.error);
    case net::HttpEnd::complete:
      break;
  }
  auto manifest = decode_release_manifest(receiver.body());
  if (!manifest) return make_error("release.json inválido: " + manifest.error());
  // The wall clock dates the status for display, while the cache's age and the deadline use now(),
  // which clock changes do not move.
  return make_update_status(*manifest, server_, clock_.wall_now());
}

UpdateChecker& update_checker() {
  // Never destroyed: checks may still run on other threads while the
  // process ends.
  static UpdateChecker* checker = new UpdateChecker(configured_release_server());
  return *checker;
}

}  // namespace velquin::updater
