// A Parakeet-family package downloaded file by file: the files already in
// place are kept, each part file is continued or started again by the
// package's rules, and the package is complete at the end. The two weight
// files of gigabytes are placed as sparse files; the server serves the
// small ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download_fixture.h"
#include "catalog/model_files.h"
#include "engine/model_choice.h"

namespace velquin::testing {
namespace {

namespace fs = std::filesystem;

// These tests run a whole package download against a local server and then check the disk, the
// requests and the reported events. SetUp walks the package's file list once, placing the files in
// kSparse directly in the model folder and handing the others to the server. A test then arranges
// what is already on disk, such as finished files, a part file or a link, and calls
// download_package, whose options text selects how the server answers. The server's request log
// and the events carry on through a test, so a test that downloads more than once has to account
// for earlier ones.
constexpr const char* kPackage = "fluid-speech-pro";
// The folder under the hub's base address that the download asks for. It holds the package's
// repository name, so it must change together with the one in the package table, or the server has
// nothing at the requested path.
constexpr const char* kServedPath = "FluidVoice-Labs/fluid-speech-pro-onnx/resolve/main/";
// The files small enough to serve, each a few bytes over its minimum size.
const std::vector<std::string> kServed = {"encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"};
// These names must match the package's list exactly: a name not found here is generated in memory
// and served, which for files of gigabytes would be ruinous.
const std::vector<std::string> kSparse = {"encoder-model.onnx.data", "decoder_joint-model.onnx.data"};

class PackageDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    const ParakeetPackage* package = find_parakeet_package(kPackage);
    ASSERT_NE(package, nullptr);
    unsigned seed = 1;
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // package having been found.
    for (const PackageFile& file : package->files) {
      expected += file.min_size_bytes;
      const std::string name(file.name);
      if (std::find(kSparse.begin(), kSparse.end(), name) != kSparse.end()) {
        // resize_file needs an existing file, so an empty one is written first. Growing it sets
        // the length without writing the data.
        write_file(dir() / name, "");
        fs::resize_file(dir() / name, file.min_size_bytes);
      } else {
        // Five bytes over the minimum make the file long enough to be accepted, and each served
        // file gets its own seed.
        served[name] = model_bytes(file.min_size_bytes + 5, seed++);
        server.put_file(kServedPath + name, served[name]);
      }
    }
  }

  fs::path dir() const { return models_dir() / kPackage; }

  // The options become part of the hub's base address, so they reach the server with each request
  // made for the package.
  Result<fs::path> download_package(const std::string& options) {
    use_hub(server.base(options));
    // The page's address of a package is a page for people: it is not used.
    return download_model_task(hooks(clock), "https://example.invalid/not-used", kPackage);
  }

  // The Range of each request the server saw, by file name.
  std::vector<std::pair<std::string, std::optional<std::string>>> requests_seen() {
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    for (const auto& request : server.requests()) {
      const std::string path = request["path"];
      const auto& range = request["range"];
      // Keeps what follows the last slash, so a path ending in "/resolve/main/vocab.txt" gives
      // "vocab.txt". A request without a Range header has a JSON null there and becomes nullopt.
      seen.emplace_back(path.substr(path.rfind('/') + 1),
                        range.is_null() ? std::nullopt : std::optional<std::string>(range));
    }
    return seen;
  }

  // The sum of the minimum sizes of all the package's files, sparse ones included. Progress is
  // measured against this and not against the real lengths, which are 5 bytes more for each served
  // file.
  std::uint64_t expected = 0;
  std::map<std::string, std::string> served;
};

TEST_F(PackageDownloadTest, FetchesTheMissingFilesAndKeepsThePresentOnes) {
  auto result = download_package("plain");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, dir());
  EXPECT_TRUE(parakeet_package_complete(dir()));
  for (const auto& [name, bytes] : served) {
    EXPECT_TRUE(read_file(dir() / name) == bytes) << name;
    EXPECT_FALSE(fs::exists(dir() / (name + ".part"))) << name;
  }
  // The requests must come in the order of kServed, one for each file and without a Range, since
  // no part file was there to continue.
  const auto seen = requests_seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, kServed[i]);
    EXPECT_EQ(seen[i].second, std::nullopt);
  }
  EXPECT_EQ(taken_events().back(), completed_progress(kPackage, expected, ""));
}

TEST_F(PackageDownloadTest, PartFilesByThePackageRules) {
  struct Case {
    const char* name;
    const char* options;
    std::string part;  // of vocab.txt before the download
    // One entry for each request the case should cause, in order; nullopt stands for a request
    // without a Range header.
    std::vector<std::optional<std::string>> vocab_ranges;
    const char* error;  // nullptr: vocab.txt is downloaded
  };
  const std::string vocab = served["vocab.txt"];
  // A part of 1000 bytes is continued with "bytes=1000-". When the answer can't be joined to it, a
  // second request without a Range follows. The part of 93940 bytes is all 'x', so any of it kept
  // by mistake would show in the comparison with vocab.
  const Case cases[] = {
      {"continued", "plain", vocab.substr(0, 1000), {"bytes=1000-"}, nullptr},
      {"longer than the minimum: fetched from the start", "plain", std::string(93940, 'x'), {std::nullopt},
       nullptr},
      {"a 206 from another byte starts it again", "wrongstart", vocab.substr(0, 1000),
       {"bytes=1000-", std::nullopt}, nullptr},
      // This server answers the second request with 416 too.
      {"a 416 starts it again", "416", vocab.substr(0, 1000), {"bytes=1000-", std::nullopt},
       "Servidor de modelos retornou erro HTTP 416 Range Not Satisfiable. Tente novamente em instantes."},
  };
  // The server's log grows over all the cases, so each one reads from where the last ended. The
  // four cases make 1, 1, 2 and 2 requests, so the third looks at entries 2 and 3.
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case finished. In the first case nothing is there yet, and
    // fs::remove doesn't treat a missing file as an error.
    for (const std::string& name : kServed) fs::remove(dir() / name);
    // Only vocab.txt is missing.
    for (const std::string& name : kServed) {
      if (name != "vocab.txt") write_file(dir() / name, served[name]);
    }
    write_file(dir() / "vocab.txt.part", c.part);

    auto result = download_package(c.options);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(fs::exists(dir() / "vocab.txt"));
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(read_file(dir() / "vocab.txt") == vocab);
    }
    const auto seen = requests_seen();
    // This has to stop the test on a mismatch, because the loop below indexes into seen.
    ASSERT_EQ(seen.size(), before + c.vocab_ranges.size());
    for (std::size_t i = 0; i < c.vocab_ranges.size(); ++i) {
      EXPECT_EQ(seen[before + i].first, "vocab.txt");
      EXPECT_EQ(seen[before + i].second, c.vocab_ranges[i]) << i;
    }
    before = seen.size();
    taken_events();
  }
}

TEST_F(PackageDownloadTest, ALinkAtAPartFileIsRemovedNotFollowed) {
  TempDir outside;
  const fs::path planted = outside.path() / "planted";
  const std::string vocab = served["vocab.txt"];
  // The planted bytes are a true beginning of vocab.txt, so continuing through the link would
  // still give the right content. Only the missing Range and the unchanged planted file tell the
  // difference.
  write_file(planted, vocab.substr(0, 1000));
  for (const std::string& name : kServed) {
    if (name != "vocab.txt") write_file(dir() / name, served[name]);
  }
  fs::create_symlink(planted, dir() / "vocab.txt.part");

  auto result = download_package("plain");
  ASSERT_TRUE(result) << result.error();
  // symlink_status looks at the name itself. Plain status would follow a link and accept one that
  // leads to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir() / "vocab.txt")));
  EXPECT_TRUE(read_file(dir() / "vocab.txt") == vocab);
  EXPECT_TRUE(read_file(planted) == vocab.substr(0, 1000));
  const auto seen = requests_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("vocab.txt"), std::optional<std::string>()));
}

TEST_F(PackageDownloadTest, AHardLinkAtAPartFileIsUnlinkedAndAFolderRefused) {
  TempDir outside;
  const fs::path planted = outside.path() / "planted";
  const std::string vocab = served["vocab.txt"];
  for (const std::string& name : kServed) {
    if (name != "vocab.txt") write_file(dir() / name, served[name]);
  }
  const fs::path part = dir() / "vocab.txt.part";
  write_file(planted, "user file.");
  // A hard link looks like any regular file; only its link count, now 2, shows that another name
  // shares the content.
  fs::create_hard_link(planted, part);
  auto result = download_package("plain");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(read_file(dir() / "vocab.txt") == vocab);
  EXPECT_TRUE(read_file(planted) == "user file.");
  // Back to one name: the part file was unlinked, not emptied or written in place, which would
  // have changed the planted file too.
  EXPECT_EQ(fs::hard_link_count(planted), 1u);
  EXPECT_EQ(requests_seen(), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                 {"vocab.txt", std::nullopt}}));

  // Makes the package incomplete again, so that the next call has to deal with the part file's
  // name, which now becomes a folder.
  fs::remove(dir() / "vocab.txt");
  write_file(part / "inside", "the user's");
  auto refused = download_package("plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Falha ao gravar o modelo: " + part.string() +
                                 " é uma pasta; remova-a ou renomeie-a e tente novamente.");
  EXPECT_EQ(read_file(part / "inside"), "the user's");
  // Still the one request of the first download: the folder is refused before anything is asked of
  // the server.
  EXPECT_EQ(requests_seen().size(), 1u);
}

TEST_F(PackageDownloadTest, ACompletePackageIsReportedWithoutTheNetwork) {
  for (const auto& [name, bytes] : served) write_file(dir() / name, bytes);
  // Nothing listens at this address, so a download that tried the network would fail instead of
  // reporting success.
  ClosedPort closed;
  use_hub(closed.base());
  auto result = download_model_task(hooks(clock), "", kPackage);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(taken_events(), std::vector<DownloadProgress>{completed_progress(kPackage, expected, "Já instalado")});
}

TEST_F(PackageDownloadTest, AFailedFileLeavesTheFinishedOnes) {
  // Replaces the content registered by SetUp with 9 bytes. As vocab.txt is fetched last, the other
  // two files are finished by then.
  server.put_file(std::string(kServedPath) + "vocab.txt", "too short");
  auto result = download_package("plain");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "O download do modelo ficou incompleto.");
  EXPECT_EQ(taken_events().back(), failed_progress(kPackage, result.error()));
  EXPECT_TRUE(read_file(dir() / "encoder-model.onnx") == served["encoder-model.onnx"]);
  EXPECT_FALSE(fs::exists(dir() / "vocab.txt"));
}

TEST_F(PackageDownloadTest, ProgressCountsTheWholePackage) {
  SteppingClock moving(std::chrono::milliseconds(300));
  use_hub(server.base("pace=16384:1"));
  ASSERT_TRUE(download_model_task(hooks(moving), "", kPackage));
  const auto events = taken_events();
  ASSERT_GT(events.size(), 2u);
  std::uint64_t before = 0;
  // The last event is left out because it reports completion and is compared as a whole after the
  // loop.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].status, "downloading");
    EXPECT_EQ(events[i].total_bytes, expected);
    EXPECT_GE(events[i].downloaded_bytes, before);
    // The finished files hold 15 bytes more than expected, 5 for each of the three served, yet the
    // reported count must not pass the total.
    EXPECT_LE(events[i].downloaded_bytes, expected);
    EXPECT_EQ(events[i].percent, whole_percent(events[i].downloaded_bytes, expected, 100));
    EXPECT_EQ(events[i].speed_formatted, "");
    EXPECT_EQ(events[i].eta_formatted, "");
    before = events[i].downloaded_bytes;
  }
  EXPECT_EQ(events.back(), completed_progress(kPackage, expected, ""));
}

TEST_F(PackageDownloadTest, WithoutAPackageRepositoryTheTwoParakeetPackagesSaySo) {
  const std::string not_configured =
      "O repositório dos pacotes Parakeet não está configurado nesta versão do Velquin; este modelo "
      "não pode ser baixado.";
  use_hub(server.base("plain"));
  for (const char* name : {"parakeet-tdt-0.6b-v3", "parakeet-ctc-0.6b"}) {
    SCOPED_TRACE(name);
    const ParakeetPackage* package = find_parakeet_package(name);
    ASSERT_NE(package, nullptr);
    // GTEST_SKIP leaves the whole test, so the remaining name and the checks after the loop are
    // skipped too.
    if (!package->repository.empty()) GTEST_SKIP() << "this build names a package repository";
    auto result = download_model_task(hooks(clock), "", name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), not_configured);
    EXPECT_EQ(taken_events(), std::vector<DownloadProgress>{failed_progress(name, not_configured)});
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(find_parakeet_package(kPackage)->repository, "FluidVoice-Labs/fluid-speech-pro-onnx");
}

TEST_F(PackageDownloadTest, AFileIsTakenOnlyAtTheLengthTheServerDeclared) {
  // Above the minimum, yet half of what the server says the file is.
  const std::string vocab = served["vocab.txt"] + std::string(93939, 'v');
  server.put_file(std::string(kServedPath) + "vocab.txt", vocab);
  for (const std::string& name : kServed) {
    if (name != "vocab.txt") write_file(dir() / name, served[name]);
  }
  auto result = download_package("partial=" + std::to_string(vocab.size() / 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "O download do modelo ficou incompleto.");
  EXPECT_FALSE(fs::exists(dir() / "vocab.txt"));
  // The bytes received stay in the part file after the failure, and the final name is not created.
  EXPECT_TRUE(read_file(dir() / "vocab.txt.part") == vocab.substr(0, vocab.size() / 2));
}

}  // namespace
}  // namespace velquin::testing
