/*
 * Sorts a response head into a ServerAnswer by its status and, for a 206, its Content-Range, and
 * picks the header that gives the file's length.
 */
#include "models/server_answer.h"

namespace velquin {

ServerAnswer classify_answer(const net::ResponseHead& head, std::uint64_t offset) {
  if (head.status() == 416) return ServerAnswer::range_refused;
  if (!head.success()) return ServerAnswer::http_error;
  if (head.status() != 206) return ServerAnswer::whole_file;
  const auto range = head.content_range();
  if (!range || range->first != offset || !range->complete_length) return ServerAnswer::wrong_range;
  // A 206 for bytes from 0 holds the file from its start, so it is no continuation.
  return offset > 0 ? ServerAnswer::continuation : ServerAnswer::whole_file;
}

std::optional<std::uint64_t> declared_file_length(const net::ResponseHead& head) {
  if (head.status() == 206) {
    const auto range = head.content_range();
    return range ? range->complete_length : std::nullopt;
  }
  return head.content_length();
}

}  // namespace velquin
