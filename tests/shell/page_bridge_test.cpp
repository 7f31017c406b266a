/*
 * Exercises the path of a page's call into the program: the sender's address and window label are
 * checked, then the key, then the message's shape, and only then does the dispatcher run. Whatever
 * happens on the way, the sink receives one outcome, which is encoded as JSON for the page. The
 * remaining tests cover what surrounds that path: key generation and comparison, the addresses a
 * window may open, the script text given to pages, and the boxes a page reports as drawn.
 */
#include "shell/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace velquin::shell::bridge {
namespace {

using nlohmann::ordered_json;

// Has the length and alphabet of a real key, so that cases with a wrong key fail on its value and
// not on its form.
const std::string kKey(64, 'a');
const std::string kPage = "velquin://localhost/settings.html";

InvokePolicy policy(bool automation = false) {
  InvokePolicy p;
  p.key = kKey;
  // Windows of the automation driver are not listed here; they get in only through the flag below.
  p.allowed_labels = {"overlay", "onboarding", "settings"};
  p.allow_automation_windows = automation;
  return p;
}

std::string message(const ordered_json& fields) { return fields.dump(); }

// Records every sink call and every dispatcher call of one page call.
struct Call {
  std::vector<ReplyOutcome> outcomes;
  std::vector<CommandRequest> dispatched;

  // The sink captures this object, so a Call must stay alive until the last reply has settled,
  // including replies held by a worker.
  CommandReply::Sink sink() {
    return [this](ReplyOutcome o) { outcomes.push_back(std::move(o)); };
  }
};

TEST(InvokeKey, IsSixtyFourHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto key = random_hex_token();
    ASSERT_TRUE(key.ok()) << key.error();
    ASSERT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    seen.insert(*key);
  }
  // The set drops duplicates, so eight entries mean that no two of the eight tokens were equal.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(InvokeKey, ComparisonNeedsEveryByte) {
  EXPECT_TRUE(constant_time_equal(kKey, kKey));
  EXPECT_TRUE(constant_time_equal("", ""));
  // One key differs only in its last byte and the other only in its first, which shows that both
  // ends take part in the comparison.
  std::string last = kKey;
  last.back() = 'b';
  std::string first = kKey;
  first.front() = 'b';
  EXPECT_FALSE(constant_time_equal(kKey, last));
  EXPECT_FALSE(constant_time_equal(kKey, first));
  // With 63 and 65 characters these agree with the key over the whole shared length, so the
  // lengths have to be compared as well.
  EXPECT_FALSE(constant_time_equal(kKey, kKey.substr(0, 63)));
  EXPECT_FALSE(constant_time_equal(kKey, kKey + "a"));
  EXPECT_FALSE(constant_time_equal(kKey, ""));
}

TEST(Navigation, OnlyAppPagesAndTheEmptyPage) {
  struct Case {
    const char* uri;
    bool app;
    bool navigable;
  };
  for (const Case& c : {
           // The host must be exactly localhost and be followed by a slash. A longer host, a user
           // part, a port or a missing slash makes it another address. The one page outside the
           // app that may be opened is about:blank, and only without a fragment; it is navigable
           // but is not an app page.
           Case{"velquin://localhost/overlay.html", true, true},
           Case{"velquin://localhost/assets/icon.png", true, true},
           Case{"velquin://localhost/", true, true},
           Case{"velquin://localhost", false, false},
           Case{"velquin://localhost.evil.example/overlay.html", false, false},
           Case{"velquin://localhost@evil.example/overlay.html", false, false},
           Case{"velquin://localhost:8080/overlay.html", false, false},
           Case{"velquin://other/overlay.html", false, false},
           Case{"velquin:overlay.html", false, false},
           Case{"http://localhost/overlay.html", false, false},
           Case{"https://example.com/", false, false},
           Case{"file:///etc/passwd", false, false},
           Case{"data:text/html,<p>x</p>", false, false},
           Case{"javascript:alert(1)", false, false},
           Case{"about:blank", false, true},
           Case{"about:blank#x", false, false},
           Case{"about:srcdoc", false, false},
           Case{"", false, false},
       }) {
    EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
}

// The checks come in a fixed order and each refused call gets exactly one
// rejection without reaching the dispatcher.
TEST(PageCall, RefusedCallsNeverReachTheDispatcher) {
  // A message that would be accepted from an allowed page. The helpers below change or remove one
  // field in a copy of it, so a refusal can be traced to that field.
  const ordered_json good = {{"key", kKey}, {"name", "get_app_version"}, {"args", ordered_json::object()}};
  auto with = [&](const char* field, ordered_json value) {
    ordered_json m = good;
    m[field] = std::move(value);
    return message(m);
  };
  auto without = [&](const char* field) {
    ordered_json m = good;
    m.erase(field);
    return message(m);
  };
  const std::string bad_shape = "invalid invoke message: the command name must be a non-empty string";
  struct Case {
    const char* what;
    std::string uri;
    std::string label;
    std::string body;
    std::string error;
  };
  // Cases with two faults show the order of the checks: a foreign page with key "x" is refused as
  // a sender, and key "x" with the name 3 is refused for its key. Text that is not JSON, or not an
  // object, offers no key to read and so is a key refusal too, not a shape error. The page
  // about:blank may be navigated to but may not call.
  const std::vector<Case> cases = {
      {"foreign page", "https://example.com/", "settings", message(good), kRefusedSender},
      {"file page", "file:///tmp/settings.html", "settings", message(good), kRefusedSender},
      {"empty page", "about:blank", "settings", message(good), kRefusedSender},
      {"no page", "", "settings", message(good), kRefusedSender},
      {"window not allowed", kPage, "preview", message(good), kRefusedSender},
      {"driver window without automation", kPage, "automation-1", message(good), kRefusedSender},
      {"sender checked before key", "https://example.com/", "settings", with("key", "x"), kRefusedSender},
      {"no key", kPage, "settings", without("key"), kRefusedKey},
      {"wrong key", kPage, "settings", with("key", std::string(64, 'b')), kRefusedKey},
      {"short key", kPage, "settings", with("key", kKey.substr(0, 32)), kRefusedKey},
      {"key not a string", kPage, "settings", with("key", 7), kRefusedKey},
      {"key checked before shape", kPage, "settings", message({{"key", "x"}, {"name", 3}}), kRefusedKey},
      {"not JSON", kPage, "settings", "{key:", kRefusedKey},
      {"empty message", kPage, "settings", "", kRefusedKey},
      {"array", kPage, "settings", message(ordered_json::array({kKey, "get_app_version"})), kRefusedKey},
      {"no name", kPage, "settings", without("name"), bad_shape},
      {"empty name", kPage, "settings", with("name", ""), bad_shape},
      {"name not a string", kPage, "settings", with("name", ordered_json::array()), bad_shape},
      {"args an array", kPage, "settings", with("args", ordered_json::array({1})),
       "invalid invoke message: the arguments must be an object"},
      {"args a string", kPage, "settings", with("args", "{}"),
       "invalid invoke message: the arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call;
    handle_invoke(policy(), c.uri, c.label, c.body,
                  [&](CommandRequest& r, CommandReply& reply) {
                    // This handler would answer with success, so a call that slipped through would
                    // show up both in the dispatched list and as an ok outcome.
                    call.dispatched.push_back(r);
                    reply.ok("0.3.2");
                    return true;
                  },
                  call.sink());
    EXPECT_TRUE(call.dispatched.empty());
    ASSERT_EQ(call.outcomes.size(), 1u);
    EXPECT_FALSE(call.outcomes[0].ok);
    EXPECT_EQ(call.outcomes[0].payload, c.error);
  }
}

TEST(PageCall, AcceptedCallCarriesNameArgsAndWindow) {
  struct Case {
    const char* what;
    std::string body;
    bool automation;
    std::string label;
    ordered_json args;
  };
  const ordered_json args = {{"secondaryLanguage", "en"}, {"force", true}};
  // Absent and null arguments both reach the handler as an empty object, so a handler can look up
  // fields without testing for null first. The label automation-3 is not in the allowed list and
  // passes only because this case turns automation on.
  const std::vector<Case> cases = {
      {"object args", message({{"key", kKey}, {"name", "save"}, {"args", args}}), false, "settings", args},
      {"absent args", message({{"key", kKey}, {"name", "save"}}), false, "onboarding", ordered_json::object()},
      {"null args", message({{"key", kKey}, {"name", "save"}, {"args", nullptr}}), false, "overlay",
       ordered_json::object()},
      {"driver window", message({{"key", kKey}, {"name", "save"}, {"args", args}}), true, "automation-3", args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call;
    handle_invoke(policy(c.automation), kPage, c.label, c.body,
                  [&](CommandRequest& r, CommandReply& reply) {
                    call.dispatched.push_back(r);
                    reply.ok(nullptr);
                    return true;
                  },
                  call.sink());
    ASSERT_EQ(call.dispatched.size(), 1u);
    EXPECT_EQ(call.dispatched[0].name, "save");
    EXPECT_EQ(call.dispatched[0].window_label, c.label);
    EXPECT_EQ(call.dispatched[0].args, c.args);
    ASSERT_EQ(call.outcomes.size(), 1u);
    EXPECT_TRUE(call.outcomes[0].ok);
    // The payload is JSON text, so a null answer is the four characters null and not an empty
    // string.
    EXPECT_EQ(call.outcomes[0].payload, "null");
  }
}

TEST(PageCall, EveryDispatcherOutcomeGivesExactlyOneAnswer) {
  // The capitals and the trailing space are deliberate: the name is neither trimmed nor folded,
  // which is why the expected messages have two spaces after it.
  const std::string body = message({{"key", kKey}, {"name", "Get_App_Version "}, {"args", ordered_json::object()}});
  struct Case {
    const char* what;
    CommandHandler handler;
    bool ok;
    std::string payload;
  };
  // A false return, a missing handler, an exception and a forgotten reply each lead to a
  // rejection, but only while the reply is still pending. An answer given earlier stands, whatever
  // the handler returns or throws afterwards. The text of a standard exception is passed on as it
  // is; other thrown values get a general message.
  const std::vector<Case> cases = {
      {"not handled", [](CommandRequest&, CommandReply&) { return false; }, false,
       "Command Get_App_Version  not found"},
      {"no dispatcher", nullptr, false, "Command Get_App_Version  not found"},
      {"answered then declined",
       [](CommandRequest&, CommandReply& r) {
         // Returning false would normally give "not found", but the reply has been settled by
         // then, so the page sees 1.
         r.ok(1);
         return false;
       },
       true, "1"},
      {"throws",
       [](CommandRequest&, CommandReply&) -> bool { throw std::runtime_error("Erro ao salvar: disco cheio"); },
       false, "Erro ao salvar: disco cheio"},
      {"throws a non-exception", [](CommandRequest&, CommandReply&) -> bool { throw 42; }, false,
       "Command Get_App_Version  failed"},
      {"answers then throws",
       [](CommandRequest&, CommandReply& r) -> bool {
         r.error("first");
         throw std::runtime_error("second");
       },
       false, "first"},
      {"handled but never answered", [](CommandRequest&, CommandReply&) { return true; }, false,
       "Command Get_App_Version  did not reply"},
      {"answered twice",
       [](CommandRequest&, CommandReply& r) {
         r.ok("a");
         r.ok("b");
         r.error("c");
         return true;
       },
       true, "\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call;
    handle_invoke(policy(), kPage, "settings", body, c.handler, call.sink());
    ASSERT_EQ(call.outcomes.size(), 1u);
    EXPECT_EQ(call.outcomes[0].ok, c.ok);
    EXPECT_EQ(call.outcomes[0].payload, c.payload);
  }
}

TEST(PageCall, TaskCommandAnswersLaterFromAWorker) {
  Call call;
  std::optional<std::thread> worker;
  handle_invoke(policy(), kPage, "onboarding",
                message({{"key", kKey}, {"name", "scan_for_models"}, {"args", ordered_json::object()}}),
                [&](CommandRequest&, CommandReply& reply) {
                  // The handler gets the reply by reference so that it can move it out. The handle
                  // left behind is no longer pending, so handle_invoke adds no "did not reply"
                  // rejection when it returns before the worker has answered.
                  worker.emplace([r = std::move(reply)]() mutable { r.ok({{"found", 2}}); });
                  return true;
                },
                call.sink());
  ASSERT_TRUE(worker.has_value());
  // Joining comes before reading the outcomes, because the worker appends to them without a lock.
  worker->join();
  ASSERT_EQ(call.outcomes.size(), 1u);
  EXPECT_TRUE(call.outcomes[0].ok);
  EXPECT_EQ(call.outcomes[0].payload, R"({"found":2})");
}

TEST(PageCall, WorkerThatDropsTheReplyStillSettlesIt) {
  Call call;
  std::optional<std::thread> worker;
  handle_invoke(policy(), kPage, "onboarding",
                message({{"key", kKey}, {"name", "download_model"}}),
                [&](CommandRequest&, CommandReply& reply) {
                  // The body does nothing; the captured reply is destroyed together with the
                  // worker's closure, and its destructor sends the rejection.
                  worker.emplace([r = std::move(reply)]() mutable {});
                  return true;
                },
                call.sink());
  worker->join();
  ASSERT_EQ(call.outcomes.size(), 1u);
  EXPECT_FALSE(call.outcomes[0].ok);
  EXPECT_EQ(call.outcomes[0].payload, "Command download_model did not reply");
}

TEST(PageCall, RepliesAreJsonTheWrapperCanDecode) {
  // Gathers text that is awkward to embed: a closing script tag, quotes, a backslash, a control
  // character that JSON must escape, and U+2028 and U+2029, which older JavaScript treats as line
  // ends inside string literals.
  const std::string nasty = "</script><script>alert(1)</script> \"quoted\" \\ \u2028\u2029 \x01";
  for (const ReplyOutcome& outcome : {
           ReplyOutcome{true, to_page_json(nasty)},
           ReplyOutcome{true, to_page_json({{"text", nasty}, {"n", 1.5}})},
           ReplyOutcome{false, nasty},
           ReplyOutcome{false, std::string("bad \xff\xfe utf-8")},
       }) {
    const std::string text = encode_reply(outcome);
    // With exceptions turned off, malformed text gives a discarded value, so the next check can
    // print the text that failed.
    auto decoded = ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(decoded.is_discarded()) << text;
    EXPECT_EQ(decoded["ok"], outcome.ok);
    if (outcome.ok) {
      // A successful payload is already JSON and must arrive as a value, not as a string holding
      // JSON. Parsing and dumping both sides leaves out differences in formatting.
      EXPECT_EQ(decoded["value"].dump(), ordered_json::parse(outcome.payload).dump());
    } else {
      // Only the type is checked here, because invalid UTF-8 cannot come back unchanged.
      ASSERT_TRUE(decoded["error"].is_string());
    }
  }
  // Valid text, however awkward, has to survive the round trip exactly.
  EXPECT_EQ(ordered_json::parse(encode_reply({false, nasty}))["error"], nasty);
}

TEST(PageScript, OnlyIdentifiersAreSplicedIntoTheScript) {
  const std::string script = page_interface_script(kKey, "__velquin_event_0123abcd");
  EXPECT_NE(script.find(kKey), std::string::npos);
  EXPECT_NE(script.find("__velquin_event_0123abcd"), std::string::npos);
  EXPECT_NE(script.find("__VELQUIN__"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);

  // Unsuitable input is not escaped; it gives an empty script. A quote in the key, a bracket in
  // the event name and an empty key are each enough.
  EXPECT_EQ(page_interface_script("abc'; alert(1); '", "d"), "");
  EXPECT_EQ(page_interface_script(kKey, "x']; alert(1); //"), "");
  EXPECT_EQ(page_interface_script("", "d"), "");
  // The space alone makes this name unusable as an identifier.
  EXPECT_EQ(event_dispatch_body("a b"), "");
  // The event's name and payload are arguments, never part of the body.
  EXPECT_EQ(event_dispatch_body("__velquin_event_1"),
            "const d = window['__velquin_event_1']; if (typeof d === 'function') d(event, payload); "
            "return null;");
}

// A page's report of what it draws decides which clicks its window takes:
// only whole boxes with a size pass, anything else is refused whole.
TEST(ContentReport, TakesBoxesAndRefusesAnythingElse) {
  // Each box is x, y, width, height in that order, and the order of the boxes is kept.
  Result<std::vector<ContentBox>> boxes = parse_content_report("[[10,48,500,120],[0,0,3,4]]");
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0].x, 10);
  EXPECT_EQ((*boxes)[0].y, 48);
  EXPECT_EQ((*boxes)[0].width, 500);
  EXPECT_EQ((*boxes)[0].height, 120);
  EXPECT_TRUE(parse_content_report("[]"));  // nothing drawn

  // One bad box spoils the whole report. The list covers wrong nesting, three or five numbers, a
  // zero or negative size, a fraction, a string, a number beyond the 32-bit range, and text after
  // the closing bracket.
  for (const char* refused : {"", "{}", "[1,2,3,4]", "[[1,2,3]]", "[[1,2,3,4,5]]", "[[1,2,0,4]]",
                              "[[1,2,3,-4]]", "[[1.5,2,3,4]]", "[[\"1\",2,3,4]]",
                              "[[1,2,3,99999999999]]", "[[1,2,3,4]] x"}) {
    EXPECT_FALSE(parse_content_report(refused)) << refused;
  }
}

}  // namespace
}  // namespace velquin::shell::bridge
