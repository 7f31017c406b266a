// Where the release check shows: the menu's update entry through the
// check's states and the task its selection starts, the start-up check
// eight seconds after setup (on a FakeClock), and the update commands of the
// settings page with their argument rules.
#include "tray/update_entry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/update_commands.h"
#include "log_capture.h"
#include "status/tray_menu_items.h"
#include "tray/startup_check.h"
#include "tray/tray_menu.h"
#include "update_fixtures.h"
#include "patience.h"

namespace velquin {
namespace {

using platform::SimTrayIcon;
using testing::EmittedEvent;
using testing::HttpsTestServer;
using updater::UpdateChecker;

// The recording tray, telling a waiting test when the update entry is set.
class UpdateEntryIcon final : public platform::TrayIcon {
 public:
  explicit UpdateEntryIcon(platform::TrayIconDescription description)
      : sim_(std::move(description)) {}

  const std::string& id() const override { return sim_.id(); }
  void set_tooltip(std::string text) override { sim_.set_tooltip(std::move(text)); }
  void set_title(std::string text) override { sim_.set_title(std::move(text)); }
  void set_item_text(const std::string& item_id, std::string text) override {
    sim_.set_item_text(item_id, std::move(text));
  }
  // Only the entry "update" counts, and only when its enabled flag is set. The simulated icon
  // takes the change before the count goes up, so a waiter that sees the new count also sees the
  // flag; it sees the new text only if the caller sets the text before the flag.
  void set_item_enabled(const std::string& item_id, bool enabled) override {
    sim_.set_item_enabled(item_id, enabled);
    if (item_id != "update") return;
    {
      // The guard ends before the notification, so a woken waiter does not run into a mutex still
      // held here. It protects the counter alone; the simulated icon is reached without it.
      std::lock_guard<std::mutex> guard(mutex_);
      ++updates_;
    }
    changed_.notify_all();
  }
  platform::TrayIconState state() const override { return sim_.state(); }

  std::string update_text() const {
    // state() returns a snapshot by value, and the loop keeps that snapshot alive until it ends. A
    // menu without an "update" entry gives an empty text, not a failure.
    for (const auto& entry : sim_.state().menu) {
      if (entry.id == "update") return entry.text;
    }
    return "";
  }
  // The entry's text once it has been set `count` times in all.
  std::string await_update_text(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result of the wait is not looked at: when patience runs out the caller still gets the
    // current text, and its own comparison then fails showing that text. The count runs from the
    // icon's construction, so waiting for 1 means the first change only as long as building the
    // menu does not set the flag itself.
    changed_.wait_for(lock, velquin::testing::patience(), [&] { return updates_ >= count; });
    lock.unlock();
    return update_text();
  }

 private:
  SimTrayIcon sim_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t updates_ = 0;
};

std::string update_entry_text(const UpdateEntryIcon& icon) { return icon.update_text(); }

// Flattens events to comparable words: an "update-status" whose state is "error" becomes
// "update-status:error", another event keeps its bare name. A status without a state ends in a
// lone colon, so it cannot pass for a complete one.
std::vector<std::string> names(const std::vector<EmittedEvent>& events) {
  std::vector<std::string> found;
  for (const auto& e : events) {
    found.push_back(e.event +
                    (e.event == "update-status" ? ":" + e.payload.value("state", "") : ""));
  }
  return found;
}

class UpdateEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory keeps a second pointer to the icon it hands over, so the tests read the very
    // icon that the menu code writes to.
    auto built = build_tray_icon(*app_, [&](platform::TrayIconDescription asked) {
      icon_ = std::make_shared<UpdateEntryIcon>(std::move(asked));
      return Result<std::shared_ptr<platform::TrayIcon>>(icon_);
    });
    ASSERT_TRUE(built);
  }
  // The registered icon and the menu items are reached through free functions and outlive a
  // fixture unless taken down here; the next test in this process would meet this one's menu. The
  // lock comes back null when the items are already gone.
  void TearDown() override {
    platform::unregister_tray_icon(kTrayIconId);
    if (auto items = tray_menu_items().lock()) items->reset();
  }

  // Writes the tag into the manifest exactly as given, so a leading "v" reaches the checker. The
  // address of the asset ends in /image, which nothing here puts on the server: no test of this
  // fixture gets as far as a download. A later call replaces the manifest.
  void publish(const std::string& tag) {
    https_.server().put_file("release.json", R"({"tag": ")" + tag + R"(", "assets": [{"name": ")" +
                                                 updater::preferred_asset_names().at(0) +
                                                 R"(", "browser_download_url": ")" +
                                                 https_.server().base("plain") + "/image\"}]}");
  }

  // Runs the task of the menu entry with the fixture's own checker, so a test decides which server
  // answers and what time it is.
  void select_update(UpdateChecker& checker) { tray_update_task(*app_, checker, platform_, gate_); }

  testing::IsolatedHome home_;
  HttpsTestServer https_;
  // The checker's time, by which a kept answer ages. The delay of the start-up check runs on
  // another clock, the one inside app_, so advancing one does not move the other.
  FakeClock clock_;
  // Built from the server and the clock above, so it has to stay declared after both.
  UpdateChecker checker_{https_.release_server(), clock_};
  updater::InstallationGate gate_;
  std::shared_ptr<testing::UpdateTestApp> app_ = std::make_shared<testing::UpdateTestApp>();
  // Running from a bare executable: an installation is refused before any
  // download.
  std::shared_ptr<platform::SimUpdatePlatform> platform_ =
      std::make_shared<platform::SimUpdatePlatform>("/opt/velquin/velquin", std::nullopt);
  std::shared_ptr<UpdateEntryIcon> icon_;
};

TEST_F(UpdateEntry, LabelFollowsTheCheck) {
  EXPECT_EQ(update_entry_text(*icon_), "Verificar atualizações...");
  updater::UpdateStatus status;
  status.current_version = "0.3.2";
  status.latest_version = "0.4.0";
  status.update_available = true;
  set_update_menu_label(status);
  EXPECT_EQ(update_entry_text(*icon_), "Atualizar para v0.4.0\u2026");
  // The latest version stays 0.4.0 while the flag goes down: the text must then come from
  // current_version, 0.3.2, and the "v" is added by the label.
  status.update_available = false;
  set_update_menu_label(status);
  EXPECT_EQ(update_entry_text(*icon_), "Versão em dia (v0.3.2)");

  // Without a menu nothing is set and nothing fails.
  if (auto items = tray_menu_items().lock()) items->reset();
  set_update_menu_label(status);
}

TEST_F(UpdateEntry, TheMenusUpdateEntryStartsTheTask) {
  // The process's checker, with no release server in the test environment.
  on_tray_menu_event(*app_, "update");
  const auto events = app_->await_events(1);
  ASSERT_EQ(names(events), std::vector<std::string>{"update-status:error"});
  EXPECT_EQ(events[0].payload.value("message", ""),
            "Falha ao consultar atualizações: nenhum servidor de releases foi configurado nesta "
            "versão do Velquin");
}

TEST_F(UpdateEntry, NoNewReleaseShowsUpToDateAndSendsOnlyTheCheck) {
  // The tag equals the running version once its "v" is dropped, which is why the event below
  // carries "0.3.2" and not "v0.3.2".
  publish("v0.3.2");
  select_update(checker_);
  const auto events = app_->await_events(1);
  EXPECT_EQ(names(events), std::vector<std::string>{"update-check"});
  EXPECT_EQ(events[0].payload.value("latest_version", ""), "0.3.2");
  EXPECT_EQ(update_entry_text(*icon_), "Versão em dia (v0.3.2)");
  EXPECT_TRUE(app_->windows_asked().empty());
}

TEST_F(UpdateEntry, AnUnreachableServerSendsTheErrorWithoutOpeningAWindow) {
  testing::LogCapture logs;
  testing::ClosedPort closed;
  std::string base = closed.base();
  UpdateChecker unreachable({base.replace(0, 4, "https"), ""}, clock_);
  select_update(unreachable);
  const auto events = app_->await_events(1);
  ASSERT_EQ(names(events), std::vector<std::string>{"update-status:error"});
  const std::string message = events[0].payload.value("message", "");
  // rfind with position 0 is a starts-with test. The rest of the message is the network's own
  // wording, so it is compared only with the log line, which must carry the same text.
  EXPECT_EQ(message.rfind("Falha ao consultar atualizações: ", 0), 0u) << message;
  EXPECT_EQ(logs.await_line(spdlog::level::warn, "velquin_lib::tray", "Verificar atualizações: "),
            "Verificar atualizações: " + message);
  EXPECT_EQ(update_entry_text(*icon_), "Verificar atualizações...");
  EXPECT_TRUE(app_->windows_asked().empty());
}

TEST_F(UpdateEntry, AFailedInstallationSendsItsErrorAndOpensTheMainWindow) {
  testing::LogCapture logs;
  publish("0.4.0");
  select_update(checker_);
  // Three events in order: the check finds 0.4.0, the download is announced before the
  // installation starts, and the installation then refuses the bare executable. The announcement
  // is therefore no sign that bytes were fetched.
  const auto events = app_->await_events(3);
  ASSERT_EQ(names(events), (std::vector<std::string>{"update-check", "update-status:downloading",
                                                     "update-status:error"}));
  EXPECT_EQ(events[1].payload.dump(), R"({"message":"Baixando v0.4.0…","state":"downloading"})");
  EXPECT_EQ(events[2].payload.value("message", ""),
            "Abra o Velquin instalado em Aplicativos antes de atualizar.");
  // The check itself succeeded, so the offer stays in the menu after the failed installation and
  // can be selected again.
  EXPECT_EQ(update_entry_text(*icon_), "Atualizar para v0.4.0\u2026");
  EXPECT_EQ(logs.await_line(spdlog::level::warn, "velquin_lib::tray", "Instalar atualização: "),
            "Instalar atualização: Abra o Velquin instalado em Aplicativos antes de atualizar.");
  EXPECT_EQ(app_->await_windows_asked(1), std::vector<std::string>{"settings"});
}

TEST_F(UpdateEntry, AKeptUpdateGoesStraightToTheInstallationWhichAsksAgain) {
  testing::LogCapture logs;
  publish("0.4.0");
  // Fills the checker directly. This path does not touch the menu, which is why the entry still
  // shows its first text at the end of the test.
  ASSERT_TRUE(checker_.check(false));
  // Older than six hours: the entry does not look at the age.
  clock_.advance(std::chrono::hours(7));
  publish("0.3.2");
  select_update(checker_);
  const auto events = app_->await_events(2);
  ASSERT_EQ(names(events), (std::vector<std::string>{"update-check", "update-status:downloading"}));
  // The server already says 0.3.2, so 0.4.0 can only come from the kept answer. The installation
  // then asks the server again and finds nothing newer.
  EXPECT_EQ(events[0].payload.value("latest_version", ""), "0.4.0");
  // The installation's own forced check finds nothing to install and ends
  // without a word to the pages; the entry keeps its text.
  EXPECT_EQ(logs.await_line(spdlog::level::debug, "velquin_lib::tray", "Nada a instalar: "),
            "Nada a instalar: Você já está na versão mais recente (0.3.2).");
  // Counted only after the log line above, which marks the end of the task; counted earlier, a
  // late third event could slip by.
  EXPECT_EQ(app_->events().size(), 2u);
  EXPECT_EQ(update_entry_text(*icon_), "Verificar atualizações...");
  EXPECT_TRUE(app_->windows_asked().empty());
}

TEST_F(UpdateEntry, TheStartupCheckRunsEightSecondsAfterSetup) {
  publish("0.4.0");
  updater_startup_check(*app_, checker_);
  // The check must already be waiting on the clock before time moves. Advanced too early, the
  // clock would start the wait at the later time and the eight seconds would not be over when the
  // test expects it.
  app_->clock().await_waiters(1);
  app_->clock().advance(kStartupCheckDelay - std::chrono::milliseconds(1));
  // One millisecond short of the delay, 7999 of 8000, the waiter is still there, so the empty
  // request list means "not yet due" and not "not yet noticed".
  app_->clock().await_waiters(1);
  EXPECT_TRUE(https_.server().requests().empty());

  app_->clock().advance(std::chrono::milliseconds(1));
  const auto events = app_->await_events(1);
  EXPECT_EQ(names(events), std::vector<std::string>{"update-check"});
  EXPECT_EQ(events[0].payload.value("latest_version", ""), "0.4.0");
  // The label is awaited on its own because the event's arrival does not show that the menu has
  // been set too.
  EXPECT_EQ(icon_->await_update_text(1), "Atualizar para v0.4.0\u2026");
  EXPECT_EQ(https_.server().requests().size(), 1u);
}

TEST_F(UpdateEntry, AFailedStartupCheckIsOnlyLogged) {
  testing::LogCapture logs;
  // The server's own authority is passed, so the connection is accepted and the failure is the
  // HTTP answer 503, not the certificate.
  UpdateChecker unreachable({https_.server().base("status=503"), https_.certificates().authority},
                            clock_);
  updater_startup_check(*app_, unreachable);
  app_->clock().await_waiters(1);
  app_->clock().advance(kStartupCheckDelay);
  EXPECT_EQ(
      logs.await_line(spdlog::level::warn, "velquin_lib::updater", "Checagem de atualização: "),
      "Checagem de atualização: Servidor de releases respondeu HTTP 503 Service Unavailable");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(update_entry_text(*icon_), "Verificar atualizações...");
}

TEST_F(UpdateEntry, PageCommandsCheckAndOpenOnlyHttpsReleasePages) {
  https_.server().put_file(
      "release.json", R"({"tag": "0.4.0", "releaseUrl": " https://notes.example.org/0.4.0 "})");
  auto checked = commands::check_for_update(checker_, false);
  ASSERT_TRUE(checked) << checked.error();
  // The check hands the address on as published, spaces included; the trimming shows only in what
  // the opener receives below.
  EXPECT_EQ((*checked)["release_url"], " https://notes.example.org/0.4.0 ");
  EXPECT_EQ(update_entry_text(*icon_), "Atualizar para v0.4.0\u2026");

  platform::SimOpener opener;
  ASSERT_TRUE(commands::open_release_page(checker_, opener));
  https_.server().put_file("release.json", R"({"tag": "0.4.0", "releaseUrl": "--help"})");
  // Forced, since the clock has not moved and the first answer would otherwise still serve. The
  // new address "--help" is not an https one, so the page under the server's own base is opened
  // and the opener never sees a word that looks like an option.
  ASSERT_TRUE(commands::check_for_update(checker_, true));
  ASSERT_TRUE(commands::open_release_page(checker_, opener));
  EXPECT_EQ(opener.opened_links(),
            (std::vector<std::string>{"https://notes.example.org/0.4.0",
                                      https_.server().base("plain") + "/releases/0.4.0.html"}));

  opener.fail_with("No such file or directory (os error 2)");
  auto failed = commands::open_release_page(checker_, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Não foi possível abrir o link: No such file or directory (os error 2)");

  // This checker has no kept answer, so opening the page has to check first. The opener is still
  // set to fail, yet the error is the server's 404: the check's failure ends the command before
  // the opener is reached.
  UpdateChecker unreachable({https_.server().base("status=404"), https_.certificates().authority},
                            clock_);
  auto unchecked = commands::open_release_page(unreachable, opener);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error(), "Servidor de releases respondeu HTTP 404 Not Found");
}

TEST_F(UpdateEntry, ForceIsABooleanNullOrAbsent) {
  struct Case {
    std::string name;
    nlohmann::ordered_json args;
    std::string want;
  };
  // The process's checker has no release server in the test environment;
  // each accepted call reaches it and fails the same way.
  const std::string no_server =
      "Falha ao consultar atualizações: nenhum servidor de releases foi configurado nesta "
      "versão do Velquin";
  // Null, absent, false and true all get past the argument check and fail later for want of a
  // server. A string or a number is refused with the type it had, so 1 is not taken for true.
  const std::vector<Case> cases = {
      {"check_for_update", nlohmann::ordered_json::object(), no_server},
      {"check_for_update", {{"force", nullptr}}, no_server},
      {"check_for_update", {{"force", false}}, no_server},
      {"check_for_update", {{"force", true}}, no_server},
      {"check_for_update",
       {{"force", "yes"}},
       "invalid args `force` for command `check_for_update`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"check_for_update",
       {{"force", 1}},
       "invalid args `force` for command `check_for_update`: invalid type: integer `1`, expected a "
       "boolean"},
      {"open_release_page", nlohmann::ordered_json::object(), no_server},
      {"install_update", nlohmann::ordered_json::object(), no_server},
  };
  for (const Case& c : cases) {
    // The check's commands answer from a thread of their own.
    auto answered = std::make_shared<std::promise<std::string>>();
    // The promise is shared with the reply's callback, which may run on another thread after the
    // block below has ended.
    std::future<std::string> got = answered->get_future();
    {
      shell::CommandRequest request{c.name, c.args, "settings"};
      shell::CommandReply reply(c.name, [answered](shell::ReplyOutcome outcome) {
        // The "ok " prefix keeps a successful answer from matching an expected error text.
        answered->set_value(outcome.ok ? "ok " + outcome.payload : outcome.payload);
      });
      std::shared_ptr<AppHandle> app = app_;
      // True means that the command was taken, not that it succeeded: the calls with refused
      // arguments return true as well and carry their error in the reply.
      EXPECT_TRUE(invoke_handler(app, request, reply)) << c.name;
    }
    // A bounded wait first, because get() on a reply that never comes would block the whole run.
    ASSERT_EQ(got.wait_for(velquin::testing::patience()), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), c.want) << c.name << " " << c.args.dump();
  }
  EXPECT_EQ(update_entry_text(*icon_), "Verificar atualizações...");
}

// The page's check, through the dispatcher, against the process's checker on
// a server that holds its answer: the main thread answers other calls (as it
// takes a dictation key) while the check waits, and the check answers when
// the server lets its answer go.
TEST_F(UpdateEntry, APageCheckWaitsOffTheMainThread) {
  https_.server().put_file("release.json", R"({"tag": "0.4.0"})");
  testing::ScopedEnv env;
  env.set("VELQUIN_RELEASE_SERVER", https_.server().base("hold=answer:1"));
  env.set("VELQUIN_RELEASE_CA_FILE", https_.certificates().authority.string());
  std::shared_ptr<AppHandle> app = app_;

  auto check_answer = std::make_shared<std::promise<shell::ReplyOutcome>>();
  std::future<shell::ReplyOutcome> checked = check_answer->get_future();
  {
    shell::CommandRequest request{"check_for_update", {{"force", true}}, "settings"};
    shell::CommandReply reply("check_for_update", [check_answer](shell::ReplyOutcome outcome) {
      check_answer->set_value(std::move(outcome));
    });
    ASSERT_TRUE(invoke_handler(app, request, reply));
  }
  // Once the server holds the request, the check is truly under way; a call made before that could
  // be answered simply because the check had not begun.
  ASSERT_TRUE(https_.server().await_held("answer"));

  std::optional<shell::ReplyOutcome> version;
  {
    shell::CommandRequest request{"get_app_version", nlohmann::ordered_json::object(), "settings"};
    // The callback writes to a local by reference, and the test reads it right after the call
    // without waiting. It passes only if this command is answered before invoke_handler returns.
    shell::CommandReply reply("get_app_version",
                              [&](shell::ReplyOutcome outcome) { version = std::move(outcome); });
    ASSERT_TRUE(invoke_handler(app, request, reply));
  }
  ASSERT_TRUE(version) << "not answered while the check waits";
  EXPECT_EQ(version->payload, "\"0.3.2\"");
  // A wait of zero seconds only asks whether the answer is there; a timeout proves that the check
  // was still pending when the version came back.
  EXPECT_EQ(checked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  https_.server().release("answer");
  ASSERT_EQ(checked.wait_for(velquin::testing::patience()), std::future_status::ready);
  const shell::ReplyOutcome outcome = checked.get();
  ASSERT_TRUE(outcome.ok) << outcome.payload;
  EXPECT_EQ(nlohmann::ordered_json::parse(outcome.payload).value("latest_version", ""), "0.4.0");
  EXPECT_EQ(icon_->await_update_text(1), "Atualizar para v0.4.0\u2026");
}

}  // namespace
}  // namespace velquin
