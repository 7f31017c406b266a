// The permission commands over simulated permissions: what each request
// answers, where it runs, and the wire form the setup page reads.
#include "commands/permission_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_app.h"
#include "isolated_dirs.h"
#include "setup/permission_json.h"

namespace velquin {
namespace {

// Runs the permission commands against simulated permissions and a fake application whose main
// loop moves only when a test tells it to. A request runs on its own thread; for some ids it first
// posts a closure to the main loop and waits for its answer, and after each answer it posts one
// follow-up that refreshes the status code. The helper request() plays both sides in that order
// and checks the follow-up, so the tests built on it compare only the answers. The remaining tests
// cover a dropped closure and the opening of settings panes.
class PermissionCommands : public ::testing::Test {
 protected:
  // A listener counts as running, so the follow-up starts none whose
  // reports would race with the closures counted here.
  void SetUp() override { app_->state()->listener_active->store(true); }

  // The request as its task runs it; the test thread plays the main loop,
  // running what the request posts there.
  Result<PermissionStatus> request(const std::string& id, bool asked_on_main) {
    // The async policy matters: a deferred task would start only at get(), after the main loop's
    // turn below had already passed. The id is captured by copy, so the task holds its own string.
    auto answer = std::async(std::launch::async, [this, id] {
      return commands::request_permission(*app_, id);
    });
    // The request waits for the result of the closure it posted, so that closure has to run before
    // get(), or both threads would wait. For ids asked off the main loop nothing is posted yet,
    // and the count of one below then covers the follow-up alone.
    if (asked_on_main) app_->run_posted(1);
    Result<PermissionStatus> status = answer.get();
    // The listener check and the status refresh follow every answer.
    EXPECT_EQ(app_->posted_count(), 1u) << id;
    // Cleared first, so that a value other than 0 after the next turn can only come from the
    // follow-up.
    app_->state()->status_code.store(0);
    app_->run_posted(1);
    EXPECT_NE(app_->state()->status_code.load(), 0) << "the status was not refreshed";
    return status;
  }

  // Declared before the application, so it is destroyed after it and the home outlasts whatever
  // the application still does there.
  testing::IsolatedHome home_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
};

TEST_F(PermissionCommands, ARequestAnswersWhatTheSystemSays) {
  const struct {
    const char* what;
    // A comma-separated list of id:state. With "not_determined>granted" the state changes once the
    // user has been asked, and an id left out counts as granted, as the trusted process with an
    // empty list shows.
    const char* states;
    const char* id;
    // True for input monitoring and accessibility, whose prompts go through the main loop; false
    // for the microphone and for unknown ids, which are answered without it.
    bool asked_on_main;
    const char* answer;  // the wire form
  } cases[] = {
      {"a denied microphone", "microphone:denied", "microphone", false,
       R"({"id":"microphone","state":"denied","required":true})"},
      {"an undecided microphone the user allows later", "microphone:not_determined>granted",
       "microphone", false, R"({"id":"microphone","state":"granted","required":true})"},
      {"an undecided microphone the user refuses", "microphone:not_determined", "microphone", false,
       R"({"id":"microphone","state":"denied","required":true})"},
      {"a restricted microphone", "microphone:restricted", "microphone", false,
       R"({"id":"microphone","state":"denied","required":true})"},
      {"input monitoring not yet allowed", "input_monitoring:not_determined", "input_monitoring",
       true, R"({"id":"input_monitoring","state":"denied","required":true})"},
      {"input monitoring allowed at the prompt", "input_monitoring:not_determined>granted",
       "input_monitoring", true, R"({"id":"input_monitoring","state":"granted","required":true})"},
      {"an untrusted process is prompted", "accessibility:not_determined", "accessibility", true,
       R"({"id":"accessibility","state":"denied","required":true})"},
      {"a trusted process", "", "accessibility", true,
       R"({"id":"accessibility","state":"granted","required":true})"},
      {"an id the application does not ask for", "", "camera", false,
       R"({"id":"camera","state":"not_required","required":false})"},
      {"ids are matched by case", "microphone:denied", "Microphone", false,
       R"({"id":"Microphone","state":"not_required","required":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so a state that one request moved forward does not reach the next
    // case.
    testing::SimulatedPermissions permissions(c.states);
    Result<PermissionStatus> status = request(c.id, c.asked_on_main);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(permission_status_json(*status).dump(), c.answer);
  }
}

TEST_F(PermissionCommands, ALaterCheckSeesTheUsersAnswer) {
  testing::SimulatedPermissions permissions(
      "microphone:not_determined>granted,input_monitoring:not_determined>granted,"
      "accessibility:not_determined>granted");
  const char* before =
      R"([{"id":"microphone","state":"not_determined","required":true},)"
      R"({"id":"input_monitoring","state":"not_determined","required":true},)"
      R"({"id":"accessibility","state":"not_determined","required":true}])";
  // Checking must not ask: all three would turn to granted once asked, yet they still read
  // not_determined here.
  Result<std::vector<PermissionStatus>> checked = commands::check_setup_permissions();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(permission_list_json(*checked).dump(), before);

  ASSERT_TRUE(request("microphone", false));
  ASSERT_TRUE(request("input_monitoring", true));
  Result<PermissionStatus> accessibility = request("accessibility", true);
  ASSERT_TRUE(accessibility);
  // The prompt only sends the user to the settings: the answer shows later.
  EXPECT_EQ(accessibility->state, PermissionState::denied);

  // The second check reads the states again, so accessibility is now granted although its own
  // request answered denied.
  checked = commands::check_setup_permissions();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(permission_list_json(*checked).dump(),
            R"([{"id":"microphone","state":"granted","required":true},)"
            R"({"id":"input_monitoring","state":"granted","required":true},)"
            R"({"id":"accessibility","state":"granted","required":true}])");
}

TEST_F(PermissionCommands, AMainLoopThatDropsTheRequestFailsIt) {
  testing::SimulatedPermissions permissions("");
  // Started without the request() helper, which would run the posted closure instead of dropping
  // it.
  auto answer = std::async(std::launch::async,
                           [this] { return commands::request_permission(*app_, "accessibility"); });
  // Dropping the closure unrun closes the channel the request waits on, so the wait ends with an
  // error instead of lasting forever.
  app_->drop_posted(1);
  Result<PermissionStatus> status = answer.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Falha ao pedir permissão: receiving on a closed channel");
  EXPECT_EQ(app_->posted_count(), 0u) << "a failed request posted its follow-up";
}

TEST_F(PermissionCommands, SettingsPanesOpenOnlyForKnownIds) {
  // The test keeps its own pointer to the layer, to count the panes it opened and to make it fail
  // later.
  auto layer = std::make_shared<platform::SimPermissions>();
  auto previous = platform::install_permissions(layer);
  Result<void> camera = commands::open_permission_settings("camera");
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error(), "Permissão desconhecida.");
  // An unknown id is refused before the layer is asked to open anything.
  EXPECT_TRUE(layer->opened_panes().empty());
  EXPECT_TRUE(commands::open_permission_settings("microphone"));
  EXPECT_EQ(layer->opened_panes().size(), 1u);
  // From here the layer refuses, and its message must arrive after the command's own prefix.
  layer->fail_opening_panes("no panes here");
  Result<void> failed = commands::open_permission_settings("accessibility");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Não foi possível abrir os Ajustes do Sistema: no panes here");
  platform::install_permissions(previous);
}

}  // namespace
}  // namespace velquin
