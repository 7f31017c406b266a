#pragma once
// One GET into a part file: the server's answer decides whether the body
// continues the part file, starts it again, or is not read at all; the
// bytes are counted as they are written, and a part file that would grow
// past the download's bound is removed and the body left. What the counts
// mean for the pages is the caller's (`on_start`, `on_count`).
//
// Threading: used by the one download that made it, on its thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "models/part_file.h"
#include "models/server_answer.h"
#include "net/http.h"

namespace velquin {

// A download's failure texts for the part file; each is followed by the
// system's message.
struct PartFileTexts {
  const char* open_to_continue;
  const char* open_to_restart;
  const char* write;
};

class PartTransfer final : public net::HttpReceiver {
 public:
  // `offset` is the part file's size the request asked to continue from;
  // `bound` the most bytes the part file may hold, whatever the server says.
  PartTransfer(std::filesystem::path part, std::uint64_t offset, PartFileTexts texts,
               std::uint64_t bound, std::function<void(const PartTransfer&)> on_start,
               std::function<void(std::uint64_t count)> on_count);

  bool on_head(const net::ResponseHead& head) override;
  Result<void> on_body(std::string_view piece) override;

  // Flushes and closes the part file after a complete body; the error is the
  // write failure text.
  Result<void> close();

  ServerAnswer answer() const { return answer_; }
  int status() const { return status_; }
  std::optional<std::uint64_t> range_total() const { return range_total_; }
  // The whole file's length as the server declared it for this body.
  std::optional<std::uint64_t> declared_total() const { return declared_total_; }
  // Whether the finished part file has the declared length; without a
  // declared one any length is taken.
  bool matches_declared_total() const { return !declared_total_ || count_ == *declared_total_; }
  std::uint64_t offset() const { return offset_; }
  // Where the body starts in the file: the offset when it continues, else 0.
  std::uint64_t start() const { return start_; }
  // The bytes in the part file: start() plus the body so far.
  std::uint64_t count() const { return count_; }
  // Why the body was not read: the part file could not be opened, or the
  // declared file is past the bound.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Removes the part file, and the reason is the bound.
  void discard();

  std::filesystem::path part_;
  std::uint64_t offset_;
  PartFileTexts texts_;
  std::uint64_t bound_;
  std::function<void(const PartTransfer&)> on_start_;
  std::function<void(std::uint64_t)> on_count_;
  ServerAnswer answer_ = ServerAnswer::http_error;
  int status_ = 0;
  std::optional<std::uint64_t> range_total_;
  std::optional<std::uint64_t> declared_total_;
  std::uint64_t start_ = 0;
  std::uint64_t count_ = 0;
  std::optional<PartFile> file_;
  std::optional<std::string> failure_;
};

}  // namespace velquin
