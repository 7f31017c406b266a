#include "models/part_transfer.h"

#include <utility>

namespace velquin {

PartTransfer::PartTransfer(std::filesystem::path part, std::uint64_t offset, PartFileTexts texts,
                           std::function<void(const PartTransfer&)> on_start,
                           std::function<void(std::uint64_t)> on_count)
    : part_(std::move(part)),
      offset_(offset),
      texts_(texts),
      on_start_(std::move(on_start)),
      on_count_(std::move(on_count)) {}

bool PartTransfer::on_head(const net::ResponseHead& head) {
  answer_ = classify_answer(head, offset_);
  status_ = head.status();
  range_total_ = head.content_range_total();
  content_length_ = head.content_length();
  if (answer_ != ServerAnswer::whole_file && answer_ != ServerAnswer::continuation) return false;

  const bool continues = answer_ == ServerAnswer::continuation;
  start_ = continues ? offset_ : 0;
  auto file = PartFile::open(part_, continues ? PartFile::Mode::append : PartFile::Mode::truncate);
  if (!file) {
    open_failure_ = std::string(continues ? texts_.open_to_continue : texts_.open_to_restart) + file.error();
    return false;
  }
  file_.emplace(std::move(file).value());
  count_ = start_;
  on_start_(*this);
  return true;
}

Result<void> PartTransfer::on_body(std::string_view piece) {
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

}  // namespace velquin
