// The command dispatcher: which names it answers, how it reads their
// arguments, and where each body runs.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "config_printer.h"
#include "ending_child.h"
#include "fake_app.h"
#include "isolated_dirs.h"
#include "paste/paste.h"
#include "platform/paste.h"
#include "pool_drain.h"
#include "runtime/blocking_pool.h"
#include "settings/config.h"
#include "shell/page_bridge.h"
#include "test_files.h"
#include "patience.h"

namespace velquin {
namespace {

using nlohmann::ordered_json;

// Bounds only a wait gone wrong.
const auto kPatience = velquin::testing::patience();

// One page call as the page and the dispatcher see it.
struct Call {
  // What `invoke_handler` returned. When it is false the other fields keep their defaults, since
  // nobody is going to answer.
  bool handled = false;
  // Settled before invoke_handler returned, on the calling thread.
  bool answered_in_call = false;
  bool answered_on_caller_thread = false;
  // Empty when the name was not handled or when the bounded wait ran out.
  std::optional<shell::ReplyOutcome> outcome;
};

// Records the answer of a call, whichever thread gives it.
class Answer {
 public:
  // The sink points back at this object, so an Answer has to be declared before the reply that
  // uses it and outlive it. Outcome and thread id are stored under one lock and always belong
  // together.
  shell::CommandReply::Sink sink() {
    return [this](shell::ReplyOutcome outcome) {
      std::lock_guard<std::mutex> guard(mutex_);
      outcome_ = std::move(outcome);
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
    };
  }
  // Looks without waiting, which is what lets a test tell an answer given inside the call from one
  // that came later.
  bool given() {
    std::lock_guard<std::mutex> guard(mutex_);
    return outcome_.has_value();
  }
  // On a timeout the outcome is empty and `*thread` receives a default id, which equals that of no
  // running thread.
  std::optional<shell::ReplyOutcome> wait(std::thread::id* thread) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return outcome_.has_value(); });
    *thread = thread_;
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<shell::ReplyOutcome> outcome_;
  std::thread::id thread_;
};

// Gives each test its own home directory and application. `call` goes straight to `invoke_handler`
// with parsed arguments, while `post` sends message text through the bridge; use `post` where the
// raw text matters, such as for repeated keys or byte payloads.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The end of the setup, one of the rows, would start a key listener
    // thread that outlives the test's application; it counts as running.
    app_->state()->listener_active->store(true);
    // Puts a config.json on disk before the test body, so that `config_text()` has a file to read
    // and to compare with later.
    ASSERT_TRUE(save_config(*app_->state()->config->lock()));
  }
  // The end of the setup queues the model preload on the pool; it must not
  // outlive the test.
  void TearDown() override { EXPECT_TRUE(testing::drain(*runtime::blocking_pool())); }

  Call call(const std::string& name, ordered_json args = ordered_json::object()) {
    Answer answer;
    Call result;
    {
      // Request and reply go out of scope at the end of this block, before the wait. A body that
      // runs on another thread must therefore have taken over what it needs, as a reference into
      // this block would dangle.
      shell::CommandRequest request{name, std::move(args), "settings"};
      shell::CommandReply reply(name, answer.sink());
      result.handled = invoke_handler(app_, request, reply);
      // Read straight after the handler returns. True does not prove that the body ran on this
      // thread, because a quick task may have answered by then as well; the thread id settles
      // that.
      result.answered_in_call = answer.given();
      // Without this return an unknown name would use up the whole patience waiting for an answer
      // that never comes.
      if (!result.handled) return result;
    }
    std::thread::id thread;
    result.outcome = answer.wait(&thread);
    result.answered_on_caller_thread = thread == std::this_thread::get_id();
    return result;
  }

  // A page message through the bridge's checks, which see the raw text.
  shell::ReplyOutcome post(const std::string& message_json) {
    // The messages built by the tests carry this same `kKey`, and the page label passed below is
    // the one listed here.
    shell::bridge::InvokePolicy policy{kKey, {"settings"}, false};
    Answer answer;
    auto app = app_;
    shell::bridge::handle_invoke(
        policy, "velquin://localhost/settings.html", "settings", message_json,
        [app](shell::CommandRequest& request, shell::CommandReply& reply) {
          return invoke_handler(app, request, reply);
        },
        answer.sink());
    std::thread::id thread;
    // A missing answer is turned into a failed outcome, so callers can check `ok` and `payload`
    // without first testing an optional.
    return answer.wait(&thread).value_or(shell::ReplyOutcome{false, "no answer"});
  }

  // Reads the file anew each time, so tests compare what was really written and not the
  // configuration held in memory.
  std::string config_text() { return testing::read_file(config_file_path()); }

  // Every case writes config.json: in a data directory of its own, never the
  // user's, and never one that cases running beside it share.
  testing::IsolatedHome home_;
  const std::string kKey = std::string(64, 'k');
  // Declared after `home_`, so the application is built once the isolated home exists and is
  // destroyed before it.
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
};

// A complete, valid record of default values. Tests change or erase single fields, so that the
// altered field is the only reason for a different result.
ordered_json full_config() { return config_to_json(AppConfig{}); }

// Checks only that each command is answered and on which thread, not whether it succeeds; several
// rows pass arguments that need not lead to success. The rows share one application and run in
// order, so what one leaves behind is there for the next: `start_capture_test` comes before
// `finish_capture_test`.
TEST_F(Dispatcher, EveryCommandAnswersFromWhereItRuns) {
  // `main` means answered on the calling thread before the dispatcher returns, `task` means
  // answered from another thread.
  enum class Runs { main, task };
  const struct {
    const char* name;
    ordered_json args;
    Runs runs;
  } cases[] = {
      {"get_config", ordered_json::object(), Runs::main},
      {"update_config", {{"config", full_config()}}, Runs::main},
      {"hide_window", ordered_json::object(), Runs::main},
      {"reveal_app_in_finder", ordered_json::object(), Runs::main},
      {"relaunch_app", ordered_json::object(), Runs::main},
      {"get_app_version", ordered_json::object(), Runs::main},
      {"get_inference_backend", ordered_json::object(), Runs::main},
      {"get_setup_status", ordered_json::object(), Runs::main},
      {"save_setup_progress", {{"language", "pt"}, {"shortcut", "F8"}, {"mode", "toggle"}},
       Runs::main},
      {"complete_onboarding", {{"finish", {{"language", "pt"}, {"shortcut", "F8"},
                                           {"mode", "toggle"}, {"skipped_permissions", ordered_json::array()},
                                           {"skipped_model", false}}}},
       Runs::main},
      {"finish_permission_repair", {{"skipped", ordered_json::array()}}, Runs::main},
      {"open_permission_settings", {{"id", "camera"}}, Runs::main},
      {"check_setup_permissions", ordered_json::object(), Runs::task},
      {"request_permission", {{"id", "camera"}}, Runs::task},
      {"start_capture_test", ordered_json::object(), Runs::main},
      {"finish_capture_test", ordered_json::object(), Runs::task},
      {"trigger_dictation", ordered_json::object(), Runs::main},
      {"get_model_catalog", ordered_json::object(), Runs::main},
      {"delete_model_file", {{"filename", "ggml-base.bin"}}, Runs::main},
      {"set_hotkey_observe", {{"on", false}}, Runs::main},
      {"scan_for_models", ordered_json::object(), Runs::task},
      {"download_model", {{"url", ""}, {"filename", "../ggml-base.bin"}}, Runs::task},
      {"verify_speech_model", {{"filename", "ggml-base.bin"}}, Runs::task},
      // The release check waits for the network, so it never holds the
      // main thread (here no release server is configured: it fails at once).
      {"check_for_update", ordered_json::object(), Runs::task},
      {"open_release_page", ordered_json::object(), Runs::task},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Call result = call(c.name, c.args);
    ASSERT_TRUE(result.handled);
    ASSERT_TRUE(result.outcome) << "never answered";
    if (c.runs == Runs::main) {
      EXPECT_TRUE(result.answered_in_call);
      EXPECT_TRUE(result.answered_on_caller_thread);
    } else {
      // `answered_in_call` is left unchecked for tasks, since a fast one may answer before the
      // dispatcher returns and the check would then depend on timing.
      EXPECT_FALSE(result.answered_on_caller_thread) << "the task ran on the dispatcher's thread";
    }
  }
}

// The page's promise stays unsettled once the restart is under way: a
// rejection would reach the page before the process is replaced, and the
// page would undo what it stored for the new start.
TEST_F(Dispatcher, ARelaunchUnderWayLeavesTheCallUnsettled) {
  // Without this the same command is answered within the call, as its row in the table of the
  // previous test requires.
  app_->allow_restart();
  Answer answer;
  {
    // Invoked by hand because `call` would wait out its full patience for an answer that must not
    // come. The inner block also destroys the reply before the checks, so dropping it must not
    // settle the call either.
    shell::CommandRequest request{"relaunch_app", ordered_json::object(), "onboarding"};
    shell::CommandReply reply("relaunch_app", answer.sink());
    ASSERT_TRUE(invoke_handler(app_, request, reply));
  }
  EXPECT_TRUE(app_->restart_requested());
  EXPECT_FALSE(answer.given());
}

// Names match exactly: a different case, a space at either end, a missing underscore and an empty
// name are all refused.
TEST_F(Dispatcher, NamesOutsideTheTableAreNotFound) {
  for (const char* name : {"Get_config", "get_config ", " get_config", "GET_CONFIG", "getconfig",
                           "nope", ""}) {
    EXPECT_FALSE(call(name).handled) << "'" << name << "'";
  }
  // The dispatcher itself only returns false for such a name. Sent through the bridge, the same
  // miss reaches the page as a failed reply that repeats the name as it was sent.
  const shell::ReplyOutcome answer =
      post(ordered_json{{"key", kKey}, {"name", "Get_config"}, {"args", ordered_json::object()}}
               .dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "Command Get_config not found");
}

// Payloads are JSON text, so a plain string is expected with its quotes: `"CPU"` and not CPU.
TEST_F(Dispatcher, SimpleRepliesOfTheApplication) {
  const struct {
    const char* name;
    const char* payload;
  } cases[] = {
      {"get_app_version", "\"0.3.2\""},
      {"get_inference_backend", "\"CPU\""},
  };
  for (const auto& c : cases) {
    const Call result = call(c.name);
    ASSERT_TRUE(result.outcome) << c.name;
    EXPECT_TRUE(result.outcome->ok) << c.name;
    EXPECT_EQ(result.outcome->payload, c.payload) << c.name;
  }
  // The catalogue, marked for this machine.
  const Call catalog = call("get_model_catalog");
  ASSERT_TRUE(catalog.outcome && catalog.outcome->ok);
  const ordered_json entries = ordered_json::parse(catalog.outcome->payload);
  // A fatal check, since the next line indexes the first entry. The count and that entry pin the
  // catalogue's size and its start, so changing either means changing this test.
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0]["model_id"], "whisper-large-v3-turbo");
}

// Each row breaks one rule and expects the exact message. Arguments are read in a fixed order and
// the first fault wins: `download_model` with an empty object lacks both keys but reports only
// `url`, and names `filename` once `url` is present.
TEST_F(Dispatcher, ArgumentsAreReadByTheirRulesBeforeAnyBodyRuns) {
  // Erases one field from an otherwise complete record, so the error can only be about that field.
  auto without = [](const char* field) {
    ordered_json config = full_config();
    config.erase(field);
    return ordered_json{{"config", config}};
  };
  const struct {
    const char* name;
    ordered_json args;
    const char* error;
  } cases[] = {
      {"set_hotkey_observe", ordered_json::object(),
       "invalid args `on` for command `set_hotkey_observe`: command set_hotkey_observe missing "
       "required key on"},
      {"set_hotkey_observe", {{"on", "yes"}},
       "invalid args `on` for command `set_hotkey_observe`: invalid type: string \"yes\", expected "
       "a boolean"},
      {"set_hotkey_observe", {{"on", nullptr}},
       "invalid args `on` for command `set_hotkey_observe`: invalid type: null, expected a boolean"},
      {"scan_for_models", {{"customFolder", 3}},
       "invalid args `customFolder` for command `scan_for_models`: invalid type: integer `3`, "
       "expected a string"},
      {"download_model", ordered_json::object(),
       "invalid args `url` for command `download_model`: command download_model missing required "
       "key url"},
      {"download_model", {{"url", "https://example.invalid/ggml-base.bin"}},
       "invalid args `filename` for command `download_model`: command download_model missing "
       "required key filename"},
      {"delete_model_file", {{"filename", nullptr}},
       "invalid args `filename` for command `delete_model_file`: invalid type: null, expected a "
       "string"},
      {"update_config", ordered_json::object(),
       "invalid args `config` for command `update_config`: command update_config missing required "
       "key config"},
      {"update_config", {{"config", 5}},
       "invalid args `config` for command `update_config`: invalid type: integer `5`, expected "
       "struct AppConfig"},
      {"update_config", without("language"),
       "invalid args `config` for command `update_config`: missing field `language`"},
      {"update_config", without("mode"),
       "invalid args `config` for command `update_config`: missing field `mode`"},
      {"update_config", without("shortcut"),
       "invalid args `config` for command `update_config`: missing field `shortcut`"},
      {"update_config", without("auto_paste"),
       "invalid args `config` for command `update_config`: missing field `auto_paste`"},
      {"update_config", without("show_overlay"),
       "invalid args `config` for command `update_config`: missing field `show_overlay`"},
      {"update_config", {{"config", {{"language", "en"}, {"mode", "toggle"}, {"shortcut", "F8"},
                                     {"auto_paste", true}, {"show_overlay", true},
                                     {"secondary_language", nullptr}}}},
       "invalid args `config` for command `update_config`: invalid type: null, expected a string"},
      {"complete_onboarding",
       {{"finish", {{"language", "pt"}, {"shortcut", "F8"}, {"mode", "toggle"},
                    {"skipped_permissions", ordered_json::array()}}}},
       "invalid args `finish` for command `complete_onboarding`: missing field `skipped_model`"},
  };
  // Set before the refused calls, so that the check after the loop notices a body that ran and
  // switched it off.
  app_->state()->probe_mode->store(true);
  const std::string stored = config_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Call result = call(c.name, c.args);
    ASSERT_TRUE(result.outcome);
    // Holds for `scan_for_models` and `download_model` too, whose bodies run as tasks: arguments
    // are read before any task is started, so a refusal comes back within the call.
    EXPECT_TRUE(result.answered_in_call) << "an argument error is the dispatcher's answer";
    EXPECT_FALSE(result.outcome->ok);
    EXPECT_EQ(result.outcome->payload, c.error);
  }
  EXPECT_TRUE(app_->state()->probe_mode->load());
  EXPECT_EQ(config_text(), stored) << "a refused call changed config.json";
  // The file and the configuration in memory are checked separately, because a body could change
  // one without the other.
  EXPECT_EQ(*app_->state()->config->lock(), testing::setup_done());
}

// `complete_onboarding` accepts the null that `update_config` refuses for the same field, so the
// two readers must not be merged without keeping this difference.
TEST_F(Dispatcher, TheEndOfSetupTakesANullSecondaryLanguageAsNone) {
  // Starts from a language that is set, so the empty text at the end shows that the null cleared
  // it and was not merely skipped.
  app_->edit_config([](AppConfig& config) { config.secondary_language = "en"; });
  const Call finish = call(
      "complete_onboarding",
      {{"finish", {{"language", "pt"}, {"secondary_language", nullptr}, {"shortcut", "F8"},
                   {"mode", "toggle"}, {"skipped_permissions", ordered_json::array()},
                   {"skipped_model", false}}}});
  ASSERT_TRUE(finish.outcome);
  ASSERT_TRUE(finish.outcome->ok) << finish.outcome->payload;
  const AppConfig stored = *app_->state()->config->lock();
  EXPECT_EQ(stored.secondary_language, "");
  EXPECT_TRUE(stored.onboarding_complete);
  // The file must match the record in memory, which shows that the end of setup was saved as well
  // as applied.
  EXPECT_EQ(config_text(), config_file_text(stored));
}

// Only the scanned roots are compared: leaving the folder out and sending null must lead to the
// same search.
TEST_F(Dispatcher, AnOptionalTextMayBeAbsentOrNull) {
  const Call absent = call("scan_for_models");
  const Call null = call("scan_for_models", {{"customFolder", nullptr}});
  ASSERT_TRUE(absent.outcome && null.outcome);
  ASSERT_TRUE(absent.outcome->ok) << absent.outcome->payload;
  ASSERT_TRUE(null.outcome->ok) << null.outcome->payload;
  EXPECT_EQ(ordered_json::parse(absent.outcome->payload)["scanned_roots"],
            ordered_json::parse(null.outcome->payload)["scanned_roots"]);
}

TEST_F(Dispatcher, ARecordThatRepeatsAKeyAnywhereIsRefused) {
  // Holds the fields without their braces, so a case can append another field or wrap the same
  // record twice.
  const std::string good =
      R"("language": "en", "mode": "toggle", "shortcut": "F8", "auto_paste": true, )"
      R"("show_overlay": true)";
  // The message is put together as text because a JSON object built in code keeps one value per
  // key, so the repetition would be lost before it reached the bridge.
  auto message = [&](const std::string& args) {
    return R"({"key": ")" + kKey + R"(", "name": "update_config", "args": )" + args + "}";
  };
  // The repetition sits at three depths: a field of the record, a key of an object inside its
  // list, and the argument name itself. Each error names the repeated key, such as `from` for the
  // nested one, while the argument named stays `config`.
  const struct {
    const char* what;
    std::string args;
    const char* error;
  } cases[] = {
      {"a field given twice", R"({"config": {)" + good + R"(, "language": "pt"}})",
       "invalid args `config` for command `update_config`: duplicate field `language`"},
      {"inside a replacement",
       R"({"config": {)" + good +
           R"(, "word_replacements": [{"from": "a", "to": "b", "from": "c"}]}})",
       "invalid args `config` for command `update_config`: duplicate field `from`"},
      {"the argument itself", R"({"config": {)" + good + R"(}, "config": {)" + good + "}}",
       "invalid args `config` for command `update_config`: duplicate field `config`"},
  };
  const std::string stored = config_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const shell::ReplyOutcome answer = post(message(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, c.error);
  }
  // All three refusals must leave the file untouched; it is compared before the accepted message
  // below rewrites it.
  EXPECT_EQ(config_text(), stored);
  // The same record once, and a repeated key in an unrelated argument.
  const shell::ReplyOutcome saved =
      post(message(R"({"config": {)" + good + R"(}, "other": {"a": 1, "a": 2}})"));
  EXPECT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(app_->state()->config->lock()->language, "en");
}

TEST_F(Dispatcher, RawBytesNameNoArgument) {
  // The message has a `bytes` mark and no `args`. NAME is a placeholder for the command.
  const std::string bytes = R"({"key": ")" + kKey + R"(", "name": "NAME", "bytes": true})";
  auto named = [&](const char* name) {
    std::string text = bytes;
    // The search is case-sensitive, so it passes over the lower-case `name` key and finds the
    // placeholder; 4 is the placeholder's length.
    text.replace(text.find("NAME"), 4, name);
    return text;
  };
  const shell::ReplyOutcome update = post(named("update_config"));
  EXPECT_FALSE(update.ok);
  EXPECT_EQ(update.payload,
            "invalid args `config` for command `update_config`: command update_config expected a "
            "value for key config but the IPC call used a bytes payload");
  // A command that reads no arguments is not bothered by a bytes payload; the refusal above comes
  // from asking for `config`, not from the payload as such.
  const shell::ReplyOutcome version = post(named("get_app_version"));
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.payload, "\"0.3.2\"");
}

// Follows one change through both places it must reach: the file on disk and the record that
// `get_config` returns.
TEST_F(Dispatcher, UpdateConfigLandsInConfigJson) {
  ordered_json sent = full_config();
  sent["language"] = "en";
  sent["mode"] = "toggle";
  sent["shortcut"] = "F8";
  sent["word_replacements"] = ordered_json::array({{{"from", "vírgula"}, {"to", ","}}});
  sent["onboarding_complete"] = false;  // not the settings page's to change
  const Call update = call("update_config", {{"config", sent}});
  ASSERT_TRUE(update.outcome);
  ASSERT_TRUE(update.outcome->ok) << update.outcome->payload;
  EXPECT_EQ(update.outcome->payload, "null");

  // Built from the finished setup and not from `sent`, so `onboarding_complete` is expected to
  // keep its stored value although the page sent false.
  AppConfig expected = testing::setup_done();
  expected.language = "en";
  expected.mode = "toggle";
  expected.shortcut = "F8";
  expected.word_replacements = {{"vírgula", ","}};
  EXPECT_EQ(config_text(), config_file_text(expected));
  const Call read = call("get_config");
  ASSERT_TRUE(read.outcome && read.outcome->ok);
  // The reply is the compact form of the record, while the file has its own layout, hence two
  // different helpers for the same expected values.
  EXPECT_EQ(read.outcome->payload, config_compact_text(expected));
}

// `quit_app` ends the process it runs in, so it has no row in the table of commands above and is
// called through `run_ending_child`, whose result carries the exit code and the text handed over.
TEST_F(Dispatcher, QuitEndsTheProcessAtOnce) {
  const testing::EndedChild ended =
      testing::run_ending_child("texto copiado", [this] { call("quit_app"); });
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.handed_over, "texto copiado");
}

TEST_F(Dispatcher, PasteProbeRepliesWithWhatHappened) {
  const struct {
    const char* name;
    // Prepares the simulated system before it is installed, so each row meets its own failure from
    // the first step of the paste.
    std::function<void(platform::SimPasteSystem&)> arrange;
    bool ok;
    std::string payload;
  } cases[] = {
      {"pasted", [](platform::SimPasteSystem&) {}, true,
       R"("A frase de teste foi copiada e o atalho de colar foi enviado.")"},
      {"no clipboard", [](platform::SimPasteSystem& sim) { sim.set_has_pasteboard(false); },
       false, "Falha ao acessar área de transferência"},
      {"write refused", [](platform::SimPasteSystem& sim) { sim.fail_writes("recusado"); }, false,
       "Falha ao definir texto na área de transferência: recusado"},
      {"no keyboard", [](platform::SimPasteSystem& sim) { sim.set_can_create_simulator(false); },
       false, "Teclado virtual não inicializado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = std::make_shared<platform::SimPasteSystem>();
    c.arrange(*sim);
    install_paste_system(sim);
    const Call result = call("paste_probe");
    // Put back before the assertions, so a row that fails does not leave its arranged system
    // installed for later tests. The local `sim` keeps the replaced one alive for the check of
    // what was pasted.
    install_paste_system(std::make_shared<platform::SimPasteSystem>());
    ASSERT_TRUE(result.outcome) << "never answered";
    // The probe answers within the call in the failing rows as well as in the successful one.
    EXPECT_TRUE(result.answered_in_call);
    EXPECT_EQ(result.outcome->ok, c.ok);
    EXPECT_EQ(result.outcome->payload, c.payload);
    // A failed probe must have pasted nothing at all, and a successful one exactly one text.
    const std::vector<std::string> expected_pasted =
        c.ok ? std::vector<std::string>{"Teste de colar do Velquin."} : std::vector<std::string>{};
    EXPECT_EQ(sim->pasted(), expected_pasted);
  }
}

}  // namespace
}  // namespace velquin
