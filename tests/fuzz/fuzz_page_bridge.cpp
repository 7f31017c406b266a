// A page call from message to answer. The input is the calling page's URI,
// its window label and the message, one per line (the message may span more
// lines). Whatever arrives, the call is answered exactly once, a foreign
// sender is refused before anything else, the handler only sees well-formed
// requests, and the answer is JSON the page can read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz_check.h"
#include "shell/page_bridge.h"

namespace {

using namespace velquin::shell;
using velquin::fuzz::expect;

std::string_view take_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

// Echoes the arguments; a few names decline, throw or never answer, as
// commands may.
bool handle(CommandRequest& request, CommandReply& reply) {
  expect(!request.name.empty(), "a handled request has a name");
  expect(request.args.is_object(), "a handled request's arguments are an object");
  if (request.name == "unknown") return false;
  if (request.name == "throws") throw std::runtime_error("thrown");
  if (request.name == "silent") {
    CommandReply dropped = std::move(reply);
    return true;
  }
  reply.ok(request.args);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bridge::InvokePolicy policy{"k3y", {"settings", "overlay"}, true};
  std::string_view input = velquin::fuzz::text_of(data, size);
  const std::string_view uri = take_line(input);
  const std::string_view label = take_line(input);

  int answers = 0;
  ReplyOutcome outcome;
  bridge::handle_invoke(policy, uri, label, input, handle, [&](ReplyOutcome answer) {
    ++answers;
    outcome = std::move(answer);
  });
  expect(answers == 1, "every call is answered exactly once");
  if (!bridge::is_app_uri(uri)) {
    expect(!outcome.ok && outcome.payload == bridge::kRefusedSender, "a foreign sender is refused first");
  }
  const auto page = nlohmann::json::parse(bridge::encode_reply(outcome), nullptr, false);
  expect(page.is_object() && page["ok"].is_boolean() && page["ok"] == outcome.ok,
         "the answer is JSON with its outcome");
  return 0;
}
