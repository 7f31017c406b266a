// Clipboard writes and the paste keystroke over the in-memory layer.
#include "paste/paste.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "log_capture.h"
#include "patience.h"

namespace velquin {
namespace {

using platform::PasteKey;
using platform::SimPasteSystem;
using namespace std::chrono_literals;

using Events = std::vector<std::pair<PasteKey, bool>>;

Events events_of(const SimPasteSystem& sim) {
  Events out;
  for (const auto& event : sim.key_events()) out.emplace_back(event.key, event.down);
  return out;
}

const Events kPasteShortcut = {
    {PasteKey::modifier, true}, {PasteKey::v, true}, {PasteKey::v, false}, {PasteKey::modifier, false}};

class Paste : public ::testing::Test {
 protected:
  void SetUp() override { install_paste_system(sim_); }
  void TearDown() override { install_paste_system(std::make_shared<SimPasteSystem>()); }

  std::shared_ptr<SimPasteSystem> sim_ = std::make_shared<SimPasteSystem>();
};

TEST_F(Paste, PastesWithTheShortcutAndLogsIt) {
  testing::LogCapture logs;
  ASSERT_TRUE(paste_text("olá mundo"));
  EXPECT_EQ(sim_->clipboard(), "olá mundo");
  EXPECT_EQ(events_of(*sim_), kPasteShortcut);
  EXPECT_EQ(sim_->pasted(), std::vector<std::string>{"olá mundo"});
  EXPECT_TRUE(logs.contains(spdlog::level::info, "velquin_lib::paste",
                            "Texto colado com sucesso na aplicação ativa."));
}

TEST_F(Paste, EmptyTextTouchesNeitherClipboardNorKeyboard) {
  ASSERT_TRUE(set_clipboard_text("antes"));
  ASSERT_TRUE(set_clipboard_text(""));
  ASSERT_TRUE(paste_text(""));
  EXPECT_EQ(sim_->clipboard(), "antes");
  EXPECT_EQ(sim_->writes(), std::vector<std::string>{"antes"});
  EXPECT_TRUE(sim_->key_events().empty());
}

TEST_F(Paste, SetClipboardSendsNoKeysAndNothingRestoresTheOldText) {
  ASSERT_TRUE(set_clipboard_text("primeiro"));
  ASSERT_TRUE(paste_text("segundo"));
  ASSERT_TRUE(paste_text("terceiro"));
  EXPECT_EQ(sim_->clipboard(), "terceiro");
  EXPECT_EQ(sim_->pasted(), (std::vector<std::string>{"segundo", "terceiro"}));
  // The pasteboard is looked up once and kept.
  EXPECT_EQ(sim_->pasteboard_lookups(), 1);
}

TEST_F(Paste, FailedClipboardSendsNoKeys) {
  sim_->set_has_pasteboard(false);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<void> result = paste_text("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Falha ao acessar área de transferência");
    EXPECT_EQ(set_clipboard_text("x").error(), "Falha ao acessar área de transferência");
  }
  // Not found is not remembered: every call asks again.
  EXPECT_EQ(sim_->pasteboard_lookups(), 4);

  sim_->set_has_pasteboard(true);
  sim_->fail_writes("NSPasteboard#writeObjects: returned false");
  Result<void> refused = paste_text("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Falha ao definir texto na área de transferência: NSPasteboard#writeObjects: returned "
            "false");
  EXPECT_TRUE(sim_->key_events().empty());
}

TEST_F(Paste, WithoutAKeyboardSimulatorTheTextStaysOnTheClipboard) {
  sim_->set_can_create_simulator(false);
  Result<void> result = paste_text("texto");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Teclado virtual não inicializado");
  EXPECT_EQ(sim_->clipboard(), "texto");
  // The thread tries again at its next paste.
  sim_->set_can_create_simulator(true);
  ASSERT_TRUE(paste_text("texto"));
  ASSERT_TRUE(paste_text("outro"));
  EXPECT_EQ(sim_->simulators_created(), 1);
  std::thread([] { ASSERT_TRUE(paste_text("noutra thread")); }).join();
  EXPECT_EQ(sim_->simulators_created(), 2);
}

TEST_F(Paste, RefusedKeyEventsStillReportSuccess) {
  sim_->fail_key_events(true);
  EXPECT_TRUE(paste_text("x"));
  EXPECT_EQ(sim_->clipboard(), "x");
}

TEST_F(Paste, OverlappingPastesEachPasteTheirOwnText) {
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) texts.push_back("texto " + std::to_string(i));
  std::vector<std::thread> threads;
  for (const std::string& text : texts) {
    threads.emplace_back([&text] { EXPECT_TRUE(paste_text(text)); });
  }
  // A clipboard write from elsewhere must not land between a paste's write
  // and its keystroke either.
  threads.emplace_back([] { EXPECT_TRUE(set_clipboard_text("só copiado")); });
  for (auto& thread : threads) thread.join();

  std::vector<std::string> pasted = sim_->pasted();
  std::sort(pasted.begin(), pasted.end());
  EXPECT_EQ(pasted, texts);
}

// Moves the clock to just before a deadline and lets the paster react: when
// its timer fired early it has acted (or ended) by the time this returns.
void advance_just_before(FakeClock& clock, Clock::duration span) {
  clock.advance(span);
  ASSERT_TRUE(clock.await_waiters(1, testing::patience())) << "the paster went on early";
}

TEST_F(Paste, KeysFollowTheClipboardAfter30msAndEachOther8msApart) {
  FakeClock clock;
  install_paste_system(sim_, clock);
  std::thread paster([] { EXPECT_TRUE(paste_text("x")); });

  clock.await_waiters(1);
  EXPECT_EQ(sim_->writes(), std::vector<std::string>{"x"});
  advance_just_before(clock, 29ms);
  EXPECT_TRUE(sim_->key_events().empty());
  clock.advance(1ms);
  sim_->await_key_events(1);

  clock.await_waiters(1);
  advance_just_before(clock, 7ms);
  EXPECT_EQ(sim_->key_events().size(), 1u);
  clock.advance(1ms);
  sim_->await_key_events(3);

  clock.await_waiters(1);
  advance_just_before(clock, 7ms);
  EXPECT_EQ(sim_->key_events().size(), 3u);
  clock.advance(1ms);
  paster.join();
  EXPECT_EQ(events_of(*sim_), kPasteShortcut);
}

// A modifier held by the user (the dictation key of the next sentence) would
// turn Control+V into another shortcut: the keystroke waits for it.
class HeldModifier : public Paste {
 protected:
  void SetUp() override {
    install_paste_system(sim_, clock_);
    sim_->hold_modifier(true);
    paster_ = std::thread([this] {
      result_ = paste_text("primeiro");
      done_ = true;
    });
    // However the paste begins, it comes to look at the keys and wait (a
    // paster that settles the clipboard first does so after 30 ms).
    for (;;) {
      ASSERT_TRUE(clock_.await_waiters(1, testing::patience())) << "the paster did not wait";
      if (sim_->await_modifier_checks(1, 0s)) break;
      clock_.advance(30ms);
    }
  }
  void TearDown() override {
    // A paster that went another way than the test expected may still sleep
    // on the clock.
    while (!done_.load()) {
      (void)clock_.await_waiters(1, testing::patience());
      clock_.advance(3min);
    }
    if (paster_.joinable()) paster_.join();
    Paste::TearDown();
  }

  FakeClock clock_;
  std::thread paster_;
  std::optional<Result<void>> result_;
  std::atomic<bool> done_{false};
};

TEST_F(HeldModifier, TheKeystrokeWaitsForTheKeyToComeUp) {
  testing::LogCapture logs;
  // A long sentence: still waiting, nothing typed, and the clipboard is the
  // user's, who copies something meanwhile.
  for (int i = 0; i < 3; ++i) advance_just_before(clock_, 30s);
  EXPECT_TRUE(sim_->key_events().empty());
  EXPECT_TRUE(sim_->writes().empty());
  sim_->user_copies("copiado pelo usuário");

  sim_->hold_modifier(false);
  clock_.advance(20ms);
  // The write, then the paste timers.
  for (auto step : {30ms, 8ms, 8ms}) {
    ASSERT_TRUE(clock_.await_waiters(1, testing::patience()));
    clock_.advance(step);
  }
  paster_.join();
  ASSERT_TRUE(result_ && *result_) << (result_ ? result_->error() : "");
  EXPECT_EQ(events_of(*sim_), kPasteShortcut);
  EXPECT_EQ(sim_->writes(), std::vector<std::string>{"primeiro"});
  EXPECT_EQ(sim_->pasted(), std::vector<std::string>{"primeiro"});
  EXPECT_TRUE(logs.contains(spdlog::level::info, "velquin_lib::paste",
                            "Texto colado com sucesso na aplicação ativa."));
}

TEST_F(HeldModifier, StillDownAfterTwoMinutesTheTextIsOnlyCopied) {
  testing::LogCapture logs;
  advance_just_before(clock_, 120s - 1ms);
  EXPECT_FALSE(result_.has_value());
  clock_.advance(1ms);
  paster_.join();
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error(),
            "Uma tecla modificadora continuou pressionada; o texto ficou só na área de "
            "transferência");
  EXPECT_TRUE(sim_->key_events().empty());
  EXPECT_EQ(sim_->clipboard(), "primeiro");
  EXPECT_FALSE(logs.contains(spdlog::level::info, "velquin_lib::paste",
                             "Texto colado com sucesso na aplicação ativa."));
}

// A paste that ran out of patience for a held key told the user its text is
// on the clipboard; later writes must not lose it, however long the key is
// held.
class KeptText : public Paste {
 protected:
  enum class Action { paste_held, paste, copy, user_pastes, user_copies };
  struct Step {
    Action action;
    const char* text;
  };

  // On a new layer. Each write succeeds, but for a paste that runs out of
  // patience, which says the text stayed on the clipboard.
  void run(const std::vector<Step>& steps) {
    sim_ = std::make_shared<SimPasteSystem>();
    install_paste_system(sim_, clock_);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.text);
      switch (step.action) {
        case Action::paste_held: {
          Result<void> result = paste_on_clock(step.text, true);
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error(), kModifierHeldText);
          break;
        }
        case Action::paste: {
          Result<void> result = paste_on_clock(step.text, false);
          EXPECT_TRUE(result) << result.error();
          break;
        }
        case Action::copy: {
          Result<void> result = set_clipboard_text(step.text);
          EXPECT_TRUE(result) << result.error();
          break;
        }
        case Action::user_pastes:
          sim_->user_pastes();
          break;
        case Action::user_copies:
          sim_->user_copies(step.text);
          break;
      }
    }
  }

  // With the key held the paste waits out its two minutes; without, it runs
  // its 30 ms and two 8 ms steps.
  Result<void> paste_on_clock(const std::string& text, bool key_held) {
    sim_->hold_modifier(key_held);
    std::future<Result<void>> paste = std::async(std::launch::async, [text] { return paste_text(text); });
    const std::vector<Clock::duration> steps =
        key_held ? std::vector<Clock::duration>{2min} : std::vector<Clock::duration>{30ms, 8ms, 8ms};
    for (Clock::duration step : steps) {
      EXPECT_TRUE(clock_.await_waiters(1, testing::patience())) << text;
      clock_.advance(step);
    }
    if (paste.wait_for(testing::patience()) != std::future_status::ready) {
      ADD_FAILURE() << "the paste of " << text << " waited on";
      // Let go of a paster that went another way, so that the test ends.
      while (paste.wait_for(0s) != std::future_status::ready) {
        (void)clock_.await_waiters(1, testing::patience());
        clock_.advance(3min);
      }
    }
    return paste.get();
  }

  FakeClock clock_;
};

TEST_F(KeptText, TheNextWritesCarryItUntilItIsRead) {
  using A = Action;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> writes;
    std::vector<std::string> pasted;
  };
  const Case cases[] = {
      {"the next paste pastes it first",
       {{A::paste_held, "primeiro"}, {A::paste, "segundo"}, {A::paste, "terceiro"}},
       {"primeiro", "primeirosegundo", "terceiro"},
       {"primeirosegundo", "terceiro"}},
      {"the next copy copies it first",
       {{A::paste_held, "primeiro"}, {A::copy, "segundo"}},
       {"primeiro", "primeirosegundo"},
       {}},
      {"held past the bound twice",
       {{A::paste_held, "primeiro"}, {A::paste_held, "segundo"}, {A::paste, "terceiro"}},
       {"primeiro", "primeirosegundo", "primeirosegundoterceiro"},
       {"primeirosegundoterceiro"}},
      {"a copy elsewhere does not take its place",
       {{A::paste_held, "primeiro"}, {A::user_copies, "outro"}, {A::paste, "segundo"}},
       {"primeiro", "primeirosegundo"},
       {"primeirosegundo"}},
      {"pasted by hand, it is not pasted again",
       {{A::paste_held, "primeiro"}, {A::user_pastes, ""}, {A::paste, "segundo"}},
       {"primeiro", "segundo"},
       {"segundo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run(c.steps));
    EXPECT_EQ(sim_->writes(), c.writes);
    EXPECT_EQ(sim_->pasted(), c.pasted);
  }
}

// The write after a paste. A busy application in front reads the clipboard
// some time after the shortcut; a write before then would have it paste the
// next text instead.
class NextWrite : public Paste {
 protected:
  // A new layer, on which `text` was pasted; a held-back target has not
  // read it yet.
  void paste_first(const std::string& text, bool target_held_back = true) {
    sim_ = std::make_shared<SimPasteSystem>();
    install_paste_system(sim_, clock_);
    sim_->hold_reads_back(target_held_back);
    std::thread paster([&text] { EXPECT_TRUE(paste_text(text)); });
    run_paste_timers();
    paster.join();
    ASSERT_EQ(sim_->writes(), std::vector<std::string>{text});
    ASSERT_EQ(sim_->pasted().empty(), target_held_back);
  }

  // The 30 ms to the shortcut and its two 8 ms steps.
  void run_paste_timers() {
    for (auto step : {30ms, 8ms, 8ms}) {
      ASSERT_TRUE(clock_.await_waiters(1, testing::patience()));
      clock_.advance(step);
    }
  }

  // A writer that still waits is let go, so that the test can end.
  void expect_second_write(const char* failure) {
    if (sim_->await_writes(2, testing::patience())) return;
    ADD_FAILURE() << failure;
    clock_.advance(1min);
  }

  FakeClock clock_;
};

TEST_F(NextWrite, WaitsForTheTargetToRead) {
  struct Case {
    const char* name;
    std::function<Result<void>(const std::string&)> write;
    bool sends_keys;
    std::vector<std::string> pasted;
  };
  const Case cases[] = {
      {"a paste", paste_text, true, {"primeiro", "segundo"}},
      {"a copy", set_clipboard_text, false, {"primeiro"}},
  };
  for (const Case& next : cases) {
    SCOPED_TRACE(next.name);
    ASSERT_NO_FATAL_FAILURE(paste_first("primeiro"));
    std::thread writer([&] { EXPECT_TRUE(next.write("segundo")); });
    EXPECT_TRUE(clock_.await_waiters(1, testing::patience())) << "the write did not wait";
    EXPECT_EQ(sim_->writes(), std::vector<std::string>{"primeiro"});

    sim_->serve_held_reads();
    clock_.advance(5ms);
    expect_second_write("the read did not end the wait");
    if (next.sends_keys) run_paste_timers();
    writer.join();
    EXPECT_EQ(sim_->writes(), (std::vector<std::string>{"primeiro", "segundo"}));
    sim_->serve_held_reads();
    EXPECT_EQ(sim_->pasted(), next.pasted);
  }
}

TEST_F(NextWrite, GoesOnTwoSecondsAfterTheShortcut) {
  ASSERT_NO_FATAL_FAILURE(paste_first("primeiro"));
  std::thread writer([] { EXPECT_TRUE(set_clipboard_text("segundo")); });
  EXPECT_TRUE(clock_.await_waiters(1, testing::patience())) << "the write did not wait";
  // The two seconds count from the v, 8 ms before the paste returned.
  advance_just_before(clock_, 2s - 8ms - 1ms);
  EXPECT_EQ(sim_->writes(), std::vector<std::string>{"primeiro"});
  clock_.advance(1ms);
  expect_second_write("the write waited past the bound");
  writer.join();
  EXPECT_EQ(sim_->clipboard(), "segundo");
}

TEST_F(NextWrite, GoesAtOnceWhenTheTargetReadAtTheShortcut) {
  ASSERT_NO_FATAL_FAILURE(paste_first("primeiro", /*target_held_back=*/false));
  std::thread writer([] { EXPECT_TRUE(set_clipboard_text("segundo")); });
  expect_second_write("the write waited for a text already read");
  writer.join();
}

TEST_F(Paste, PastesWaitingForAHeldKeyKeepTheirOrder) {
  sim_->hold_modifier(true);
  std::thread first([] { EXPECT_TRUE(paste_text("primeiro")); });
  const bool first_waits = sim_->await_modifier_checks(2, testing::patience());
  std::thread second([] { EXPECT_TRUE(paste_text("segundo")); });
  sim_->hold_modifier(false);
  first.join();
  second.join();
  ASSERT_TRUE(first_waits);
  EXPECT_EQ(sim_->writes(), (std::vector<std::string>{"primeiro", "segundo"}));
  EXPECT_EQ(sim_->pasted(), (std::vector<std::string>{"primeiro", "segundo"}));
}

}  // namespace
}  // namespace velquin
