#pragma once
// What a model server's answer to a download request means for the part
// file: start it again, continue it, or nothing at all. The body of a 206 is
// appended only when the answer says it starts exactly at the requested
// byte; bytes from anywhere else would be spliced into the model.
//
// Threading: pure; call from any thread.

#include <cstdint>

#include "net/http_head.h"

namespace velquin {

enum class ServerAnswer {
  whole_file,     // a 2xx carrying the file from its first byte
  continuation,   // a 206 carrying the bytes from the requested offset on
  range_refused,  // 416
  wrong_range,    // a 206 whose Content-Range is unreadable or starts elsewhere
  http_error,     // any other status outside 200 to 299
};

// `offset` is where the request asked the body to start; 0 without a Range.
ServerAnswer classify_answer(const net::ResponseHead& head, std::uint64_t offset);

}  // namespace velquin
