/*
 * Turns a page's raw message into a checked command request, runs the handler and encodes the
 * answer, and builds the scripts at the page's end of that channel. A call enters at
 * handle_invoke, passes validate_invoke, and leaves through a CommandReply; encode_reply gives the
 * text that the invoke function in page_interface_script unpacks. Events go the other way:
 * event_dispatch_body calls the hidden global that the same script defines, so both must be given
 * the same dispatch name. Content reports take a separate path, from content_bounds_script to
 * parse_content_report. No state is kept between calls.
 */
#include "shell/page_bridge.h"

#include "util/logging.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <set>

namespace velquin::shell::bridge {

namespace {

constexpr std::string_view kAppPrefix = "velquin://localhost/";
constexpr std::string_view kAutomationPrefix = "automation-";

// ASCII letters, digits and underscore only, so a value that passes cannot end a quoted script
// string. A leading digit is accepted, as hex tokens may start with one.
bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// Listed labels must match exactly. With automation windows allowed, the prefix needs at least one
// character after it: "automation-1" passes, "automation-" does not.
bool label_allowed(const InvokePolicy& policy, std::string_view label) {
  for (const auto& allowed : policy.allowed_labels) {
    if (allowed == label) return true;
  }
  return policy.allow_automation_windows && label.size() > kAutomationPrefix.size() &&
         label.substr(0, kAutomationPrefix.size()) == kAutomationPrefix;
}

// Parses a message and notes, for each argument, the first key repeated
// inside it (or the argument's own key when the arguments repeat it).
class ArgumentRepeats {
 public:
  // The callback sees each key before the tree merges repeated ones. It returns true throughout,
  // so nothing is filtered out, and the final false makes malformed text give a discarded value
  // instead of an exception.
  nlohmann::ordered_json parse(std::string_view message_json) {
    return nlohmann::ordered_json::parse(
        message_json,
        [this](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
          note(event, parsed);
          return true;
        },
        false);
  }

  // Empties the record, so call it once, after parse.
  std::map<std::string, std::string> take() { return std::move(found_); }

 private:
  // One object or array still open at this point of the parse. levels_ stacks them from the
  // message inwards; arrays get a level too, so that the depth stays right, but never fill the key
  // fields.
  struct Level {
    bool object = false;
    std::set<std::string> keys;
    std::string key;  // the member being read
  };

  void note(nlohmann::ordered_json::parse_event_t event, const nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        levels_.push_back({event == Event::object_start, {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!levels_.empty()) levels_.pop_back();
        break;
      case Event::key: {
        if (levels_.empty()) break;
        Level& level = levels_.back();
        const std::string& key = parsed.get_ref<const std::string&>();
        // insert reports false in second when the key is already in this object. The same key in a
        // sibling or nested object has its own Level and is no repetition.
        const bool repeated = !level.keys.insert(key).second;
        level.key = key;
        // levels_[0] is the message, levels_[1] its arguments object.
        const bool in_args = levels_.size() >= 2 && levels_[0].key == "args" && levels_[1].object;
        // For {"args":{"a":{"x":1,"x":2}}} the second x arrives at depth 3 and is noted as a -> x;
        // for {"args":{"a":1,"a":2}} the depth is 2 and it is a -> a. emplace keeps an existing
        // entry, so the first repetition in each argument wins.
        if (repeated && in_args) found_.emplace(levels_.size() == 2 ? key : levels_[1].key, key);
        break;
      }
      default:
        break;
    }
  }

  std::vector<Level> levels_;
  std::map<std::string, std::string> found_;
};

}  // namespace

Result<std::string> random_hex_token() {
  unsigned char bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
    // from what is already filled.
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(std::string("cannot read the system entropy source: ") +
                        std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  // High half first: 0x3f becomes "3f", and 32 bytes give 64 digits.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differences of all positions, so an early mismatch ends the loop no sooner than a
  // late one. volatile keeps the compiler from adding a shortcut.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool is_app_uri(std::string_view uri) {
  return uri.size() >= kAppPrefix.size() && uri.substr(0, kAppPrefix.size()) == kAppPrefix;
}

bool navigation_allowed(std::string_view uri) { return is_app_uri(uri) || uri == "about:blank"; }

std::variant<CommandRequest, std::string> validate_invoke(const InvokePolicy& policy,
                                                          std::string_view sender_uri,
                                                          std::string_view window_label,
                                                          std::string_view message_json) {
  // Comes before parsing, so a message from a refused sender is never read.
  if (!is_app_uri(sender_uri) || !label_allowed(policy, window_label)) {
    return std::string(kRefusedSender);
  }

  ArgumentRepeats repeats;
  auto message = repeats.parse(message_json);
  // Stays null for malformed JSON, for a message that is no object and for a key that is no
  // string; all three end in kRefusedKey. Past that test the message is known to be an object.
  const nlohmann::ordered_json* key = nullptr;
  if (message.is_object()) {
    auto it = message.find("key");
    if (it != message.end() && it->is_string()) key = &*it;
  }
  // An empty policy key refuses every call; otherwise a message with an empty key would match it.
  if (policy.key.empty() || !key || !constant_time_equal(key->get_ref<const std::string&>(), policy.key)) {
    return std::string(kRefusedKey);
  }

  auto name = message.find("name");
  if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::string("invalid invoke message: the command name must be a non-empty string");
  }
  CommandRequest request;
  request.name = name->get<std::string>();
  request.window_label = std::string(window_label);
  // Only a JSON true counts, not 1 or "true". Any args sent along are then ignored, and
  // repeated_keys stays empty.
  if (auto bytes = message.find("bytes"); bytes != message.end() && *bytes == true) {
    request.bytes_payload = true;
    return request;
  }
  auto args = message.find("args");
  request.repeated_keys = repeats.take();
  // Absent or null arguments leave the request's default, an empty object, so the handler can rely
  // on args being an object.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::string("invalid invoke message: the arguments must be an object");
    }
    request.args = std::move(*args);
  }
  return request;
}

void handle_invoke(const InvokePolicy& policy, std::string_view sender_uri,
                   std::string_view window_label, std::string_view message_json,
                   const CommandHandler& handler, CommandReply::Sink sink) {
  // Starts as an empty request; the try block always replaces it or turns the exception into a
  // refusal, so the sink gets an answer either way.
  std::variant<CommandRequest, std::string> checked;
  try {
    checked = validate_invoke(policy, sender_uri, window_label, message_json);
  } catch (const std::exception& e) {
    checked = std::string("invalid invoke message: ") + e.what();
  }
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    logging::get("velquin_lib::shell")
        ->warn("page call from '{}' ({}) refused: {}", window_label, sender_uri, *refusal);
    // Logged first, because the text is moved away here. error settles the temporary handle at
    // once, so its empty name never shows in a message.
    CommandReply(std::string(), std::move(sink)).error(std::move(*refusal));
    return;
  }
  auto& request = std::get<CommandRequest>(checked);
  // A copy, since the handler may move from the request and the messages below still need the
  // name.
  const std::string name = request.name;
  CommandReply reply(name, std::move(sink));
  try {
    // An empty handler counts as declining. If the handler has already answered or moved the
    // reply, the error calls here and in the catch blocks do nothing, so the page never gets a
    // second answer.
    const bool handled = handler && handler(request, reply);
    if (!handled) reply.error("Command " + name + " not found");
  } catch (const std::exception& e) {
    logging::get("velquin_lib::shell")->error("command {} threw: {}", name, e.what());
    reply.error(e.what());
  } catch (...) {
    logging::get("velquin_lib::shell")->error("command {} threw a non-standard exception", name);
    reply.error("Command " + name + " failed");
  }
  // A reply the handler kept neither answered nor moved settles as it goes
  // out of scope here.
}

// The script gives up if document.body does not exist yet, so it must run after the body is there.
// A change in the body's children calls watch, which observes the new set afresh; a size change
// calls report. Reports equal to the last are dropped, but an empty body still posts "[]" once, as
// last starts as ''. Elements without a size are left out, which parse_content_report relies on.
std::string content_bounds_script() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velquin_content;
  if (!channel || !document.body) return;
  let last = '';
  function report() {
    const boxes = [];
    for (const element of document.body.children) {
      const box = [element.offsetLeft, element.offsetTop, element.offsetWidth, element.offsetHeight];
      if (box[2] > 0 && box[3] > 0) boxes.push(box);
    }
    const text = JSON.stringify(boxes);
    if (text === last) return;
    last = text;
    channel.postMessage(text);
  }
  const sizes = new ResizeObserver(report);
  function watch() {
    sizes.disconnect();
    sizes.observe(document.documentElement);
    for (const element of document.body.children) sizes.observe(element);
    report();
  }
  new MutationObserver(watch).observe(document.body, { childList: true });
  watch();
})();)JS";
}

// One bad box fails the whole report, while "[]" is valid and gives no boxes.
Result<std::vector<ContentBox>> parse_content_report(std::string_view report_json) {
  const nlohmann::json report = nlohmann::json::parse(report_json, nullptr, false);
  if (!report.is_array()) return make_error("a content report is an array of boxes");
  std::vector<ContentBox> boxes;
  for (const nlohmann::json& box : report) {
    const bool four_numbers = box.is_array() && box.size() == 4 &&
                              std::all_of(box.begin(), box.end(), [](const nlohmann::json& n) {
                                // Refuses fractions such as 12.5, and values such as 3000000000
                                // before they reach get<int>() below. Positions may be negative;
                                // sizes are checked separately.
                                return n.is_number_integer() && n.get<std::int64_t>() >= -100000 &&
                                       n.get<std::int64_t>() <= 100000;
                              });
    if (!four_numbers) return make_error("a content box is [x, y, width, height] in whole pixels");
    ContentBox b{box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
    if (b.width <= 0 || b.height <= 0) return make_error("a content box has a size");
    boxes.push_back(b);
  }
  return boxes;
}

// Returns an empty script when either name is not a plain identifier. In the script, each listen
// call wraps its handler in an entry of its own, so a function registered twice is called twice
// and each unlisten removes just one. dispatch walks a copy of the set, so handlers may listen or
// unlisten while it runs, and one that throws does not stop the rest. All handlers of an event
// share one parsed payload.
std::string page_interface_script(std::string_view key, std::string_view dispatch_name) {
  // Both values are spliced into the source, so only plain identifiers pass.
  if (!is_identifier(key) || !is_identifier(dispatch_name)) return "";
  std::string script = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__VELQUIN__) return;
  if (location.protocol !== 'velquin:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velquin;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const KEY = '@KEY@';
  const listeners = new Map();
  const text = (e) => String(e && e.message !== undefined ? e.message : e);

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      let sent;
      try {
        // Raw bytes name no argument; the native side says so to a command
        // that expects one.
        const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        sent = post(raw ? { key: KEY, name: String(name), bytes: true }
                        : { key: KEY, name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        reject(text(e));
        return;
      }
      Promise.resolve(sent).then(function (answer) {
        let reply;
        try { reply = JSON.parse(answer); } catch (e) { reject('invalid reply from the app'); return; }
        if (reply && reply.ok === true) resolve(reply.value);
        else reject(reply && typeof reply.error === 'string' ? reply.error : 'invalid reply from the app');
      }, function (e) { reject(text(e)); });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { handler: handler };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }

  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(set)) {
      try { entry.handler(payload); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '@DISPATCH@', { value: dispatch });
  Object.defineProperty(window, '__VELQUIN__', { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();
)JS";
  auto replace = [&](std::string_view marker, std::string_view value) {
    for (auto pos = script.find(marker); pos != std::string::npos; pos = script.find(marker, pos)) {
      script.replace(pos, marker.size(), value);
      // Continues after the inserted value, so inserted text is never searched again.
      pos += value.size();
    }
  };
  replace("@KEY@", key);
  replace("@DISPATCH@", dispatch_name);
  return script;
}

// Bracket access, because the name may start with a digit. The typeof test makes the event a no-op
// in a page where the interface script did not install its global.
std::string event_dispatch_body(std::string_view dispatch_name) {
  if (!is_identifier(dispatch_name)) return "";
  return "const d = window['" + std::string(dispatch_name) +
         "']; if (typeof d === 'function') d(event, payload); return null;";
}

// Gives {"ok":true,"value":...} or {"ok":false,"error":"..."}, the two shapes the page's invoke
// accepts. A successful payload of [1] becomes {"ok":true,"value":[1]}; one that is not JSON, an
// empty text included, turns into a rejection.
std::string encode_reply(const ReplyOutcome& outcome) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = outcome.ok;
  if (outcome.ok) {
    // Already JSON text from to_page_json; kept as data, not re-parsed into
    // script. Parsing cannot fail for text we produced, but stay total.
    auto value = nlohmann::ordered_json::parse(outcome.payload, nullptr, false);
    if (value.is_discarded()) {
      reply["ok"] = false;
      reply["error"] = "invalid command result";
    } else {
      reply["value"] = std::move(value);
    }
  } else {
    reply["error"] = outcome.payload;
  }
  return to_page_json(reply);
}

}  // namespace velquin::shell::bridge
