// The argument readers for the kinds no command of the table tests through
// the dispatcher yet: the false-by-default flag and the list of texts.
#include "commands/command_args.h"

#include <gtest/gtest.h>

namespace velquin::commands {
namespace {

using nlohmann::ordered_json;

// The command is fixed as `cmd`, which is why the expected errors below spell that name. With
// `bytes` set the request is marked as a raw-bytes call while `args` stays as given, so a row can
// pair an empty object with either kind of payload.
shell::CommandRequest request(ordered_json args, bool bytes = false) {
  shell::CommandRequest r{"cmd", std::move(args), "settings"};
  r.bytes_payload = bytes;
  return r;
}

TEST(CommandArgs, AFlagIsFalseWhenAbsentOrNull) {
  const struct {
    ordered_json args;
    bool bytes;
    std::optional<bool> value;  // else the error below
    const char* error;
  } cases[] = {
      {ordered_json::object(), false, false, ""},
      {{{"force", nullptr}}, false, false, ""},
      {{{"force", false}}, false, false, ""},
      {{{"force", true}}, false, true, ""},
      {{{"force", "true"}}, false, std::nullopt,
       "invalid args `force` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {ordered_json::object(), true, std::nullopt,
       "invalid args `force` for command `cmd`: command cmd expected a value for key force but "
       "the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const shell::CommandRequest r = request(c.args, c.bytes);
    const Result<bool> value = CommandArgs(r).flag("force");
    // This asks whether a value is expected, not whether it is true: a row expecting `false` holds
    // an engaged optional and still takes this branch. Only `std::nullopt` leads to the error
    // check.
    if (c.value) {
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

// Unlike the flag, the list has no default: an absent key and a null are both refused, each with
// its own message. In the mixed row the number comes second, after a valid text, so a reader that
// checked only the first element would let it through.
TEST(CommandArgs, AListOfTextsTakesOnlyStrings) {
  const shell::CommandRequest good = request({{"skipped", {"microphone", "accessibility"}}});
  const auto list = CommandArgs(good).text_list("skipped");
  ASSERT_TRUE(list) << list.error();
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(*list, (std::vector<std::string>{"microphone", "accessibility"}));

  const struct {
    ordered_json args;
    const char* error;
  } refused[] = {
      {ordered_json::object(),
       "invalid args `skipped` for command `cmd`: command cmd missing required key skipped"},
      {{{"skipped", nullptr}},
       "invalid args `skipped` for command `cmd`: invalid type: null, expected a sequence"},
      {{{"skipped", {"microphone", 1}}},
       "invalid args `skipped` for command `cmd`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : refused) {
    const shell::CommandRequest r = request(c.args);
    const auto value = CommandArgs(r).text_list("skipped");
    // A fatal check, because the error text on the next line exists only when the read was
    // refused.
    ASSERT_FALSE(value) << c.args.dump();
    EXPECT_EQ(value.error(), c.error);
  }
}

}  // namespace
}  // namespace velquin::commands
