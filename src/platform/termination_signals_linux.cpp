#include "platform/termination_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <exception>
#include <memory>

#include "util/logging.h"

namespace velquin::platform {

void on_termination_signals(std::function<void()> on_signal) {
  // GLib's handler only notes the signal; the call comes from the loop, where
  // anything may be done.
  auto shared = std::make_shared<std::function<void()>>(std::move(on_signal));
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        [](gpointer data) -> gboolean {
          try {
            (**static_cast<std::shared_ptr<std::function<void()>>*>(data))();
          } catch (const std::exception& error) {
            logging::lib()->error("sinal de término: {}", error.what());
          }
          return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<std::function<void()>>(shared),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); });
  }
}

}  // namespace velquin::platform
