#pragma once
// What a model server's answer to a download request means for the part
// file: start it again, continue it, or nothing at all. The body of a 206 is
// taken only when its Content-Range says it starts exactly at the requested
// byte and names the file's whole length: bytes from anywhere else would be
// spliced into the model, and without the length nothing could tell a part
// from the whole.
//
// Threading: pure; call from any thread.

#include <cstdint>
#include <optional>

#include "net/http_head.h"

namespace velquin {

enum class ServerAnswer {
  whole_file,     // a 2xx carrying the file from its first byte
  continuation,   // a 206 carrying the bytes from the requested offset on
  range_refused,  // 416
  wrong_range,    // a 206 without a usable Content-Range, or one starting elsewhere
  http_error,     // any other status outside 200 to 299
};

// `offset` is where the request asked the body to start; 0 without a Range.
ServerAnswer classify_answer(const net::ResponseHead& head, std::uint64_t offset);

// The length the server declares the whole file has: the Content-Range total
// of a 206, the Content-Length of any other 2xx; none when it gives none.
std::optional<std::uint64_t> declared_file_length(const net::ResponseHead& head);

}  // namespace velquin
