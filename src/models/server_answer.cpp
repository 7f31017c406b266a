#include "models/server_answer.h"

namespace velquin {

ServerAnswer classify_answer(const net::ResponseHead& head, std::uint64_t offset) {
  if (head.status() == 416) return ServerAnswer::range_refused;
  if (!head.success()) return ServerAnswer::http_error;
  if (head.status() != 206) return ServerAnswer::whole_file;
  if (head.has_content_range()) {
    const auto range = head.content_range();
    if (!range || range->first != offset) return ServerAnswer::wrong_range;
  }
  return offset > 0 ? ServerAnswer::continuation : ServerAnswer::whole_file;
}

}  // namespace velquin
