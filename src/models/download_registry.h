#pragma once
// The names of the downloads in progress, process-wide, so that one model is
// never written by two downloads at once. A download holds its claim from
// its first step to its end, however it ends.
//
// Threading: claims may be taken and dropped on any thread; the set is
// tested and changed under its lock.

#include <optional>
#include <string>

#include "util/result.h"

namespace velquin {

inline constexpr const char* kDownloadRegistryBroken = "Erro interno ao controlar downloads.";
inline constexpr const char* kAlreadyDownloading = "Este modelo já está sendo baixado.";

// Holds a name in the registry until it is destroyed.
class DownloadClaim {
 public:
  DownloadClaim(DownloadClaim&& other) noexcept;
  DownloadClaim& operator=(DownloadClaim&&) = delete;
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  ~DownloadClaim();

 private:
  friend Result<std::optional<DownloadClaim>> claim_download(const std::string& filename);
  explicit DownloadClaim(std::string filename) : filename_(std::move(filename)) {}
  std::optional<std::string> filename_;
};

// The claim on `filename`; none when another download holds it. The error
// (kDownloadRegistryBroken) is for a registry a failed thread left poisoned.
Result<std::optional<DownloadClaim>> claim_download(const std::string& filename);

}  // namespace velquin
