// The `download_model` command as the dispatcher runs it: progress reaches
// every window as `model-download-progress`, and the reply is the installed
// path as text.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/start_up_handle.h"
#include "commands/download_command.h"
#include "download_fixture.h"

namespace velquin::testing {
namespace {

// Only events: the command needs nothing else of the application.
class EventsOnlyApp final : public StartUpHandle {
 public:
  std::shared_ptr<AppState> state() const override { return nullptr; }
  // Keeps the events in the order they were sent. The lock lets them come from a thread other than
  // the one reading the list.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace_back(event, payload);
  }
  std::optional<shell::Window> window(const std::string&) const override { return std::nullopt; }
  Result<std::vector<shell::Monitor>> monitors() const override { return make_error("none"); }
  Result<shell::Monitor> primary_monitor() const override { return make_error("none"); }
  Result<shell::PhysicalPosition> cursor_position() const override { return make_error("none"); }
  // False tells the caller that the closure was not taken; it is dropped, as is a task given to
  // `run_after`.
  bool post_to_main(std::function<void()>) override { return false; }
  void run_after(Clock::duration, std::function<void()>) override {}

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

TEST_F(DownloadTest, TheCommandRepliesWithThePathAndSendsTheEvents) {
  // The hub base has to be set before the command runs, so that the catalogue address is served by
  // the test's own server.
  use_hub(server.base("plain"));
  auto app = std::make_shared<EventsOnlyApp>();
  auto reply = download_model(*app, catalogue_url(kModel), kModel);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, target().string());

  const auto events = app->events();
  // At least a first "downloading" event and the final one; how many come between them is left
  // open.
  ASSERT_GE(events.size(), 2u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "model-download-progress");
  EXPECT_EQ(events.front().second["status"], "downloading");
  const auto& last = events.back().second;
  // The speed depends on how long the run took, so the expected value borrows that text from the
  // event itself. The other members must match a completed download of the full size exactly.
  EXPECT_EQ(last, download_progress_json(completed_progress(kModel, content.size(),
                                                            last["speed_formatted"].get<std::string>())));

  // The model name is valid but the address is not the catalogue's, so the command must answer
  // with the fixed error text.
  auto refused = download_model(*app, "https://example.invalid/ggml-base.bin", kModel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknownDownloadAddress);
}

}  // namespace
}  // namespace velquin::testing
