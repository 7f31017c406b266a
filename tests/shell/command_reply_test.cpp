/*
 * Pins down the promise behind a command's reply handle: its sink is called once, with the first
 * answer or, if the handle goes away unanswered, with a rejection naming the command. Moving the
 * handle moves that duty along, also to another thread. The last test covers the JSON text that is
 * sent to pages.
 */
#include "shell/command.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velquin::shell {
namespace {

// The handles it gives out keep a pointer to it, so a Recorder has to outlive them; the tests
// declare it before the scope that holds the replies.
struct Recorder {
  std::vector<ReplyOutcome> outcomes;
  CommandReply reply(const std::string& name) {
    return CommandReply(name, [this](ReplyOutcome o) { outcomes.push_back(std::move(o)); });
  }
};

TEST(CommandReply, FirstAnswerWins) {
  Recorder rec;
  {
    auto reply = rec.reply("get_config");
    EXPECT_TRUE(reply.pending());
    reply.ok({{"language", "pt"}});
    EXPECT_FALSE(reply.pending());
    reply.error("late");
    reply.ok(1);
  }
  ASSERT_EQ(rec.outcomes.size(), 1u);
  EXPECT_TRUE(rec.outcomes[0].ok);
  EXPECT_EQ(rec.outcomes[0].payload, R"({"language":"pt"})");
}

TEST(CommandReply, DroppedUnansweredRejects) {
  Recorder rec;
  { auto reply = rec.reply("verify_speech_model"); }
  ASSERT_EQ(rec.outcomes.size(), 1u);
  EXPECT_FALSE(rec.outcomes[0].ok);
  EXPECT_EQ(rec.outcomes[0].payload, "Command verify_speech_model did not reply");
}

TEST(CommandReply, MovingHandsOverTheObligation) {
  Recorder rec;
  {
    auto first = rec.reply("a");
    CommandReply second(std::move(first));
    EXPECT_FALSE(first.pending());
    EXPECT_TRUE(second.pending());
    first.ok("ignored");  // moved-from: no effect
    EXPECT_TRUE(rec.outcomes.empty());
    second.error("from the new owner");
  }
  ASSERT_EQ(rec.outcomes.size(), 1u);
  EXPECT_EQ(rec.outcomes[0].payload, "from the new owner");
}

TEST(CommandReply, OverwrittenPendingHandleStillSettles) {
  Recorder rec;
  {
    auto target = rec.reply("old");
    auto source = rec.reply("new");
    // The target was still pending, so the assignment first rejects "old" and only then takes over
    // the duty to answer "new".
    target = std::move(source);
    ASSERT_EQ(rec.outcomes.size(), 1u);
    EXPECT_EQ(rec.outcomes[0].payload, "Command old did not reply");
    target.ok(true);
  }
  ASSERT_EQ(rec.outcomes.size(), 2u);
  EXPECT_EQ(rec.outcomes[1].payload, "true");
}

TEST(CommandReply, AnsweredOnAnotherThread) {
  Recorder rec;
  auto reply = rec.reply("finish_capture_test");
  std::thread worker([r = std::move(reply)]() mutable { r.ok({{"heard", true}}); });
  // The outcomes have no lock; joining first makes the worker's write visible here.
  worker.join();
  ASSERT_EQ(rec.outcomes.size(), 1u);
  EXPECT_EQ(rec.outcomes[0].payload, R"({"heard":true})");
}

TEST(CommandReply, SinkThatThrowsDoesNotEscape) {
  CommandReply reply("x", [](ReplyOutcome) { throw std::runtime_error("loop gone"); });
  EXPECT_NO_THROW(reply.ok(1));
  // The answer counts as given although its delivery failed, so the destructor does not try the
  // sink again.
  EXPECT_FALSE(reply.pending());
}

TEST(PageJson, InvalidUtf8IsReplacedNotThrown) {
  std::string text;
  EXPECT_NO_THROW(text = to_page_json({{"text", std::string("caf\xe9 \xff")}}));
  auto back = nlohmann::ordered_json::parse(text);
  // The lone lead byte E9 and the invalid byte FF each become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(back["text"], "caf\xef\xbf\xbd \xef\xbf\xbd");
}

}  // namespace
}  // namespace velquin::shell
