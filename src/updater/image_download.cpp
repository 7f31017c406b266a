/*
 * Streams a release image from the server into a file of the work folder under a size limit.
 * `download_image` picks the file name and hands an `ImageReceiver` to the HTTP client, which
 * calls `on_head` and then `on_body` for the pieces. The receiver opens the file only for an
 * acceptable head and counts bytes as they come. Afterwards the way the transfer ended, together
 * with what the receiver recorded, selects the error text. Only a complete transfer whose file
 * also closes without error returns the path.
 */
#include "updater/image_download.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "net/http_head.h"
#include "util/file_descriptor.h"
#include "util/system_message.h"

namespace velquin::updater {

namespace {

namespace fs = std::filesystem;

// The asset's name when it is a plain file name; the name comes from the
// network, so it never picks another folder.
std::string image_file_name(const UpdateStatus& status) {
  const std::string name = status.asset_name.value_or("");
  // Names such as "a/b" or ".." fall back to the fixed name. A NUL is refused too, since it would
  // cut the path short when passed to `open`.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  return plain ? name : "Velquin-update.bin";
}

std::string oversized_text(std::uint64_t max_bytes) {
  // Whole megabytes, rounded down: 2147483648 bytes read as 2048 MB, and a limit under one
  // megabyte would read as 0.
  return "Download maior que " + std::to_string(max_bytes / (1024 * 1024)) +
         " MB; a atualização foi descartada.";
}

// Writes the body to the file once the head says success; the file is made
// only then, as the stages' order has it. An image past `max_bytes` is
// refused at its announced length, or removed once it grows past it.
class ImageReceiver final : public net::HttpReceiver {
 public:
  ImageReceiver(fs::path file, std::uint64_t max_bytes) : file_(std::move(file)), max_bytes_(max_bytes) {}

  bool on_head(const net::ResponseHead& head) override {
    // Kept before any refusal, because `download_image` names this status when no other reason was
    // recorded.
    status_ = head.status();
    if (!head.success()) return false;
    // The announced length is optional; without one the limit is enforced by the count in
    // `on_body`.
    if (const auto length = head.content_length(); length && *length > max_bytes_) {
      failure_ = oversized_text(max_bytes_);
      return false;
    }
    std::error_code error;
    fs::create_directories(file_.parent_path(), error);
    if (error) {
      failure_ = "Pasta de download: " + system_message(error.value());
      return false;
    }
    // O_TRUNC empties a leftover file, and O_NOFOLLOW makes the open fail if the last path
    // component is a symbolic link.
    fd_.emplace(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!*fd_) {
      failure_ = "Criar arquivo: " + system_message(errno);
      return false;
    }
    return true;
  }

  Result<void> on_body(std::string_view piece) override {
    // `written_` never exceeds `max_bytes_`, so the subtraction cannot wrap, whereas adding the
    // sizes could. With a limit of 100 and 90 written, a piece of 10 passes and one of 11 is
    // refused.
    if (piece.size() > max_bytes_ - written_) {
      fd_.reset();
      std::error_code ignored;
      fs::remove(file_, ignored);
      return make_error(oversized_text(max_bytes_));
    }
    // Counted before the loop, which shrinks `piece` to nothing.
    written_ += piece.size();
    while (!piece.empty()) {
      // `write` may take fewer bytes than offered; the loop goes on with the rest and repeats a
      // call interrupted by a signal.
      const ssize_t wrote = ::write(fd_->get(), piece.data(), piece.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return make_error("Gravar arquivo: " + system_message(errno));
      piece.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ok_result();
  }

  // Needs a head that was accepted, since the descriptor exists only then. Closing is checked
  // because some file systems report a failed write only at that point.
  Result<void> finish() {
    if (const int failed = fd_->close()) {
      return make_error("Gravar arquivo: " + system_message(failed));
    }
    return ok_result();
  }

  int status() const { return status_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  fs::path file_;
  std::uint64_t max_bytes_;
  std::uint64_t written_ = 0;
  int status_ = 0;
  std::optional<FileDescriptor> fd_;
  std::optional<std::string> failure_;
};

}  // namespace

Result<fs::path> download_image(const ReleaseServer& server, const UpdateStatus& status,
                                const fs::path& work_folder, std::uint64_t max_bytes) {
  auto client = build_update_client(server);
  if (!client) return make_error(client.error());
  const fs::path file = work_folder / image_file_name(status);
  ImageReceiver receiver(file, max_bytes);
  const net::HttpOutcome outcome = client->get({status.download_url.value_or("")}, receiver);
  switch (outcome.end) {
    case net::HttpEnd::request_failed:
      return make_error("Download falhou: " + outcome.error);
    case net::HttpEnd::stopped:
      // A recorded failure is a local reason, such as size, folder or file. Without one the head
      // was not a success, and the HTTP status is the reason.
      if (receiver.failure()) return make_error(*receiver.failure());
      return make_error("Download HTTP " + net::status_text(receiver.status()));
    case net::HttpEnd::receiver_failed:
      // Passed on without a prefix, as the texts from `on_body` already name their stage.
      return make_error(outcome.error);
    case net::HttpEnd::body_failed:
      return make_error("Gravar arquivo: " + outcome.error);
    case net::HttpEnd::complete:
      break;
  }
  if (auto finished = receiver.finish(); !finished) return make_error(finished.error());
  return file;
}

}  // namespace velquin::updater
