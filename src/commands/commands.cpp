/*
 * Dispatches a page call in three steps: the name is looked up in a fixed table, the row's decode
 * function turns the JSON arguments into a closure, and the closure runs at once or on a thread of
 * its own. Decoding comes first and on the calling thread, so a bad argument is answered without
 * the command's code being reached. The closures own copies of what was decoded, because a task
 * may still be running after the request is gone. The `answer` overloads turn a command's Result
 * into the reply.
 */
#include "commands/commands.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/app_commands.h"
#include "commands/capture_commands.h"
#include "commands/command_args.h"
#include "commands/command_tasks.h"
#include "commands/download_command.h"
#include "commands/model_commands.h"
#include "commands/permission_commands.h"
#include "commands/settings_commands.h"
#include "commands/setup_commands.h"
#include "commands/update_commands.h"
#include "engine/catalog_reply.h"
#include "hotkey/hotkey_listener.h"
#include "settings/config.h"
#include "setup/permission_json.h"

namespace velquin {

namespace {

using commands::CommandArgs;
using shell::CommandReply;
using shell::CommandRequest;

// A command's body with its arguments already decoded.
using Body = std::function<void(AppHandle& app, CommandReply& reply)>;

// `main` runs the body inside invoke_handler and holds the caller until it returns; `task` hands
// it to run_command_task. Only a task's body runs under that function's catch, so an exception
// from a `main` body passes through invoke_handler to its caller.
enum class Runs { main, task };

// One row of the command table. `decode` is a plain function pointer, which lets the table be
// constexpr.
struct Command {
  std::string_view name;
  Runs runs;
  // The body, or the argument error that stops the call before it runs.
  Result<Body> (*decode)(const CommandRequest& request);
};

// Separate from the template below because a Result<void> carries no value to give to `ok`.
void answer(CommandReply& reply, const Result<void>& result) {
  if (result) {
    reply.ok(nullptr);
  } else {
    reply.error(result.error());
  }
}

// For values that `ok` takes as they stand; a record that needs its own JSON writer goes through
// the three-argument overload.
template <class T>
void answer(CommandReply& reply, const Result<T>& result) {
  if (result) {
    reply.ok(*result);
  } else {
    reply.error(result.error());
  }
}

// A record's reply, written by its own writer.
template <class T, class Write>
void answer(CommandReply& reply, const Result<T>& result, Write write) {
  if (result) {
    reply.ok(write(*result));
  } else {
    reply.error(result.error());
  }
}

// A decoder with an unnamed request takes no arguments: it cannot fail, and whatever the page
// sends along is ignored.
Result<Body> get_config_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::get_config(*app.state()));
  });
}

Result<Body> update_config_call(const CommandRequest& request) {
  // Read by the settings file's own rules, so the page's record is held to
  // what config.json is.
  auto config = CommandArgs(request).record("config", config_from_json);
  if (!config) return make_error(config.error());
  return Body([config = std::move(*config)](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::update_config(*app.state(), config));
  });
}

// The window is taken from the request's label, not from an argument, so a page names no other
// window to hide. The label is copied because the closure keeps no reference to the request.
Result<Body> hide_window_call(const CommandRequest& request) {
  return Body([label = request.window_label](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::hide_window(app, label));
  });
}

Result<Body> reveal_app_in_finder_call(const CommandRequest&) {
  return Body(
      [](AppHandle&, CommandReply& reply) { answer(reply, commands::reveal_app_in_finder()); });
}

Result<Body> relaunch_app_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) {
    // Once the restart is under way the call is never answered: the page
    // goes with the old process, and a failure it saw would undo what it
    // stored for the new one.
    if (auto restarting = commands::relaunch_app(app); !restarting) {
      // Here the old process goes on running, so its page is still there to receive the error.
      reply.error(restarting.error());
    } else {
      reply.leave_unanswered();
    }
  });
}

Result<Body> get_app_version_call(const CommandRequest&) {
  return Body([](AppHandle&, CommandReply& reply) { reply.ok(commands::app_version()); });
}

Result<Body> get_inference_backend_call(const CommandRequest&) {
  return Body([](AppHandle&, CommandReply& reply) { reply.ok(commands::inference_backend()); });
}

// The reply stays untouched: quit_app ends the process, and the page goes with it.
Result<Body> quit_app_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply&) { commands::quit_app(app); });
}

// The catalog comes as JSON text and is parsed again, so that the page receives a structure and
// not one long string. The text therefore has to be valid JSON.
Result<Body> get_model_catalog_call(const CommandRequest&) {
  return Body(
      [](AppHandle&, CommandReply& reply) { reply.ok(json::Json::parse(get_model_catalog())); });
}

// `on` must be given: absent or null is refused, unlike `force` of check_for_update, which then
// counts as false.
Result<Body> set_hotkey_observe_call(const CommandRequest& request) {
  auto on = CommandArgs(request).boolean("on");
  if (!on) return make_error(on.error());
  return Body([on = *on](AppHandle& app, CommandReply& reply) {
    set_hotkey_observe(*app.state(), on);
    reply.ok(nullptr);
  });
}

// An absent or null `customFolder` reaches the scan as no folder. An empty string is a value and
// is passed on as one.
Result<Body> scan_for_models_call(const CommandRequest& request) {
  auto folder = CommandArgs(request).optional_text("customFolder");
  if (!folder) return make_error(folder.error());
  return Body([folder = std::move(*folder)](AppHandle& app, CommandReply& reply) {
    answer(reply, scan_for_models(app, folder));
  });
}

// Arguments are read in order and the first bad one ends the decoding: with both missing, the
// error names `url`.
Result<Body> download_model_call(const CommandRequest& request) {
  const CommandArgs args(request);
  auto url = args.text("url");
  if (!url) return make_error(url.error());
  auto filename = args.text("filename");
  if (!filename) return make_error(filename.error());
  return Body([url = std::move(*url), filename = std::move(*filename)](AppHandle& app,
                                                                       CommandReply& reply) {
    answer(reply, download_model(app, url, filename));
  });
}

// delete_model_file and verify_speech_model take the same one argument.
template <Result<void> (*Run)(AppHandle&, const std::string&)>
Result<Body> model_file_call(const CommandRequest& request) {
  auto filename = CommandArgs(request).text("filename");
  if (!filename) return make_error(filename.error());
  return Body([filename = std::move(*filename)](AppHandle& app, CommandReply& reply) {
    // `Run` is a template argument because a lambda that captured it could not become the table's
    // plain function pointer. Each command gets a function of its own this way.
    answer(reply, Run(app, filename));
  });
}

Result<Body> get_setup_status_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::get_setup_status(app), setup_status_json);
  });
}

// Nothing is saved unless all four arguments decode, and only `secondaryLanguage` may be absent or
// null. A call lacking both `shortcut` and `mode` is refused for `shortcut`, the first one read.
// Only the types are checked here, so any string passes as `mode`.
Result<Body> save_setup_progress_call(const CommandRequest& request) {
  const CommandArgs args(request);
  auto language = args.text("language");
  if (!language) return make_error(language.error());
  auto secondary = args.optional_text("secondaryLanguage");
  if (!secondary) return make_error(secondary.error());
  auto shortcut = args.text("shortcut");
  if (!shortcut) return make_error(shortcut.error());
  auto mode = args.text("mode");
  if (!mode) return make_error(mode.error());
  return Body([language = std::move(*language), secondary = std::move(*secondary),
               shortcut = std::move(*shortcut),
               mode = std::move(*mode)](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::save_setup_progress(app, language, secondary, shortcut, mode),
           setup_status_json);
  });
}

// The page sends one `finish` object, and setup_finish_from_json judges it whole, so a record it
// refuses stops the call before complete_onboarding runs.
Result<Body> complete_onboarding_call(const CommandRequest& request) {
  auto finish = CommandArgs(request).record("finish", setup_finish_from_json);
  if (!finish) return make_error(finish.error());
  return Body([finish = std::move(*finish)](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::complete_onboarding(app, finish));
  });
}

// The list is required even when nothing was skipped: absent or null is refused and not taken for
// an empty list.
Result<Body> finish_permission_repair_call(const CommandRequest& request) {
  auto skipped = CommandArgs(request).text_list("skipped");
  if (!skipped) return make_error(skipped.error());
  return Body([skipped = std::move(*skipped)](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::finish_permission_repair(app, skipped));
  });
}

Result<Body> check_setup_permissions_call(const CommandRequest&) {
  return Body([](AppHandle&, CommandReply& reply) {
    answer(reply, commands::check_setup_permissions(), permission_list_json);
  });
}

// Any string decodes as an `id`; whether it names a permission is not checked at this step.
Result<Body> request_permission_call(const CommandRequest& request) {
  auto id = CommandArgs(request).text("id");
  if (!id) return make_error(id.error());
  return Body([id = std::move(*id)](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::request_permission(app, id), permission_status_json);
  });
}

Result<Body> open_permission_settings_call(const CommandRequest& request) {
  auto id = CommandArgs(request).text("id");
  if (!id) return make_error(id.error());
  return Body([id = std::move(*id)](AppHandle&, CommandReply& reply) {
    answer(reply, commands::open_permission_settings(id));
  });
}

Result<Body> start_capture_test_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::start_capture_test(app));
  });
}

// finish_capture_test blocks until the transcription is done, so its table row makes it a task; on
// the main thread the wait would hold up the windows. The pool is left at its default.
Result<Body> finish_capture_test_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) {
    answer(reply, commands::finish_capture_test(app), capture_report_json);
  });
}

Result<Body> paste_probe_call(const CommandRequest&) {
  return Body([](AppHandle&, CommandReply& reply) { answer(reply, commands::paste_probe()); });
}

// trigger_dictation returns nothing, so this answer confirms that the toggle was called, not that
// a dictation began or ended.
Result<Body> trigger_dictation_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) {
    commands::trigger_dictation(app);
    reply.ok(nullptr);
  });
}

// Absent or null means false, but a value of another type, such as the string "true", is refused.
Result<Body> check_for_update_call(const CommandRequest& request) {
  auto force = CommandArgs(request).flag("force");
  if (!force) return make_error(force.error());
  return Body([force = *force](AppHandle&, CommandReply& reply) {
    answer(reply, commands::check_for_update(updater::update_checker(), force));
  });
}

Result<Body> install_update_call(const CommandRequest&) {
  return Body([](AppHandle& app, CommandReply& reply) { answer(reply, commands::install_update(app)); });
}

// The update checker and the opener are fetched when the body runs, on the task's thread, and not
// while decoding.
Result<Body> open_release_page_call(const CommandRequest&) {
  return Body([](AppHandle&, CommandReply& reply) {
    answer(reply, commands::open_release_page(updater::update_checker(), *platform::opener()));
  });
}

// The names are matched exactly: case and spaces count.
constexpr Command kCommands[] = {
    {"get_config", Runs::main, get_config_call},
    {"update_config", Runs::main, update_config_call},
    {"hide_window", Runs::main, hide_window_call},
    {"reveal_app_in_finder", Runs::main, reveal_app_in_finder_call},
    {"relaunch_app", Runs::main, relaunch_app_call},
    {"get_app_version", Runs::main, get_app_version_call},
    {"get_inference_backend", Runs::main, get_inference_backend_call},
    {"quit_app", Runs::main, quit_app_call},
    {"get_setup_status", Runs::main, get_setup_status_call},
    {"save_setup_progress", Runs::main, save_setup_progress_call},
    {"complete_onboarding", Runs::main, complete_onboarding_call},
    {"finish_permission_repair", Runs::main, finish_permission_repair_call},
    {"check_setup_permissions", Runs::task, check_setup_permissions_call},
    {"request_permission", Runs::task, request_permission_call},
    {"open_permission_settings", Runs::main, open_permission_settings_call},
    {"get_model_catalog", Runs::main, get_model_catalog_call},
    {"scan_for_models", Runs::task, scan_for_models_call},
    {"download_model", Runs::task, download_model_call},
    {"delete_model_file", Runs::main, model_file_call<delete_model_file>},
    {"verify_speech_model", Runs::task, model_file_call<verify_speech_model>},
    {"start_capture_test", Runs::main, start_capture_test_call},
    {"finish_capture_test", Runs::task, finish_capture_test_call},
    {"paste_probe", Runs::main, paste_probe_call},
    {"trigger_dictation", Runs::main, trigger_dictation_call},
    {"set_hotkey_observe", Runs::main, set_hotkey_observe_call},
    // The release check waits for the network, up to its whole time-out: on
    // the main thread it would hold every window, the menu and a dictation
    // pressed meanwhile.
    {"check_for_update", Runs::task, check_for_update_call},
    {"install_update", Runs::main, install_update_call},
    {"open_release_page", Runs::task, open_release_page_call},
};

// The first match wins, so a second row with the same name would not be reached. The pointer leads
// into the static table and stays valid for the life of the process.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

bool invoke_handler(const std::shared_ptr<AppHandle>& app, CommandRequest& request,
                    CommandReply& reply) {
  const Command* command = find_command(request.name);
  // The name is tested before the application, so an unknown command returns false even when
  // nothing has been started yet.
  if (!command) return false;
  // Bodies dereference the handle and its state without a check of their own; this test is what
  // allows it.
  if (!app || !app->state()) {
    reply.error("Command " + request.name + " failed: the application is not started");
    return true;
  }
  Result<Body> body = command->decode(request);
  if (!body) {
    reply.error(body.error());
  } else if (command->runs == Runs::main) {
    (*body)(*app, reply);
  } else {
    // The reply moves to the task, so the caller's object must not be used to answer after this.
    // `app` is captured as a shared pointer, which keeps the handle alive until the body is
    // released.
    commands::run_command_task(
        std::move(reply), [app, body = std::move(*body)](CommandReply& call) { body(*app, call); });
  }
  // For a task this says only that the call was taken over; the answer may come after the return.
  return true;
}

}  // namespace velquin
