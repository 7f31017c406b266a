// A small application on the shell for page tests: the overlay window of
// the real app, plus commands that let a WebDriver test see what the
// dispatcher received and what a page is sent as the loop ends.
//
//   velquin_shell_test_host [--automation]

#include "patience.h"
#include "shell/shell.h"
#include "test_description.h"
#include "util/locked.h"
#include "util/logging.h"

#include <glib.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace velquin::shell {
AssetTable test_host_assets();  // generated from tests/shell/pages
}

namespace {

using velquin::shell::CommandReply;
using velquin::shell::CommandRequest;

// Collects the URIs of the navigations the shell refused, from its log.
class RefusalSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> uris() {
    auto g = uris_.lock();
    return *g;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    const std::string open = ": navigation to ";
    const std::string close = " refused";
    const auto start = text.find(open);
    if (start == std::string::npos || text.size() < close.size() ||
        text.compare(text.size() - close.size(), close.size(), close) != 0) {
      return;
    }
    const auto from = start + open.size();
    uris_.lock()->push_back(text.substr(from, text.size() - close.size() - from));
  }
  void flush_() override {}

 private:
  velquin::Locked<std::vector<std::string>> uris_;
};

// A driver hears what a page answered, even the page's last answers, through
// this process. Once the loop has ended the main context still has to turn
// for those to leave, so a host under a driver goes on turning it until the
// driver ends the session (which ends this process), or the tests' patience
// runs out.
void serve_the_driver_after_the_loop() {
  bool expired = false;
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(velquin::testing::patience().count()),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  while (!expired) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  velquin::logging::init_from_environment(spdlog::level::warn);
  auto refusals = std::make_shared<RefusalSink>();
  velquin::logging::add_sink(refusals);
  velquin::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }

  std::atomic<int> dispatched{0};
  velquin::shell::Shell* shell_ptr = nullptr;
  auto handler = [&, refusals](CommandRequest& request, CommandReply& reply) -> bool {
    ++dispatched;
    if (request.name == "get_app_version") {
      reply.ok(shell_ptr->description().identity.version);
      return true;
    }
    if (request.name == "dispatcher_calls") {
      reply.ok(dispatched.load());
      return true;
    }
    if (request.name == "echo_event") {
      // Emitted and answered from a worker, as task commands do. `event`
      // names the event (default "test-event"), so page tests can play the
      // app's own events.
      std::string event = request.args.value("event", std::string("test-event"));
      std::thread([emitter = shell_ptr->emitter(), event = std::move(event), args = request.args,
                   r = std::move(reply)]() mutable {
        emitter->emit(event, args.value("payload", nlohmann::ordered_json()));
        r.ok(nullptr);
      }).detach();
      return true;
    }
    if (request.name == "emit_and_quit") {
      // As an installation that hands over to its script does: an event and
      // the answer, both sent on the main thread once the loop was told to
      // end. The host ends with the loop.
      const nlohmann::ordered_json payload = request.args.value("payload", nlohmann::ordered_json());
      shell_ptr->emit("test-event", payload);
      shell_ptr->quit(0);
      reply.ok(payload);
      return true;
    }
    if (request.name == "refused_navigations") {
      reply.ok(refusals->uris());
      return true;
    }
    if (request.name == "fail") {
      reply.error(request.args.value("message", std::string("failed")));
      return true;
    }
    return false;
  };

  // The app's pages and the host's own probe pages in one table.
  static std::vector<velquin::shell::EmbeddedAsset> assets;
  auto description = velquin::shell::testing::app_description();
  for (const auto& a : description.assets.entries()) assets.push_back(a);
  for (const auto& a : velquin::shell::test_host_assets().entries()) assets.push_back(a);
  description.assets = velquin::shell::AssetTable(assets);

  auto shell = velquin::shell::Shell::create(std::move(description), options, handler, nullptr);
  if (!shell) {
    std::cerr << shell.error() << "\n";
    return 1;
  }
  shell_ptr = shell->get();
  const int code = (*shell)->run();
  if (options.automation) serve_the_driver_after_the_loop();
  return code;
}
