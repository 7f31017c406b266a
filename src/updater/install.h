#pragma once
// The installation of a newer release over the running bundle: a forced
// check, the image downloaded into a private work folder, its signature
// checked against the key this build trusts (for the version the release is
// published as, so an older release's image never passes for a newer one),
// the bundle unpacked and copied beside the installed one, and the swap
// handed to a script that runs once this process has ended; then the shell
// is asked to exit. A failure at any stage takes the work folder away; only
// a started script keeps it, until it is done with it.
//
// One installation runs at a time in the process: another one asked for
// meanwhile is refused at once, and so is every one after a successful hand
// over, so none can remove the staged copy the script is waiting to move in.
//
// Threading: blocks for the whole download; any thread (the page command
// runs it on the main thread, the menu on the blocking pool).

#include <atomic>
#include <filesystem>
#include <string>

#include "appstate/app_handle.h"
#include "platform/update_image.h"
#include "updater/install_places.h"
#include "updater/release_check.h"
#include "util/result.h"

namespace velquin::updater {

inline constexpr const char* kInstallationRunning =
    "Uma atualização já está sendo instalada. Aguarde o fim dela.";

// Lets one installation through at a time. A claim is refused while another
// is held, and for good once one is kept (its swap handed over).
class InstallationGate {
 public:
  class Claim {
   public:
    explicit Claim(std::atomic<bool>& taken) : taken_(taken), owned_(!taken.exchange(true)) {}
    ~Claim() {
      if (owned_ && !kept_) taken_.store(false);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    explicit operator bool() const { return owned_; }
    void keep() { kept_ = true; }

   private:
    std::atomic<bool>& taken_;
    bool owned_;
    bool kept_ = false;
  };

  Claim claim() { return Claim(taken_); }

 private:
  std::atomic<bool> taken_{false};
};

// The process's gate.
InstallationGate& installation_gate();

// The status when no update is available, or once the swap is handed over
// and the shell asked to exit; otherwise the failing stage's text, or
// kInstallationRunning when `gate` does not let it through.
Result<UpdateStatus> install_update(AppHandle& app, UpdateChecker& checker,
                                    platform::UpdatePlatform& platform, InstallationGate& gate);
// With the process's checker, platform and gate.
Result<UpdateStatus> install_update(AppHandle& app);

// From the downloaded image to the started script. `program` is the
// executable's path inside the bundle, `version` the release's.
Result<void> install_from_image(platform::UpdatePlatform& platform,
                                const std::filesystem::path& target,
                                const std::filesystem::path& program,
                                const std::filesystem::path& image,
                                const std::filesystem::path& work_folder,
                                const std::string& version);

// The unpacked bundle copied to the staged name, unless an earlier attempt
// left something at the staged or backup name.
Result<void> stage_new_bundle(platform::UpdatePlatform& platform, const BundleSwap& swap,
                              const std::filesystem::path& unpacked_bundle);

}  // namespace velquin::updater
