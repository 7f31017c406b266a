// The local model scan: where it searches, what its finder accepts, how it
// adopts what it finds into the models directory, and its report.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "catalog/model_files.h"
#include "engine/model_choice.h"
#include "log_capture.h"
#include "models/local_scan.h"
#include "models/scan_roots.h"
#include "scan_fixture.h"

namespace velquin {
namespace {

using testing::is_link;
using testing::make_hub_model;
using testing::make_package;
using testing::make_sparse_file;
using testing::make_whisper_model;
using testing::resolves;
using testing::same_file;
namespace fs = std::filesystem;

std::vector<std::string> filenames(const ScanReport& report) {
  std::vector<std::string> names;
  for (const DiscoveredModel& model : report.discovered_models) names.push_back(model.filename);
  return names;
}

// The result points into the report's own vector, so it is valid only while that report lives
// unchanged. A filename that is not in the report gives nullptr, which a test has to rule out
// before it reads a field.
const DiscoveredModel* discovered(const ScanReport& report, std::string_view filename) {
  for (const DiscoveredModel& model : report.discovered_models) {
    if (model.filename == filename) return &model;
  }
  return nullptr;
}

class LocalScan : public testing::ScanTest {};

TEST_F(LocalScan, RootsAreTheExistingPlacesInPathOrderOnce) {
  const fs::path extra = home_.root() / "extra";
  // The `.velqui` folder is created with the rest but is absent from the expected list: a name one
  // letter short of `.velquin` must not pass for a data directory, while `.velquin-old` does.
  for (const fs::path& dir :
       {home() / "models", home() / "Downloads", home() / "Downloads" / "models",
        home() / ".velquin" / "models", home() / ".velquin-old" / "models",
        home() / ".velqui" / "models", home() / "Library" / "Caches" / "com.brenmoor.velquin" / "models",
        hub(), home_.root() / "cache" / "huggingface" / "hub", extra}) {
    fs::create_directories(dir);
  }
  std::ofstream(home_.root() / "a-file") << "not a folder";
  // Seven entries yield a single root. The first three name one existing folder and must collapse
  // into one, the next two are no folders on the disk, and the padded one is a relative path that
  // begins with two spaces. The models directory is left out because it is the place models are
  // adopted into, passed separately as the second argument.
  const std::vector<fs::path> extra_folders = {
      extra,
      extra.string() + "/",                 // the same folder, written with a separator
      fs::path(extra.string() + "/."),      // and with a "." component
      home_.root() / "missing",             // absent
      home_.root() / "a-file",              // not a folder
      "  " + extra.string(),                // not trimmed here: no such folder
      models(),                             // the models directory itself
  };
  const std::vector<fs::path> roots = scan_roots(extra_folders, models());
  // Paths compare component by component, not as plain text. `.velquin` is a prefix of
  // `.velquin-old` and so comes first; a comparison of whole strings would reverse the two,
  // because "-" sorts before "/". `extra` also has to come back without a trailing separator,
  // since a path ending in one has an additional empty component and would not compare equal.
  const std::vector<fs::path> expected = {
      home_.root() / "cache" / "huggingface" / "hub",
      extra,
      hub(),  // HF_HOME/hub and HF_HUB_CACHE name it both
      home() / ".velquin" / "models",  // another data directory than the current one
      home() / ".velquin-old" / "models",
      home() / "Downloads",
      home() / "Downloads" / "models",
      home() / "Library" / "Caches" / "com.brenmoor.velquin" / "models",
      home() / "models",
  };
  EXPECT_EQ(roots, expected);
}

TEST_F(LocalScan, FinderRules) {
  const fs::path root = home() / "models";
  struct Case {
    const char* what;
    fs::path place;  // where a valid ggml-base.bin is written, relative to the root
    bool found;
  };
  // The file written is a valid model in all seven cases, so only its place or name decides. Depth
  // counts the components below the root: a/b/c/d/ggml-base.bin has five and is found, and one
  // more folder makes six, which is too deep.
  const Case cases[] = {
      {"five levels below the root", "a/b/c/d/ggml-base.bin", true},
      {"six levels below the root", "a/b/c/d/e/ggml-base.bin", false},
      {"a partial download", "a/ggml-base.bin.part", false},
      {"inside a hidden folder", ".hidden/ggml-base.bin", false},
      {"inside node_modules", "node_modules/ggml-base.bin", false},
      {"inside a blob store", "blobs/ggml-base.bin", false},
      {"inside a folder being downloaded", "a.crdownload/ggml-base.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so the previous file has to go first. Otherwise the model left at
    // a/b/c/d by the first case would be found in the later ones, which expect nothing.
    fs::remove_all(root);
    make_whisper_model(root / c.place);
    // The search records the folders it has been in here, so a new search needs an empty set. With
    // a reused one the root could count as visited already and the search would end without
    // looking.
    std::unordered_set<std::string> visited;
    const auto found = find_model_file(root, "ggml-base.bin", 0, visited);
    // This stops the test when the presence is wrong, so the optional is dereferenced below only
    // when it holds a path.
    ASSERT_EQ(found.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*found, root / c.place);
    }
  }
}

TEST_F(LocalScan, FinderFollowsFileLinksButNeverDirectoryLinks) {
  const fs::path root = home() / "models";
  const fs::path elsewhere = home_.root() / "elsewhere";
  // Both models are valid, so when the first search finds nothing, the reason is the link on the
  // way to them and not their content.
  make_whisper_model(elsewhere / "ggml-small.bin");
  make_package(elsewhere / "parakeet-ctc-0.6b", "parakeet-ctc-0.6b");
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere, root / "linked-folder");
  fs::create_directory_symlink(root, root / "loop");  // a cycle ends at the visited set
  std::unordered_set<std::string> visited;
  EXPECT_FALSE(find_model_file(root, "ggml-small.bin", 0, visited));

  // The sought names now stand directly in the root as links. A link to a folder is accepted when
  // the link itself bears the package's name, because it is then the match and not a folder to
  // search through; `linked-folder` leads to the same package but is not entered.
  fs::create_symlink(elsewhere / "ggml-small.bin", root / "ggml-small.bin");
  fs::create_directory_symlink(elsewhere / "parakeet-ctc-0.6b", root / "parakeet-ctc-0.6b");
  visited.clear();
  EXPECT_EQ(find_model_file(root, "ggml-small.bin", 0, visited), root / "ggml-small.bin");
  visited.clear();
  EXPECT_EQ(find_model_file(root, "parakeet-ctc-0.6b", 0, visited), root / "parakeet-ctc-0.6b");
}

TEST_F(LocalScan, AFileWithoutTheMagicIsPassedOverForLaterRoots) {
  // The size is 2 * 1048576 = 2097152 bytes, so the file has the right name and some bulk but not
  // the leading bytes of a model. "Downloads" sorts before "models", so this file is met first and
  // must not end the search for the name.
  make_sparse_file(home() / "Downloads" / "ggml-base.bin", 2 << 20);  // earlier root, no magic
  make_whisper_model(home() / "models" / "ggml-base.bin");
  const ScanReport report = scan_local_models({});
  // Besides checking the list, this guards the index below: with an empty report, element 0 would
  // not exist.
  ASSERT_EQ(filenames(report), std::vector<std::string>{"ggml-base.bin"});
  EXPECT_EQ(report.discovered_models[0].source_path, home() / "models" / "ggml-base.bin");
  EXPECT_TRUE(same_file(models() / "ggml-base.bin", home() / "models" / "ggml-base.bin"));
}

TEST_F(LocalScan, PackagesAreFoundOnlyComplete) {
  // This incomplete package has the right folder name and lies in a searched root, so only the
  // check of its contents can keep it out of the report and out of the models directory.
  make_package(home() / "Downloads" / "parakeet-ctc-0.6b", "parakeet-ctc-0.6b", "tokenizer.json");
  make_package(home() / "models" / "fluid-speech-pro", "fluid-speech-pro");
  const ScanReport report = scan_local_models({});
  EXPECT_EQ(filenames(report), std::vector<std::string>{"fluid-speech-pro"});
  EXPECT_TRUE(parakeet_package_complete(models() / "fluid-speech-pro"));
  EXPECT_FALSE(fs::exists(models() / "parakeet-ctc-0.6b"));
  // A package's size is its directory entry's, not the sum of its files.
  struct stat info {};
  // stat follows a link, so the size compared is that of the package directory itself even when
  // the entry in the models directory is a symbolic link to it.
  ASSERT_EQ(::stat((models() / "fluid-speech-pro").c_str(), &info), 0);
  EXPECT_EQ(report.discovered_models[0].size_bytes, static_cast<std::uint64_t>(info.st_size));
}

// The hub's client names each file through a relative link into blobs/.
// Linking the link itself, or linking to it by a relative path, would put a
// link into the models directory that resolves to nothing.
TEST_F(LocalScan, HubCacheModelsAdoptTheRealFile) {
  for (std::string_view filename : {"ggml-large-v3-turbo.bin", "parakeet-tdt-0.6b-v3"}) {
    make_hub_model(hub(), filename);
  }
  const ScanReport report = scan_local_models({});
  ASSERT_EQ(filenames(report),
            (std::vector<std::string>{"ggml-large-v3-turbo.bin", "parakeet-tdt-0.6b-v3"}));
  const fs::path file = models() / "ggml-large-v3-turbo.bin";
  EXPECT_TRUE(resolves(file));
  EXPECT_FALSE(is_link(file)) << "same file system: a hard link to the blob";
  EXPECT_TRUE(is_valid_model_at(file, "ggml-large-v3-turbo.bin"));
  // Directories cannot be hard linked, so no link type is asserted for the package. What counts is
  // that its files can be reached through the entry in the models directory.
  EXPECT_TRUE(parakeet_package_complete(models() / "parakeet-tdt-0.6b-v3"));
  EXPECT_TRUE(is_model_downloaded("ggml-large-v3-turbo.bin"));
  EXPECT_TRUE(is_model_downloaded("parakeet-tdt-0.6b-v3"));
}

// Changes the working directory of the whole process for one scope. The old directory is saved in
// the initializer list, before the body changes it, and the destructor restores it even when a
// failed assertion leaves the test early, so later tests do not run in a folder that has been
// removed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Two paths share a file system when their device numbers match. A failing stat also gives false,
// so a missing path looks like another file system; the caller checks that its folder exists
// first.
bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev;
}

// No hard link across file systems: the models directory gets a symbolic
// link, which must hold the real file's absolute path.
TEST_F(LocalScan, AcrossFileSystemsTheSymbolicLinkResolves) {
  if (!fs::is_directory("/dev/shm") || same_file_system("/dev/shm", models())) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  // mkdtemp writes the generated name over the six X characters, so the pattern has to be a
  // writable array and not a pointer to a literal.
  char pattern[] = "/dev/shm/velquin-scan-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path shm = pattern;
  // Removes the folder on any way out of the test, including a failed assertion. It is declared
  // only after mkdtemp succeeded, so it never acts on the unfilled pattern.
  struct Removal {
    fs::path dir;
    ~Removal() { fs::remove_all(dir); }
  } removal{shm};

  struct Case {
    const char* what;
    std::string filename;
    bool relative_folder;  // the folder given as a path relative to the working directory
  };
  const Case cases[] = {
      {"a folder given relative to the working directory", "ggml-base.bin", true},
      {"a hub cache", "ggml-small.bin", false},
  };
  make_whisper_model(shm / "mine" / "ggml-base.bin");
  make_hub_model(shm / "hub", "ggml-small.bin");
  // Points the hub root at the other file system. It has to be set before the scan, which works
  // out its roots when it is called.
  env_.set("HF_HUB_CACHE", (shm / "hub").string());
  // Declared after `removal` and therefore destroyed before it: the process leaves the folder
  // first, and only then is the folder deleted.
  WorkingDirectory in_shm(shm);
  const ScanReport report = scan_local_models({"mine"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = models() / c.filename;
    ASSERT_NE(discovered(report, c.filename), nullptr);
    EXPECT_TRUE(is_link(target));
    // A relative link is resolved from the folder that holds it. The text "mine/ggml-base.bin"
    // would be looked up below the models directory, where there is no such file, although the
    // scan itself could open it from the working directory.
    EXPECT_TRUE(fs::read_symlink(target).is_absolute());
    EXPECT_TRUE(resolves(target));
    EXPECT_TRUE(is_valid_model_at(target, c.filename));
  }
}

// A link left in the models directory by a source that went away: it must
// be cleared and the model adopted again, never written through.
TEST_F(LocalScan, ADanglingLinkInTheModelsDirectoryIsReplaced) {
  const fs::path gone = home_.root() / "gone";
  struct Case {
    const char* what;
    fs::path link_target;
  };
  // The two cases catch different mistakes. Writing through the first link would create
  // gone/ggml-base.bin, while the second has no parent folder, so a write through it would fail
  // and the model would not be adopted.
  const Case cases[] = {
      {"to a missing file in a folder that exists", gone / "ggml-base.bin"},
      {"into a folder that is gone too", gone / "nothing" / "ggml-base.bin"},
  };
  make_whisper_model(home() / "models" / "ggml-base.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(gone);
    fs::create_directories(gone);
    // From the second round on this drops the hard link the previous scan made. The source keeps
    // its own name and data, and create_symlink needs the name to be free.
    fs::remove(models() / "ggml-base.bin");
    fs::create_symlink(c.link_target, models() / "ggml-base.bin");
    const ScanReport report = scan_local_models({});
    const DiscoveredModel* model = discovered(report, "ggml-base.bin");
    ASSERT_NE(model, nullptr);
    // "adopted" and not "already_installed": a dangling link must not count as a model that is
    // present.
    EXPECT_EQ(model->method, "adopted");
    EXPECT_FALSE(is_link(models() / "ggml-base.bin"));
    EXPECT_TRUE(same_file(models() / "ggml-base.bin", home() / "models" / "ggml-base.bin"));
    EXPECT_TRUE(fs::is_empty(gone)) << "nothing is written through the old link";
  }
}

TEST_F(LocalScan, ReportKeepsCatalogueOrderWhateverTheRootOrder) {
  // Roots sort as cache < Downloads < models, the catalogue the other way round.
  make_package(home() / "models" / "fluid-speech-pro", "fluid-speech-pro");
  make_whisper_model(home() / "Downloads" / "ggml-base.bin");
  make_hub_model(home_.root() / "cache" / "huggingface" / "hub", "ggml-large-v3-turbo.bin");
  make_whisper_model(models() / "ggml-small.bin");
  const ScanReport report = scan_local_models({});
  EXPECT_EQ(filenames(report), (std::vector<std::string>{"ggml-large-v3-turbo.bin",
                                                         "ggml-small.bin", "ggml-base.bin",
                                                         "fluid-speech-pro"}));
  // The total covers the model that was in the models directory already as well as the three
  // adopted ones, 1 + 3 = 4.
  EXPECT_EQ(report.total_found, 4u);
  EXPECT_EQ(discovered(report, "ggml-small.bin")->method, "already_installed");
  // For an installed model the source is its own place in the models directory, since nothing was
  // linked from elsewhere.
  EXPECT_EQ(discovered(report, "ggml-small.bin")->source_path, models() / "ggml-small.bin");
  EXPECT_EQ(discovered(report, "ggml-base.bin")->method, "adopted");
}

TEST_F(LocalScan, TheLivePreviewModelIsNeverScanned) {
  // One file is already in place and the other lies in a searched root, so both ways into the
  // report are covered. Both are valid models, and the installed list leaves out even the one that
  // is present.
  make_whisper_model(models() / "ggml-tiny.bin");
  make_whisper_model(home() / "models" / "ggml-tiny.en.bin");
  const ScanReport report = scan_local_models({});
  EXPECT_TRUE(report.discovered_models.empty());
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin"));
  EXPECT_TRUE(installed_models().empty());
}

TEST_F(LocalScan, AdoptionsAndFailuresAreLogged) {
  testing::LogCapture logs;
  const fs::path source = home() / "models" / "ggml-base.bin";
  make_whisper_model(source);
  make_whisper_model(home() / "models" / "ggml-small.bin");
  // Something that is no model and cannot simply be removed holds the name.
  fs::create_directories(models() / "ggml-small.bin" / "sub");
  std::ofstream(models() / "ggml-small.bin" / "notes.txt") << "x";

  const ScanReport report = scan_local_models({});
  // One failed adoption does not end the scan: the other model is still reported, and the failed
  // one appears only in the log.
  EXPECT_EQ(filenames(report), std::vector<std::string>{"ggml-base.bin"});
  const std::string target = "velquin_lib::engine::discovery";
  EXPECT_TRUE(logs.contains(spdlog::level::info, target,
                            "Modelo local adotado na varredura: ggml-base.bin ← " +
                                source.string()));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, target,
                            "Não foi possível adotar " +
                                (home() / "models" / "ggml-small.bin").string() +
                                ": remover destino inválido: Directory not empty (os error 39)"));
}

TEST_F(LocalScan, ReportJson) {
  ScanReport report;
  // The byte 0xFF cannot occur in valid UTF-8, and dump() throws on such a string by default. The
  // path therefore has to be repaired before it is stored, which turns the byte into U+FFFD, the
  // bytes EF BF BD in the expected text.
  report.scanned_roots = {"/a", fs::path(std::string("/b\xff"))};
  // 5000000000 is above 4294967295, so a size squeezed into 32 bits would show up as a different
  // number.
  report.discovered_models = {{"ggml-base.bin", "/a/ggml-base.bin", "/m/ggml-base.bin",
                               5000000000ull, "adopted"}};
  report.total_found = 1;
  // The comparison is of text, so the order of the keys counts too. An object that sorts its keys
  // would put "discovered_models" ahead of "scanned_roots" and fail.
  EXPECT_EQ(scan_report_json(report).dump(),
            "{\"scanned_roots\":[\"/a\",\"/b\xEF\xBF\xBD\"],\"discovered_models\":[{"
            "\"filename\":\"ggml-base.bin\",\"source_path\":\"/a/ggml-base.bin\","
            "\"adopted_path\":\"/m/ggml-base.bin\",\"size_bytes\":5000000000,"
            "\"method\":\"adopted\"}],\"total_found\":1}");
}

TEST_F(LocalScan, InstalledListScansOnceInTwentyNineSeconds) {
  // The first call scans, finds nothing and starts the interval that the following calls are
  // measured against.
  EXPECT_TRUE(installed_models().empty());
  make_whisper_model(home() / "Downloads" / "ggml-base.bin");
  clock_.advance(std::chrono::milliseconds(29999));
  // At 29999 ms the earlier answer still stands, and this call must not restart the interval. If
  // it did, the last call would come only 1 ms into a new one instead of at 30000 ms, and would
  // find nothing.
  EXPECT_TRUE(installed_models().empty());
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(installed_models(), std::vector<std::string>{"ggml-base.bin"});
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));
}

}  // namespace
}  // namespace velquin
