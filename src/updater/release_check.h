#pragma once
// The release check: release.json fetched from the release server and read
// into an UpdateStatus. A successful check is kept for six hours of waking
// time (the monotonic clock stops while the machine sleeps), so the start-up
// check, the settings page and the menu share one request; a forced check
// always asks the server and refreshes what is kept. A failed check leaves
// the kept status as it was.
//
// Threading: check() blocks on the network, for kReleaseCheckTimeout at
// most, so it never runs on the main thread; it may run on any other, many
// at once: the cache's lock is held only to read or to store, never across
// the request, so overlapping checks each ask the server.

#include <optional>

#include "updater/release_server.h"
#include "updater/update_status.h"
#include "util/clock.h"
#include "util/locked.h"
#include "util/result.h"

namespace velquin::updater {

inline constexpr auto kUpdateCacheLifetime = std::chrono::seconds(21600);
// The longest a whole request for release.json may take, connection and
// answer together, on the checker's clock.
inline constexpr auto kReleaseCheckTimeout = std::chrono::seconds(30);
// release.json is a few hundred bytes; a longer answer is no manifest.
inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;

class UpdateChecker {
 public:
  // `clock` gives the cache's age, the request's deadline and the status's
  // checked_at; it must outlive the checker.
  explicit UpdateChecker(ReleaseServer server, Clock& clock = system_clock());

  // The error is the failing stage's text: "Cache de atualização
  // bloqueado.", "Não foi possível preparar o cliente HTTP: {}", "Falha ao
  // consultar atualizações: {}", "Servidor de releases respondeu HTTP {}" or
  // "release.json inválido: {}".
  Result<UpdateStatus> check(bool force);

  // The last successful check's status whatever its age; none while there
  // is none or the cache's lock is poisoned.
  std::optional<UpdateStatus> cached();

  const ReleaseServer& server() const { return server_; }
  Clock& clock() const { return clock_; }

 private:
  struct Cache {
    std::optional<UpdateStatus> status;
    std::optional<Clock::time_point> stored_at;
  };

  Result<UpdateStatus> ask_server() const;

  ReleaseServer server_;
  Clock& clock_;
  Locked<Cache> cache_;
};

// The process's checker: the configured release server, the system clock.
UpdateChecker& update_checker();

}  // namespace velquin::updater
