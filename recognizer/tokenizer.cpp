/*
 * Loads a tokenizer.json into id-to-text tables and an optional decoder, then turns token ids back
 * into text. Loading runs through the bounded JSON parse, the added tokens, the model's vocab and
 * the decoder section; the first failure ends it, so no half-read tokenizer is returned. Decoding
 * looks up each id, leaves out unknown and special ones, and hands the remaining texts to the
 * decoder or joins them itself. The prefix pieces come from running that same decode over ever
 * longer prefixes.
 */
#include "recognizer/tokenizer.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "recognizer/token_decoders.h"
#include "util/file_read.h"

namespace velquin {

namespace {

using nlohmann::json;

RecognizerError load_error(const std::string& reason) {
  return RecognizerError{RecognizerErrorKind::tokenizer, "Failed to load tokenizer: " + reason};
}

RecognizerError decode_error(const std::string& reason) {
  return RecognizerError{RecognizerErrorKind::tokenizer, "Failed to decode: " + reason};
}

// Thrown out of the parser callback, because returning false there would only discard the value
// and let parsing go on.
struct TooDeep {};

// Plain JSON as the format's files are written (a repeated key keeps its
// last value), refused once it nests deeper than kMaxTokenizerNesting, before
// a deep tree exists.
Result<json> parse_json(std::string_view text) {
  // The parser would take a NUL byte for the end of the text and ignore what
  // follows; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return make_error("unexpected NUL byte");
  auto bounded = [](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start ||
                       event == json::parse_event_t::array_start;
    // The outermost container opens at depth 0, so depths 0 to 127 pass and the 129th level is
    // refused.
    if (opens && static_cast<std::size_t>(depth) >= kMaxTokenizerNesting) throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), bounded);
  } catch (const TooDeep&) {
    return make_error("nested deeper than " + std::to_string(kMaxTokenizerNesting) + " levels");
  } catch (const json::exception& error) {
    return make_error(error.what());
  }
}

// The parser stores a literal such as 7 as unsigned, while -1, 7.0 and "7" have other types and
// give no id. 4294967295 is the largest id accepted.
std::optional<std::size_t> token_id_of(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto id = value.get<std::uint64_t>();
  if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(id);
}

}  // namespace

// The two id tables stay apart so that an added token wins whatever the order of reading. Special
// tokens are known by their text, not their id.
struct TokenizerVocab {
  std::unordered_map<std::size_t, std::string> added;  // wins over the model's
  std::unordered_map<std::size_t, std::string> model;
  std::unordered_set<std::string> special;  // contents of special added tokens

  // The pointer leads into the maps, so it holds only while the vocab lives and its entry is not
  // removed; null means the id is unknown.
  const std::string* token_of(std::size_t id) const {
    if (const auto found = added.find(id); found != added.end()) return &found->second;
    if (const auto found = model.find(id); found != model.end()) return &found->second;
    return nullptr;
  }
};

namespace {

Result<void> read_added_tokens(const json& root, TokenizerVocab& vocab) {
  const auto section = root.find("added_tokens");
  if (section == root.end() || section->is_null()) return ok_result();
  if (!section->is_array()) return make_error("`added_tokens` must be a list");
  for (std::size_t i = 0; i < section->size(); ++i) {
    const json& entry = (*section)[i];
    const std::string where = "`added_tokens[" + std::to_string(i) + "]`";
    if (!entry.is_object()) return make_error(where + " must be an object");
    const auto id = entry.find("id");
    const auto content = entry.find("content");
    const auto special = entry.find("special");
    if (id == entry.end() || !token_id_of(*id)) return make_error(where + " needs a 32-bit unsigned `id`");
    if (content == entry.end() || !content->is_string()) return make_error(where + " needs a `content` text");
    if (special != entry.end() && !special->is_boolean()) return make_error(where + ": `special` must be a boolean");
    const std::string text = content->get<std::string>();
    // The id was checked above, so the optional holds a value here. A repeated id keeps its last
    // text.
    vocab.added[*token_id_of(*id)] = text;
    if (special != entry.end() && special->get<bool>()) vocab.special.insert(text);
  }
  return ok_result();
}

// Unigram models list [piece, score] pairs, the id being the position; the
// other models map each piece to its id.
Result<void> read_model(const json& root, TokenizerVocab& vocab) {
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return make_error("missing field `model`");
  std::string type;
  if (const auto found = model->find("type"); found != model->end()) {
    if (!found->is_string()) return make_error("`model.type` must be a text");
    type = found->get<std::string>();
    if (type != "BPE" && type != "WordPiece" && type != "WordLevel" && type != "Unigram") {
      return make_error("unknown model type `" + type + "`");
    }
  }
  const auto pieces = model->find("vocab");
  if (pieces == model->end()) return make_error("missing field `model.vocab`");
  // Without a type the shape of the vocab decides: an array is read as a Unigram list, anything
  // else has to be an object.
  const bool listed = type == "Unigram" || (type.empty() && pieces->is_array());
  if (listed) {
    if (!pieces->is_array()) return make_error("`model.vocab` must be a list of [piece, score]");
    // The entry at index 2 gets id 2. Its score is checked to be a number but not kept, as
    // decoding has no use for it.
    for (std::size_t id = 0; id < pieces->size(); ++id) {
      const json& entry = (*pieces)[id];
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        return make_error("`model.vocab[" + std::to_string(id) + "]` must be [piece, score]");
      }
      vocab.model[id] = entry[0].get<std::string>();
    }
    return ok_result();
  }
  if (!pieces->is_object()) return make_error("`model.vocab` must map pieces to ids");
  // The map is turned round: {"a": 0, "b": 1} is stored as 0 to "a" and 1 to "b". When two pieces
  // share an id, the one visited last stays.
  for (const auto& [piece, id] : pieces->items()) {
    const auto number = token_id_of(id);
    if (!number) return make_error("`model.vocab` id of " + json(piece).dump() + " must be a 32-bit unsigned integer");
    vocab.model[*number] = piece;
  }
  return ok_result();
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<TokenizerVocab> vocab, std::unique_ptr<TokenDecoder> decoder)
    : vocab_(std::move(vocab)), decoder_(std::move(decoder)) {}
// The moves and the destructor are defaulted here because the header only declares the two owned
// types, and deleting them through unique_ptr needs their full definitions.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

RecognizerResult<Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
  auto content = read_regular_file(path, kMaxTokenizerFileBytes);
  if (!content) return load_error(content.error());
  // parse words its own load errors, so its result is passed on without a second prefix.
  return parse(*content);
}

RecognizerResult<Tokenizer> Tokenizer::parse(std::string_view json_text) {
  auto root = parse_json(json_text);
  if (!root) return load_error(root.error());
  if (!root->is_object()) return load_error("the file holds no JSON object");
  auto vocab = std::make_unique<TokenizerVocab>();
  if (auto added = read_added_tokens(*root, *vocab); !added) return load_error(added.error());
  if (auto model = read_model(*root, *vocab); !model) return load_error(model.error());
  std::unique_ptr<TokenDecoder> decoder;
  // A missing or null section leaves the decoder null, which decode takes as the sign to join with
  // spaces.
  if (const auto section = root->find("decoder"); section != root->end() && !section->is_null()) {
    auto built = TokenDecoder::from_json(*section);
    if (!built) return load_error(built.error());
    decoder = std::move(*built);
  }
  return Tokenizer(std::move(vocab), std::move(decoder));
}

RecognizerResult<std::string> Tokenizer::decode(std::span<const std::size_t> ids) const {
  std::vector<std::string> tokens;
  std::size_t bytes = 0;
  for (const std::size_t id : ids) {
    const std::string* token = vocab_->token_of(id);
    if (!token || vocab_->special.contains(*token)) continue;
    // Counted before the copy, so the collected texts never exceed the limit; exactly
    // kMaxDecodedBytes still passes.
    bytes += token->size();
    if (bytes > kMaxDecodedBytes) {
      return decode_error("token texts longer than " + std::to_string(kMaxDecodedBytes) + " bytes");
    }
    tokens.push_back(*token);
  }
  std::string text;
  if (!decoder_) {
    for (std::size_t i = 0; i < tokens.size(); ++i) text += (i == 0 ? "" : " ") + tokens[i];
    return text;
  }
  auto decoded = decoder_->decode_chain(std::move(tokens));
  if (!decoded) return decode_error(decoded.error());
  for (const std::string& piece : *decoded) text += piece;
  return text;
}

// Each prefix is decoded afresh from its first id, since a decoder may change earlier text; the
// work therefore grows faster than the number of ids. If the prefixes give "he" and then "hello",
// the second token's piece is "llo".
std::vector<TokenPiece> Tokenizer::decode_prefix_pieces(std::span<const std::size_t> ids) const {
  std::vector<TokenPiece> pieces;
  std::size_t previous_length = 0;
  for (std::size_t k = 1; k <= ids.size(); ++k) {
    auto text = decode(ids.first(k));
    // The previous length stays as it was, so the next prefix that decodes also yields the bytes
    // this one would have added.
    if (!text) continue;
    if (text->size() > previous_length) {
      // The byte count may end inside a character; the piece starts at the
      // next whole one.
      std::size_t from = previous_length;
      while (from < text->size() && (static_cast<unsigned char>((*text)[from]) & 0xC0) == 0x80) ++from;
      // With a previous length of 1 and the new text "éa", the start moves from byte 1 to byte 2
      // and the piece is "a". If only continuation bytes are left, there is no piece.
      if (from < text->size()) pieces.push_back({k - 1, text->substr(from)});
    }
    // Also taken over when the text shrank, so the next piece is measured against the shorter
    // text.
    previous_length = text->size();
  }
  return pieces;
}

}  // namespace velquin
