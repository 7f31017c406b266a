#pragma once
// The decoder section of a tokenizer.json: a chain that rewrites the token
// texts of a decode before they are joined. Each form behaves as in the
// format's reference reader, except where that one could stop the program
// (Strip never cuts past the text) or exhaust memory (no chain grows the
// text past kMaxDecodedBytes).
//
// Threading: a built decoder is immutable; decode_chain may run on any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquin {

// No dictation decodes to anything near this; a decode whose token texts
// would grow past it (repeated replacements, say) fails instead of
// exhausting memory.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{4} << 20;

class TokenDecoder {
 public:
  virtual ~TokenDecoder() = default;

  // The decoder the JSON object describes; the error names what is wrong.
  static Result<std::unique_ptr<TokenDecoder>> from_json(const nlohmann::json& section);

  // The tokens rewritten; the decode's text is their concatenation.
  virtual Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const = 0;
};

}  // namespace velquin
