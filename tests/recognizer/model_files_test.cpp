// Which file of a package directory each model lookup finds, and the thread
// counts the sessions are built with.
#include "recognizer/model_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "isolated_dirs.h"
#include "recognizer/onnx_session.h"
#include "test_files.h"

namespace velquin {
namespace {

using Lookup = std::function<RecognizerResult<std::filesystem::path>(const std::filesystem::path&)>;

// One package directory and what a lookup must return for it. `files` lists the names to create,
// in no order of preference.
struct LookupCase {
  std::string name;
  Lookup lookup;
  std::vector<std::string> files;
  std::string found;  // empty: the lookup fails with `error` + the directory
  // Rows that expect a file leave this out. In the others it is the text before the directory.
  std::string error = {};
};

TEST(ModelFiles, LookupsTryFixedNamesInOrderThenTheListing) {
  // The three functions are wrapped in one type so that a single table can hold rows for all of
  // them.
  const Lookup ctc = find_ctc_model_file;
  const Lookup encoder = find_encoder_file;
  const Lookup decoder = find_decoder_joint_file;
  const std::string no_ctc = "No model file (*.onnx) found in directory: ";
  const std::string no_encoder = "No encoder model found in ";
  const std::string no_decoder = "No decoder_joint model found in ";
  // Several rows list the preferred file last: the first creates model_q4.onnx before model.onnx
  // and still expects model.onnx. This shows that the fixed order of names decides, and not the
  // order in which the files were made.
  const std::vector<LookupCase> cases = {
      {"model.onnx first", ctc, {"model_q4.onnx", "model.onnx", "model_int8.onnx"}, "model.onnx"},
      {"then model_fp16.onnx", ctc, {"model_q4.onnx", "model_fp16.onnx", "other.onnx"},
       "model_fp16.onnx"},
      {"model_q4.onnx before the listing", ctc, {"other.onnx", "model_q4.onnx"}, "model_q4.onnx"},
      {"any *.onnx from the listing", ctc, {"parakeet.onnx", "model.onnx_data"}, "parakeet.onnx"},
      {"a hidden .onnx or a .onnx_data file is no model", ctc, {".onnx", "model.onnx_data"}, "",
       no_ctc},
      {"an empty package", ctc, {}, "", no_ctc},
      {"encoder.onnx before encoder-model.int8.onnx", encoder,
       {"encoder-model.int8.onnx", "encoder.onnx"}, "encoder.onnx"},
      {"encoder-model.onnx first", encoder, {"encoder.onnx", "encoder-model.onnx"},
       "encoder-model.onnx"},
      {"encoder_v2.onnx by the listing", encoder, {"encoder_v2.onnx"}, "encoder_v2.onnx"},
      {"weights are not an encoder", encoder, {"encoder-model.onnx.data", "model.onnx"}, "",
       no_encoder},
      {"decoder_joint-model.onnx first", decoder,
       {"decoder-model.onnx", "decoder_joint.onnx", "decoder_joint-model.onnx"},
       "decoder_joint-model.onnx"},
      {"then its int8 form", decoder, {"decoder_joint.onnx", "decoder_joint-model.int8.onnx"},
       "decoder_joint-model.int8.onnx"},
      {"decoder-model.onnx last", decoder, {"decoder-model.onnx"}, "decoder-model.onnx"},
      {"no listing for the decoder_joint", decoder, {"decoder_joint.int8.onnx"}, "", no_decoder},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the files of one row out of the next lookup.
    testing::TempDir dir;
    // One byte is enough content, because the lookups go by name and do not load the file.
    for (const std::string& file : c.files) testing::write_file(dir.path() / file, "x");
    auto found = c.lookup(dir.path());
    if (c.found.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, RecognizerErrorKind::config);
      EXPECT_EQ(found.error().detail, c.error + dir.path().string());
    } else {
      ASSERT_TRUE(found) << found.error().detail;
      // The result is the full path inside the package, not the bare file name.
      EXPECT_EQ(*found, dir.path() / c.found);
    }
  }
}

TEST(ModelFiles, AnUnreadableDirectoryHasNoEntries) {
  testing::TempDir dir;
  // The directory is never created. The lookup reports it just like an empty package, with no
  // separate error for a failed listing.
  auto found = find_ctc_model_file(dir.path() / "missing");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().detail,
            "No model file (*.onnx) found in directory: " + (dir.path() / "missing").string());
}

TEST(ExecutionSettings, IntraOpThreadsAreTheProcessorsUpToEight) {
  // Counts from 1 to 8 are used as they are and larger ones are cut, so 10 gives 8. Counts below 1
  // say nothing about the machine and give 4.
  const std::vector<std::pair<long, int>> cases = {
      {10, 8}, {8, 8}, {2, 2}, {1, 1}, {0, 4}, {-1, 4}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(intra_op_thread_count(processors), threads) << processors;
  }
}

}  // namespace
}  // namespace velquin
