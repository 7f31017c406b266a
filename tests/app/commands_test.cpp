/*
 * Calls the command dispatcher directly, the way a page's request would reach it, and checks the
 * JSON text that comes back. Each request carries a name, arguments and a window label, and its
 * answer is caught by a callback. One application state lasts for a whole test, so the effect of
 * one command can be read from it after the call.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/data_dirs.h"
#include "isolated_dirs.h"

namespace velquin {
namespace {

class Commands : public ::testing::Test {
 protected:
  // The answer the page would get, or nothing when the name is not a command.
  std::optional<shell::ReplyOutcome> call(const std::string& name, nlohmann::ordered_json args) {
    std::optional<shell::ReplyOutcome> outcome;
    shell::CommandRequest request{name, std::move(args), "settings"};
    shell::CommandReply reply(name, [&](shell::ReplyOutcome answer) { outcome = answer; });
    // An unknown name gives nullopt, which keeps it apart from a known command that refused its
    // arguments and answers with `ok` false.
    if (!invoke_handler(state_, request, reply)) return std::nullopt;
    EXPECT_FALSE(reply.pending()) << name << " left its call unanswered";
    return outcome;
  }

  // Must stay above `state_`, whose initializer asks for models_dir() and so needs the isolated
  // home in place.
  testing::IsolatedHome home_;
  AppState state_{audio::AudioChannel::make().service, std::make_shared<std::atomic<bool>>(false),
                  build_speech_engine(models_dir(), "pt", false, ""), AppConfig{}};
};

TEST_F(Commands, NamesMatchExactly) {
  auto version = call("get_app_version", nlohmann::ordered_json::object());
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->ok);
  // The payload is JSON text, so a string keeps its quotes and a command without a result answers
  // "null".
  EXPECT_EQ(version->payload, "\"0.3.2\"");
  EXPECT_FALSE(call("Get_App_Version", nlohmann::ordered_json::object()));
  EXPECT_FALSE(call("get_app_version ", nlohmann::ordered_json::object()));
}

TEST_F(Commands, HotkeyObserveSwitchesTheKeyTest) {
  auto on = call("set_hotkey_observe", {{"on", true}});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->ok);
  EXPECT_EQ(on->payload, "null");
  EXPECT_TRUE(state_.probe_mode->load());
  ASSERT_TRUE(call("set_hotkey_observe", {{"on", false}})->ok);
  EXPECT_FALSE(state_.probe_mode->load());
}

TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    nlohmann::ordered_json args;
    const char* message;
  };
  // A missing key and a wrong type have different messages, and an explicit null counts as a wrong
  // type, not as missing.
  const Case cases[] = {
      {nlohmann::ordered_json::object(),
       "invalid args `on` for command `set_hotkey_observe`: command set_hotkey_observe missing "
       "required key on"},
      {{{"on", "yes"}},
       "invalid args `on` for command `set_hotkey_observe`: invalid type: string \"yes\", "
       "expected a boolean"},
      {{{"on", nullptr}},
       "invalid args `on` for command `set_hotkey_observe`: invalid type: null, expected a "
       "boolean"},
  };
  // Starts from true so that a refused call falling back to false would be noticed.
  state_.probe_mode->store(true);
  for (const Case& c : cases) {
    auto outcome = call("set_hotkey_observe", c.args);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->payload, c.message);
  }
  EXPECT_TRUE(state_.probe_mode->load()) << "a refused call changes nothing";
}

}  // namespace
}  // namespace velquin
