#pragma once
// The page interface without GTK: the per-launch key, the checks every page
// call goes through before the dispatcher sees it, the navigation rule, and
// the script that gives pages `window.__VELQUIN__`.
//
// Threading: pure functions; handle_invoke calls the handler on the calling
// thread (the shell calls it on the main thread).

#include "shell/command.h"
#include "util/result.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velquin::shell::bridge {

inline constexpr const char* kMessageHandlerName = "velquin";
// Where a transparent window's page tells the shell what it draws.
inline constexpr const char* kContentHandlerName = "velquin_content";

// 32 random bytes from getrandom(2), as 64 lower-case hex digits.
Result<std::string> random_hex_token();

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// "velquin://localhost/..." exactly: the app scheme on the app host, no
// user, no port.
bool is_app_uri(std::string_view uri);

// A web view may load app pages, and the empty page a fresh view starts on.
bool navigation_allowed(std::string_view uri);

struct InvokePolicy {
  std::string key;
  std::vector<std::string> allowed_labels;
  bool allow_automation_windows = false;  // labels "automation-<n>"
};

inline constexpr const char* kRefusedSender = "invoke refused: the calling page is not an app page";
inline constexpr const char* kRefusedKey = "invoke refused: invalid invoke key";

// The checks, in order: the sender (page URI on the app scheme, window label
// allowed), the key, the message's shape ({key, name: non-empty string,
// args: object, absent or null meaning {}}; or {key, name, bytes: true} for
// a page that passed raw bytes). Gives the request, with the keys repeated
// inside its arguments, or the rejection text.
std::variant<CommandRequest, std::string> validate_invoke(const InvokePolicy& policy,
                                                          std::string_view sender_uri,
                                                          std::string_view window_label,
                                                          std::string_view message_json);

// One page call from message to answer: validation, then the handler. The
// sink is called exactly once: through the reply by the handler (now or
// later), with "Command {} not found" when the handler declines, with the
// exception's text when it throws, with the rejection text when validation
// fails (then the handler is not called).
void handle_invoke(const InvokePolicy& policy, std::string_view sender_uri,
                   std::string_view window_label, std::string_view message_json,
                   const CommandHandler& handler, CommandReply::Sink sink);

// The user script injected at document start into every app page's top
// frame. `dispatch_name` is the (per-launch) hidden global through which the
// shell delivers events.
std::string page_interface_script(std::string_view key, std::string_view dispatch_name);

// The user script of a transparent window's page: whenever the layout of
// the body's elements changes, it posts their boxes (ignoring transforms, so
// an entrance animation does not shrink them), as the JSON text of an array
// of [x, y, width, height] in CSS pixels, to kContentHandlerName.
std::string content_bounds_script();

// The boxes of such a report; an error for anything else.
struct ContentBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
Result<std::vector<ContentBox>> parse_content_report(std::string_view report_json);

// The body run by the shell for each event, with the arguments `event`
// (string) and `payload` (JSON text, parsed by the page).
std::string event_dispatch_body(std::string_view dispatch_name);

// The text the page-side wrapper receives for an answered call.
std::string encode_reply(const ReplyOutcome& outcome);

}  // namespace velquin::shell::bridge
