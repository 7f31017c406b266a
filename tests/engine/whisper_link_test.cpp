// whisper.cpp is linked and loads a generated model through its C interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <stdexcept>

#include "isolated_dirs.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

// Uses the C interface directly, so a failure here points at the library or the generated file and
// not at the engine. whisper.cpp takes a vocabulary of 51865 or more tokens as multilingual.
TEST(WhisperLink, GeneratedModelLoadsOnTheCpuAndFrees) {
  testing::TempDir dir;
  const auto path = testing::make_whisper_model(dir.path() / "ggml-tiny.bin");
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(whisper_is_multilingual(context));
  EXPECT_EQ(whisper_n_vocab(context), 51865);
  whisper_free(context);
}

// Only the phrase is given; "good" and "pt" in the message come from the fixture's defaults.
TEST(WhisperLink, AModelTheBuildDidNotGenerateFailsTheTestAskingForIt) {
  testing::TempDir dir;
  EXPECT_THAT([&] { testing::make_whisper_model(dir.path() / "x.bin", {.phrase = "não listada"}); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "\"good pt não listada\"; add that line to ")));
  // The lookup throws before the copy starts, so no file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.bin"));
}

}  // namespace
}  // namespace velquin
