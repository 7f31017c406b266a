// The installation from the forced check to the started script, in this
// process: a release server on local HTTPS, an installed Velquin.app, images
// signed with keys made here, and the simulated platform (the real image,
// signature and copy code; the script recorded instead of run). Whatever is
// refused leaves the installed bundle byte for byte as it was, no staged
// copy, and the image closed.
#include "updater/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "test_files.h"
#include "update_fixtures.h"
#include "updater/image_download.h"
#include "updater/swap_script.h"
#include "updater/update_status.h"
#include "util/child_process.h"

namespace velquin::updater {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::SigningKey;

// The first of the names looked for on this machine. A release that carries only some other name
// counts as having no installer.
const std::string kAsset = preferred_asset_names().at(0);
constexpr const char* kForeign =
    "A assinatura da atualização não corresponde ao desenvolvedor do Velquin.";

// The descriptors of this process open on something under `folder`.
std::vector<std::string> open_files_under(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    // A descriptor may be closed between the listing and this read, so a link that cannot be read
    // is skipped. Linux adds " (deleted)" after the path of a removed file that is still open;
    // comparing only the start of the path catches that case too.
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.string().starts_with(folder.string())) found.push_back(target);
  }
  return found;
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any installation runs, so that work folders appear in a directory of this test
    // alone and can be counted there.
    env_.set("TMPDIR", temporary_.path().string());
    applications_ = root_.path() / "Applications";
    fs::create_directories(applications_);
    installed_ = testing::make_bundle(applications_, "0.3.2");
    fs::create_directories(root_.path() / "release");
    // The new release is built outside Applications, so it does not show in the digest of what is
    // installed.
    release_bundle_ = testing::make_bundle(root_.path() / "release", "0.4.0");
    archive_ = testing::pack_bundle(release_bundle_);
    // The executable lies inside the installed bundle and the public key belongs to the key that
    // signs the images. Both are needed for an installation to get past its first refusals.
    platform_ =
        std::make_shared<platform::SimUpdatePlatform>(installed_ / "velquin", key_.public_key());
    // Taken last, when the installed bundle is complete; it is the baseline that every later
    // comparison rests on.
    before_ = testing::tree_digest(applications_);
  }

  // release.json with `tag` and the image at `asset_name`, served from
  // `image_options` ("plain" for an ordinary answer).
  // An `image_options` with a scheme is the image's whole address.
  void publish(const std::string& tag, const std::string& image,
               const std::string& image_options = "plain", const std::string& asset_name = kAsset) {
    https_.server().put_file(asset_name, image);
    const std::string url = image_options.find("://") != std::string::npos
                                ? image_options
                                : https_.server().base(image_options) + "/" + asset_name;
    https_.server().put_file("release.json", R"({"tag": ")" + tag + R"(", "assets": [{"name": ")" +
                                                 asset_name + R"(", "browser_download_url": ")" +
                                                 url + R"("}]})");
  }

  std::string good_image() const { return testing::sign_image(archive_, "0.4.0", key_); }

  // The platform is looked up at each call, so a test may replace platform_ between two
  // installations. The gate and the checker stay the same and carry their state over.
  Result<UpdateStatus> install() { return install_update(*app_, checker_, *platform_, gate_); }

  std::vector<fs::path> work_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary_.path())) {
      // Only the start of the name is compared, so folders that a test plants under this prefix
      // are found as well.
      if (entry.path().filename().string().starts_with("velquin-update-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // No image left open or unpacked.
  void expect_images_closed(const std::string& what) {
    EXPECT_TRUE(open_files_under(temporary_.path()).empty()) << what;
    for (const fs::path& work : work_folders()) {
      const fs::path mount = work / "mount";
      // An empty mount folder is accepted because a successful installation leaves it there for
      // the script; only content in it means that the image was not let go.
      EXPECT_TRUE(!fs::exists(mount) || fs::is_empty(mount)) << what << ": " << mount;
    }
  }

  // Nothing changed where the application is installed, nothing staged, no
  // image left open or unpacked, no work folder left.
  void expect_untouched(const std::string& what) {
    // The digest covers all of Applications, so a staged copy or a backup left beside the bundle
    // fails here as well as a changed file inside it.
    EXPECT_EQ(testing::tree_digest(applications_), before_) << what;
    expect_images_closed(what);
    EXPECT_TRUE(work_folders().empty()) << what;
    // Script starts and exits add up over a whole test, so this helper fits only before the first
    // successful installation on the same platform and app.
    EXPECT_TRUE(platform_->script_starts().empty()) << what;
    EXPECT_TRUE(app_->exits().empty()) << what;
  }

  // Hidden, next to the installed bundle and named after this process: with process id 4242 it is
  // ".Velquin-update-4242.app". The tests rebuild the name by the same rule to look for the copy.
  fs::path staged() const {
    return applications_ / (".Velquin-update-" + std::to_string(::getpid()) + ".app");
  }
  fs::path backup() const {
    return applications_ / (".Velquin-backup-" + std::to_string(::getpid()) + ".app");
  }

  testing::IsolatedHome home_;
  testing::TempDir root_;
  testing::TempDir temporary_;
  testing::ScopedEnv env_;
  HttpsTestServer https_;
  FakeClock clock_;
  // Needs the server and the clock declared above it; moved before them, it would be built from
  // objects that do not exist yet.
  UpdateChecker checker_{https_.release_server(), clock_};
  InstallationGate gate_;
  SigningKey key_;
  std::shared_ptr<testing::UpdateTestApp> app_ = std::make_shared<testing::UpdateTestApp>();
  std::shared_ptr<platform::SimUpdatePlatform> platform_;
  fs::path applications_;
  fs::path installed_;
  fs::path release_bundle_;
  std::string archive_;
  std::map<std::string, std::string> before_;
};

TEST_F(Installation, AGoodReleaseIsStagedAndHandedToTheScriptThenTheShellExits) {
  // The tag has a "v" and the image is signed for "0.4.0" without one, so the version must be
  // stripped of it before the signature is checked.
  publish("v0.4.0", good_image());
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->update_available);
  EXPECT_EQ(installed->latest_version, "0.4.0");

  const auto events = app_->events();
  // The installation itself sends only the restart notice. The "downloading" status seen in the
  // tray's tests comes from the task that calls it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "update-status");
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"message":"Atualização verificada. O Velquin vai reiniciar.","state":"restarting"})");
  EXPECT_EQ(app_->exits(), std::vector<int>{0});

  // The installed bundle is as it was; the staged copy is the release's.
  auto now = testing::tree_digest(applications_);
  // Walks the old entries only, so the new staged copy is allowed beside them. An entry that has
  // vanished is looked up as an empty string and fails against its old value.
  for (const auto& [path, entry] : before_) EXPECT_EQ(now[path], entry) << path;
  EXPECT_EQ(testing::tree_digest(staged()), testing::tree_digest(release_bundle_));
  // symlink_status does not follow links, so even a dangling link under the backup's name would
  // count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));

  const auto starts = platform_->script_starts();
  ASSERT_EQ(starts.size(), 1u);
  const fs::path work = starts[0].script.parent_path();
  EXPECT_EQ(starts[0].script.filename(), "install.sh");
  EXPECT_EQ(testing::read_file(starts[0].script), std::string(kSwapScript));
  // The order is the script's calling convention: process id, staged copy, installed bundle,
  // backup, work folder, executable name. A change here has to go together with one in the script.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{std::to_string(::getpid()), staged().string(),
                                                      installed_.string(), backup().string(),
                                                      work.string(), "velquin"}));
  EXPECT_EQ(work.parent_path(), temporary_.path());
  EXPECT_EQ(work.filename().string().rfind("velquin-update-" + std::to_string(::getpid()) + "-", 0),
            0u);
  EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all);
  // good_image() signs again on each call, so this comparison also relies on signing the same
  // archive twice giving the same bytes.
  EXPECT_EQ(testing::read_file(work / kAsset), good_image());
  EXPECT_TRUE(fs::is_empty(work / "mount"));
  EXPECT_TRUE(open_files_under(temporary_.path()).empty());

  // The process is on its way out: nothing may take the staged copy from
  // the waiting script.
  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kInstallationRunning);
  EXPECT_EQ(testing::tree_digest(staged()), testing::tree_digest(release_bundle_));
}

TEST_F(Installation, RefusalsLeaveTheInstalledBundleAsItWas) {
  SigningKey foreign;
  // Serves the same good image over plain http, so those two cases can be refused only for the way
  // the image travels, not for its content.
  testing::HttpTestServer plain_http;
  plain_http.put_file(kAsset, good_image());
  const std::string image = good_image();
  // The archive is the 0.4.0 one, signed properly but as 0.3.1. Offered under the tag 0.4.0 it
  // must fail, because the signature vouches for the version as well as the bytes.
  const std::string older_release = testing::sign_image(archive_, "0.3.1", key_);
  std::string unsigned_archive = archive_;

  struct Case {
    std::string what;
    std::string tag;
    std::string image;
    std::string image_options;
    std::string want;  // the text, or its start when it ends in ": "
    std::string asset_name = kAsset;
  };
  // "truncated" and "cut short in transfer" fail at different steps: the first is half an image
  // delivered completely, so the signature refuses it; in the second the connection breaks off and
  // the download itself fails.
  const std::vector<Case> cases = {
      {"foreign signature", "0.4.0", testing::sign_image(archive_, "0.4.0", foreign), "plain",
       kForeign},
      {"no signature", "0.4.0", unsigned_archive, "plain", kForeign},
      {"truncated", "0.4.0", image.substr(0, image.size() / 2), "plain", kForeign},
      {"cut short in transfer", "0.4.0", image, "close=100", "Gravar arquivo: "},
      {"an older release offered as newer", "0.4.0", older_release, "plain", kForeign},
      {"signed for another version", "0.5.0", image, "plain", kForeign},
      {"image over http", "0.4.0", image, plain_http.base("plain") + "/" + kAsset,
       "Download falhou: "},
      {"image redirected to http", "0.4.0", image,
       https_.server().base(testing::redirect_to(plain_http.base("plain") + "/" + kAsset)) + "/" +
           kAsset,
       "Download falhou: "},
      {"image not found", "0.4.0", image, "status=404", "Download HTTP 404 Not Found"},
      {"no image for this machine", "0.4.0", image, "plain",
       "Não há instalador para esta plataforma na release.", "Velquin-macos-arm64.dmg"},
  };
  for (const Case& c : cases) {
    publish(c.tag, c.image, c.image_options, c.asset_name);
    // The checker is the same for every case, yet each new manifest takes effect, since an
    // installation forces its check and does not use the kept answer.
    auto installed = install();
    ASSERT_FALSE(installed) << c.what;
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(installed.error().rfind(c.want, 0), 0u) << c.what << ": " << installed.error();
    } else {
      EXPECT_EQ(installed.error(), c.want) << c.what;
    }
    expect_untouched(c.what);
    EXPECT_TRUE(app_->events().empty()) << c.what;
  }
  // Neither the direct http address nor the redirect led to a request: the scheme is refused
  // before connecting, not after the image has arrived.
  EXPECT_TRUE(plain_http.requests().empty());
}

TEST_F(Installation, AFailedDownloadTakesItsWorkFolderAway) {
  struct Case {
    std::string options;
    std::string want;  // the text, or its start when it ends in ": "
  };
  // The announced 10737418240 bytes are 10 GiB, five times the limit of 2048 MB (2147483648
  // bytes). The image behind the answer is small, so only the announced length can cause the
  // refusal.
  const Case cases[] = {
      {"announce=10737418240", "Download maior que 2048 MB; a atualização foi descartada."},
      {"close=100", "Gravar arquivo: "},
  };
  for (const Case& c : cases) {
    publish("0.4.0", good_image(), c.options);
    auto installed = install();
    ASSERT_FALSE(installed) << c.options;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(installed.error().starts_with(c.want)) << c.options << ": " << installed.error();
    } else {
      EXPECT_EQ(installed.error(), c.want) << c.options;
    }
    expect_untouched(c.options);
    EXPECT_TRUE(work_folders().empty()) << c.options;
  }
}

TEST_F(Installation, AnImageThatGrowsPastTheCapIsRemoved) {
  // 2097153 bytes, one more than 2 MiB. The answer below comes without a length, so the cap can
  // only be enforced by counting what arrives.
  const std::string image(2 * 1024 * 1024 + 1, 'i');
  https_.server().put_file("endless.bin", image);
  UpdateStatus status;
  status.download_url = https_.server().base("nolength") + "/endless.bin";
  status.asset_name = "endless.bin";
  const fs::path work = temporary_.path() / "work";
  // The first cap, 1048576 bytes, is passed midway and reported as 1 MB. The second equals the
  // size exactly and must succeed: reaching the cap is allowed, only going beyond it is not.
  for (const std::uint64_t cap : {std::uint64_t{1024 * 1024}, std::uint64_t{image.size()}}) {
    SCOPED_TRACE(cap);
    auto downloaded = download_image(https_.release_server(), status, work, cap);
    if (cap < image.size()) {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error(), "Download maior que 1 MB; a atualização foi descartada.");
      EXPECT_FALSE(fs::exists(work / "endless.bin"));
    } else {
      ASSERT_TRUE(downloaded) << downloaded.error();
      // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of text.
      EXPECT_TRUE(testing::read_file(*downloaded) == image);
    }
  }
}

TEST_F(Installation, ASignedImageThatReachesOutsideItsFolderIsNotUnpacked) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  const fs::path packing = release_bundle_.parent_path();
  testing::write_file(packing / "planted", "planted");
  // A link inside the bundle that leads out of it. It is packed before the planted file, so it
  // already exists when an entry named through it would be unpacked.
  fs::create_directory_symlink(outside, release_bundle_ / "out");
  // tar keeps the names it is told to with -P.
  const auto packed_with = [&](const std::string& name) {
    const fs::path archive = root_.path() / "outsider.tar.gz";
    // The transform renames the entry "planted" to the hostile name; commas separate its parts
    // because the names contain slashes. The bundle is packed along with it, so the archive is
    // otherwise a complete release.
    auto packed =
        run_process("tar", {"-P", "-czf", archive.string(), "-C", packing.string(), "Velquin.app",
                            "--transform=s,^planted," + name + ",", "planted"});
    EXPECT_TRUE(packed && packed->exit_code == 0);
    // Signed with the right key, so the signature passes and the refusal has to come from the
    // unpacking.
    return testing::sign_image(testing::read_file(archive), "0.4.0", key_);
  };
  // From the mount folder, "../../planted" climbs over the work folder into the temporary
  // directory, where the test looks for it. The second name is absolute, and the third goes
  // through the link in the bundle; both would land in "outside".
  const std::vector<std::string> names = {"../../planted", (outside / "absolute").string(),
                                          "Velquin.app/out/through-link"};
  for (const std::string& name : names) {
    publish("0.4.0", packed_with(name));
    auto installed = install();
    ASSERT_FALSE(installed) << name;
    EXPECT_EQ(installed.error(), "Não foi possível montar a atualização.") << name;
    expect_untouched(name);
    EXPECT_TRUE(fs::is_empty(outside)) << name;
    EXPECT_FALSE(fs::exists(temporary_.path() / "planted")) << name;
    EXPECT_FALSE(fs::exists(root_.path() / "planted")) << name;
  }
}

TEST_F(Installation, AManifestOverHttpIsNeverRead) {
  testing::HttpTestServer plain_http;
  // A valid manifest whose image is on https, so nothing but the transport of the manifest itself
  // can be the reason for the refusal.
  const std::string manifest = R"({"tag": "0.4.0", "assets": [{"name": ")" + kAsset +
                               R"(", "browser_download_url": ")" + https_.server().base("plain") +
                               "/" + kAsset + "\"}]}";
  plain_http.put_file("release.json", manifest);
  https_.server().put_file(kAsset, good_image());
  const std::string ca = https_.certificates().authority.string();
  const std::vector<ReleaseServer> servers = {
      {plain_http.base("plain"), ca},
      {https_.server().base(testing::redirect_to(plain_http.base("plain") + "/release.json")), ca},
  };
  for (const ReleaseServer& server : servers) {
    // A new checker for each server, since a checker is bound to the one it was built with.
    UpdateChecker checker(server, clock_);
    auto installed = install_update(*app_, checker, *platform_, gate_);
    ASSERT_FALSE(installed) << server.base;
    EXPECT_EQ(installed.error().rfind("Falha ao consultar atualizações: ", 0), 0u)
        << installed.error();
    expect_untouched(server.base);
    EXPECT_TRUE(work_folders().empty());
  }
  EXPECT_TRUE(plain_http.requests().empty());
}

TEST_F(Installation, AReleaseThatIsNotNewerIsNeverInstalled) {
  // Signed as it says, yet not newer than the running build.
  for (const std::string tag : {"0.3.2", "v0.3.1", "0.3.2.9", "0.3.2-hotfix", "V9.0.0"}) {
    // Each image is signed for exactly its tag, so only the version comparison stands in the way.
    // "V9.0.0" has a higher number than 0.3.2, but its capital V is not read as the usual prefix,
    // so it does not count as newer.
    publish(tag, testing::sign_image(archive_, tag, key_));
    auto installed = install();
    // Nothing to install is a result and not an error: callers have to look at update_available,
    // since success alone does not mean that a restart follows.
    ASSERT_TRUE(installed) << tag << ": " << installed.error();
    EXPECT_FALSE(installed->update_available) << tag;
    EXPECT_EQ(installed->message, "Você já está na versão mais recente (0.3.2).") << tag;
    expect_untouched(tag);
    EXPECT_TRUE(work_folders().empty()) << tag;
  }
}

TEST_F(Installation, OnlyARunningBundleIsReplaced) {
  publish("0.4.0", good_image());
  const fs::path bare = root_.path() / "bin" / "velquin";
  testing::write_file(bare, "bare");
  // The key is the right one here, so the path of the executable is the only reason to refuse. In
  // the tray's fixture the key is missing as well and the same message comes, so the bundle is
  // looked at first.
  platform_ = std::make_shared<platform::SimUpdatePlatform>(bare, key_.public_key());
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Abra o Velquin instalado em Aplicativos antes de atualizar.");
  expect_untouched("bare executable");
  EXPECT_TRUE(work_folders().empty());
  EXPECT_TRUE(https_.server().requests().size() == 1u) << "only release.json was asked for";

  platform_ =
      std::make_shared<platform::SimUpdatePlatform>(installed_ / "velquin", key_.public_key());
  platform_->fail_executable("No such file or directory (os error 2)");
  installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Caminho do aplicativo: No such file or directory (os error 2)");

  platform_ = std::make_shared<platform::SimUpdatePlatform>(installed_ / "velquin", std::nullopt);
  installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Não foi possível identificar o desenvolvedor do aplicativo atual.");
  expect_untouched("a build without its key");
}

TEST_F(Installation, AnImageThatCannotBeFullyUnpackedIsRefused) {
  // A resource the disk fills up under, part way: libarchive would pad it
  // with zeros and call it a warning.
  testing::write_file(release_bundle_ / "share" / "model.bin", std::string(64 * 1024, 'm'));
  // Packed again because SetUp made the archive before this file was in the bundle; without it the
  // large resource would be missing from the image.
  archive_ = testing::pack_bundle(release_bundle_);
  publish("0.4.0", good_image());
  // Writes fail at 16 KiB while the resource has 64 KiB, so the fault falls in the middle of that
  // file and not between two files.
  platform_->fail_unpack_writes(platform::UnpackWriteFault{16 * 1024});
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Não foi possível montar a atualização.");
  expect_untouched("full disk");
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged())));

  // With room again the same release goes in whole.
  platform_->fail_unpack_writes(std::nullopt);
  auto retried = install();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(testing::tree_digest(staged()), testing::tree_digest(release_bundle_));
}

TEST_F(Installation, AFailedCopyLeavesNoStagedCopy) {
  publish("0.4.0", good_image());
  // The system's text does not reach the user here: the refusal speaks of the permissions of the
  // folder instead.
  platform_->fail_copy("No space left on device (os error 28)");
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(
      installed.error(),
      "Não foi possível gravar no local de instalação. Verifique as permissões de Aplicativos.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged())));
  expect_untouched("failed copy");
}

TEST_F(Installation, LeftoversAreRefusedOnceThenRemovedWithoutFollowingLinks) {
  publish("0.4.0", good_image());
  // A script that cannot start leaves its staged copy behind.
  platform_->fail_script("Resource temporarily unavailable (os error 11)");
  auto first = install();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Iniciar atualização: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(fs::is_directory(staged()));
  // The work folder goes even though the staged copy stays, so the leftover is in Applications
  // only, and expect_untouched would not hold at this point.
  EXPECT_TRUE(work_folders().empty());

  platform_->fail_script("");
  auto second = install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Já existe uma atualização temporária. Tente novamente após reiniciar.");
  // The refusal itself clears the staged leftover, which is why the next try can go ahead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged())));

  // A link at the staged name is a leftover too, even a dangling one; its
  // removal takes the link, never what it points to.
  const fs::path elsewhere = root_.path() / "elsewhere";
  testing::write_file(elsewhere / "keep.txt", "keep");
  // One link to a real folder and one to a path that does not exist. A check that follows links
  // would miss the second, and a removal that follows them would empty the first.
  for (const fs::path& pointed : {elsewhere, root_.path() / "nowhere"}) {
    fs::create_directory_symlink(pointed, staged());
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Já existe uma atualização temporária. Tente novamente após reiniciar.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged())));
    EXPECT_EQ(testing::read_file(elsewhere / "keep.txt"), "keep");
  }

  expect_images_closed("leftovers");

  // A leftover backup blocks as well, and is left for the next launch.
  fs::create_directory(backup());
  auto blocked = install();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "Já existe uma atualização temporária. Tente novamente após reiniciar.");
  fs::remove(backup());

  auto third = install();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(testing::tree_digest(staged()), testing::tree_digest(release_bundle_));
  // One start only: the attempt that was made to fail is not among the recorded ones.
  EXPECT_EQ(platform_->script_starts().size(), 1u);
}

TEST_F(Installation, WorkFoldersThatNoInstallationUsesAreCleared) {
  // The process id in a folder's name tells whose it is. An ended process stands for an
  // installation that is over, this process for one that may still run.
  const std::string dead = std::to_string(testing::ended_process());
  const std::string alive = std::to_string(::getpid());
  const fs::path elsewhere = root_.path() / "elsewhere";
  testing::write_file(elsewhere / "keep.txt", "keep");
  const auto work_folder = [&](const std::string& name) {
    const fs::path folder = temporary_.path() / name;
    testing::write_file(folder / kAsset, "an image");
    fs::create_directory(folder / "mount");
    return folder;
  };
  struct Case {
    std::string name;
    bool kept;
  };
  // The order matters further down: the script is placed in the third folder and found again as
  // cases[2], so a new case belongs at the end.
  const std::vector<Case> cases = {
      {"velquin-update-" + dead + "-1", false},
      {"velquin-update-" + alive + "-2", true},    // its installation runs
      {"velquin-update-" + dead + "-3", true},     // its swap script runs
      {"velquin-update-" + dead + "-4-notes", true},  // not a work folder's name
      {"velquin-update-" + dead, true},
  };
  for (const Case& c : cases) work_folder(c.name);
  const fs::path script = temporary_.path() / cases[2].name / "install.sh";
  // The shell stays at "read line" until it gets input or its input ends, which keeps the script
  // running for as long as the test needs it.
  testing::write_file(script, "read line\n");
  testing::HeldProcess running_script({"/bin/sh", script.string()});
  const fs::path link = temporary_.path() / ("velquin-update-" + dead + "-5");
  // The name fits a work folder of an ended process, but it is a link: it must neither be removed
  // nor followed into the folder that holds keep.txt.
  fs::create_directory_symlink(elsewhere, link);

  // Signed with a throwaway key so that the installation clears old folders and then fails. A
  // success would keep the gate closed, and the second call below could not clear anything.
  publish("0.4.0", testing::sign_image(archive_, "0.4.0", SigningKey()));
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kForeign);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(temporary_.path() / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(elsewhere / "keep.txt"), "keep");

  // Once its script is over, that folder goes too.
  running_script.end();
  // The clearing happens only as part of an installation, so another one has to run, and fail in
  // the same way, before the folder is gone.
  ASSERT_FALSE(install());
  EXPECT_FALSE(fs::exists(temporary_.path() / cases[2].name));
}

TEST_F(Installation, ASecondInstallationWhileOneRunsIsRefusedAndTakesNothing) {
  // The first one's download waits at the server until the second is done.
  const std::string image = good_image();
  // The server holds the image's answer under the name "first", which stops the first installation
  // in its download with the gate taken.
  publish("0.4.0", image, "hold=first:10");
  Result<UpdateStatus> first = make_error("not run");
  std::thread running([&] { first = install(); });
  ASSERT_TRUE(https_.server().await_held("first"));

  // Runs on this thread and must return while the other is still held; an installation that queued
  // behind the gate would hang here, because the release comes only afterwards.
  auto second = install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kInstallationRunning);

  https_.server().release("first");
  // Joined before the result is read, since the thread writes to "first" without a lock.
  running.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(testing::tree_digest(staged()), testing::tree_digest(release_bundle_));
  EXPECT_EQ(platform_->script_starts().size(), 1u);
}

TEST_F(Installation, TheWorkFolderIsNewAndPrivate) {
  const fs::path taken = temporary_.path() / "taken";
  const fs::path link = temporary_.path() / "link";
  fs::create_directory(taken);
  fs::create_directory_symlink(taken, link);
  testing::write_file(temporary_.path() / "file", "x");
  // A folder, a link to a folder and a plain file are all refused alike: the call must create the
  // folder itself and not adopt whatever is already under the name, nor follow a link to it.
  for (const fs::path& existing : {taken, link, temporary_.path() / "file"}) {
    auto made = create_private_folder(existing, 0700);
    ASSERT_FALSE(made) << existing;
    EXPECT_EQ(made.error(), "File exists (os error 17)") << existing;
  }
  // This mask takes every permission away from a new folder: 0700 without the bits of 0777 is 0.
  // The folder ends up with 0700 only if its mode is set again after creation. The mask belongs to
  // the whole process and is restored before the next assertion, which could leave the test early.
  const mode_t previous = ::umask(0777);
  auto made = create_private_folder(temporary_.path() / "new", 0700);
  ::umask(previous);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::status(temporary_.path() / "new").permissions(), fs::perms::owner_all);

  // The ordinary way in: the folder's parent comes from TMPDIR, and the process id given here
  // becomes part of its name.
  auto work = create_work_folder(::getpid());
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(work->parent_path(), temporary_.path());
  EXPECT_EQ(fs::status(*work).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace velquin::updater
