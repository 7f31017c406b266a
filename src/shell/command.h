#pragma once
// What the shell hands the command dispatcher for one page call, and the
// one-shot handle through which the call is answered.
//
// Threading: a CommandRequest is plain data. A CommandReply may be answered,
// moved and destroyed on any thread; the shell carries the answer to the page
// on the main thread. Two threads must not use the same handle at once (move
// it to the thread that answers).

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velquin::shell {

struct CommandRequest {
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();  // always a JSON object
  std::string window_label;  // the window whose page made the call
  // The page passed raw bytes instead of named arguments; `args` is then
  // empty and every named argument is missing.
  bool bytes_payload = false;
  // For each argument whose JSON repeats a key somewhere inside it (or that
  // is itself given twice): the first key repeated. The tree in `args` keeps
  // only the last value of a repeated key, so this is where the repetition
  // is still known.
  std::map<std::string, std::string> repeated_keys = {};
};

// How a call ended, as the page will see it: `ok` with the JSON text of the
// result, or not `ok` with the rejection message.
struct ReplyOutcome {
  bool ok = false;
  std::string payload;
};

// The promise of a page call, settled exactly once. `ok`/`error` on an
// already-settled (or moved-from) handle do nothing. A handle destroyed
// without an answer rejects the call with "Command {name} did not reply", so
// no page promise stays pending, unless it was left unanswered on purpose.
class CommandReply {
 public:
  using Sink = std::function<void(ReplyOutcome)>;

  // Made by the shell; tests make their own with a recording sink. The sink
  // is called at most once, on the thread that settles the handle.
  CommandReply(std::string command_name, Sink sink);
  CommandReply(CommandReply&& other) noexcept;
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void ok(const nlohmann::ordered_json& value);
  void error(std::string message);
  // For a command after which this process is replaced or ends (a
  // relaunch): the call is never settled, since the page goes with the
  // process and must not take its end for a failure and act on it. The sink
  // is released without being called.
  void leave_unanswered();

  // False once answered or moved from.
  bool pending() const { return static_cast<bool>(sink_); }
  const std::string& command_name() const { return name_; }

 private:
  void settle(ReplyOutcome outcome);

  std::string name_;
  Sink sink_;
};

// The dispatcher. Called on the main thread for every well-formed, authorised
// call. Return false when the name is not a command: the shell then rejects
// the call with "Command {name} not found" (the reply must be left in place).
// Return true otherwise, after answering `reply` or moving it elsewhere (a
// worker) to answer later. The request may be moved from.
using CommandHandler = std::function<bool(CommandRequest& request, CommandReply& reply)>;

// JSON text of a value for the page. Invalid UTF-8 in strings is replaced
// with U+FFFD instead of throwing, so any text a command returns can be sent.
std::string to_page_json(const nlohmann::ordered_json& value);

}  // namespace velquin::shell
