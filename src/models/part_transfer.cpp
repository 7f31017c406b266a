/*
 * Writes the body of one GET into a part file, as the receiver of an HTTP transfer. on_head
 * settles what the answer means, opens the file and sets the starting count; on_body writes each
 * piece and reports the new count; close() comes after the body. on_body relies on on_head having
 * returned true, since that is what fills file_.
 */
#include "models/part_transfer.h"

#include <system_error>
#include <utility>

#include "models/download_bound.h"

namespace velquin {

PartTransfer::PartTransfer(std::filesystem::path part, std::uint64_t offset, PartFileTexts texts,
                           std::uint64_t bound, std::function<void(const PartTransfer&)> on_start,
                           std::function<void(std::uint64_t)> on_count)
    : part_(std::move(part)),
      offset_(offset),
      texts_(texts),
      bound_(bound),
      on_start_(std::move(on_start)),
      on_count_(std::move(on_count)) {}

bool PartTransfer::on_head(const net::ResponseHead& head) {
  answer_ = classify_answer(head, offset_);
  status_ = head.status();
  range_total_ = head.content_range_total();
  declared_total_ = declared_file_length(head);
  if (answer_ != ServerAnswer::whole_file && answer_ != ServerAnswer::continuation) return false;
  if (declared_total_ && *declared_total_ > bound_) {
    // Whatever the part file holds came from a server that means to fill
    // the disk; none of it is worth keeping.
    discard();
    return false;
  }

  const bool continues = answer_ == ServerAnswer::continuation;
  start_ = continues ? offset_ : 0;
  auto file = PartFile::open(part_, continues ? PartFile::Mode::append : PartFile::Mode::truncate);
  if (!file) {
    failure_ = std::string(continues ? texts_.open_to_continue : texts_.open_to_restart) + file.error();
    return false;
  }
  file_.emplace(std::move(file).value());
  count_ = start_;
  on_start_(*this);
  return true;
}

Result<void> PartTransfer::on_body(std::string_view piece) {
  // Compared by subtraction because count_ + piece.size() could wrap; the first test keeps the
  // subtraction itself from wrapping when the offset is already past the bound. With bound 100 and
  // count 60, 40 bytes fit and 41 do not.
  if (count_ > bound_ || piece.size() > bound_ - count_) {
    discard();
    return make_error(*failure_);
  }
  auto written = file_->write(piece);
  if (!written) return make_error(texts_.write + written.error());
  count_ += piece.size();
  on_count_(count_);
  return ok_result();
}

Result<void> PartTransfer::close() {
  if (!file_) return ok_result();
  auto closed = file_->close();
  if (!closed) return make_error(texts_.write + closed.error());
  return ok_result();
}

void PartTransfer::discard() {
  // file_ is emptied first, so the file is not removed while this object still holds it.
  file_.reset();
  std::error_code ignored;
  std::filesystem::remove(part_, ignored);
  failure_ = oversized_download_text(bound_);
}

}  // namespace velquin
