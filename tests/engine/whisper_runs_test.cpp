/*
 * Runs Whisper transcription on scripted models and checks the text, the errors and what each slot
 * holds afterwards. An engine has a live slot and a final slot; a run locks its own slot, reuses
 * or replaces the model there, and decodes with that slot's state, while slots on the same file
 * share one context. Because each scripted model yields a known phrase, the text tells which file
 * was used. The later tests need no model and check the parameters and settings that a run derives
 * from the language, the tier and the processor count.
 */
#include "engine/whisper_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/data_dirs.h"
#include "engine/final_transcription.h"
#include "engine/hardware.h"
#include "engine/model_choice.h"
#include "engine_test.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "platform/memory.h"
#include "util/same_path.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

constexpr const char* kPhrase = "olá vírgula tudo bem ponto final";

// A 440 Hz sine at 16000 samples a second, so tone(16000) is one second and tone(8000) half of
// one. It is steady and well above the speech gate's floor, so the final transcription does not
// drop it as silence.
std::vector<float> tone(std::size_t count, float amplitude = 0.1f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return samples;
}

class WhisperRuns : public testing::EngineTest {
 protected:
  // Few threads keep the runs quick on a busy machine.
  WhisperRuns() : EngineTest(16ULL << 30, 2, "capable") {}

  // The empty model id states no preference, which leaves the choice to the files installed.
  SpeechEngine engine(const std::string& language = "pt") {
    return build_speech_engine(models_dir(), language, false, "");
  }
};

TEST_F(WhisperRuns, ScriptedModelGivesItsPhraseThroughTheFinalTranscription) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = kPhrase});
  const SpeechEngine e = engine();
  auto text = transcribe_final(e, tone(16000));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kPhrase);
}


TEST_F(WhisperRuns, AnyLanguageFormReachesTheScriptedPhrase) {
  // Runs with a given language and runs that detect it (auto-detect, unknown
  // codes) both decode the script; detection finds the model's language.
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin",
                              {.phrase = kPhrase, .language = "pt"});
  // "es" is a known code that differs from the model's own language, so that run decodes with a
  // given language the model would not have detected.
  for (const char* language : {"PT", "pt-BR", "xx", "multi", "es"}) {
    const SpeechEngine e = engine(language);
    const auto text = transcribe_final(e, tone(16000));
    ASSERT_TRUE(text) << language << ": " << text.error();
    EXPECT_EQ(*text, kPhrase) << language;
  }
}

const std::string kEngine = "velquin_lib::engine";
// The pointer refers to one static string that the next call overwrites, so use the result before
// calling again.
const char* kReady(const std::filesystem::path& path) {
  static std::string text;
  text = "Modelo Whisper pronto: " + path.string() + " (CPU)";
  return text.c_str();
}

// Counts loads, whatever the path: the line appears once for each model made ready and not when a
// loaded one is reused.
std::size_t ready_lines(const testing::LogCapture& logs) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) {
    if (line.target == kEngine && line.text.starts_with("Modelo Whisper pronto: ")) ++count;
  }
  return count;
}

TEST_F(WhisperRuns, SameFileIsLoadedOnceAndAnotherFileReplacesIt) {
  const auto turbo =
      testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = "um"});
  const auto base = testing::make_whisper_model(models_dir() / "ggml-base.bin", {.phrase = "dois"});
  const SpeechEngine e = engine();
  testing::LogCapture logs(spdlog::level::info);

  EXPECT_EQ(*transcribe_final(e, tone(16000)), "um");
  // Kept only to compare addresses; the slot goes on owning the context. Since a reloaded context
  // could land on the same address, the count of ready lines below is checked as well.
  whisper_context* first = (*e.final_slot->lock())->context.get();
  EXPECT_EQ(*transcribe_final(e, tone(8000)), "um");
  EXPECT_EQ((*e.final_slot->lock())->context.get(), first);
  EXPECT_EQ(ready_lines(logs), 1u);
  EXPECT_TRUE(logs.contains(spdlog::level::info, kEngine, kReady(turbo)));
  EXPECT_FALSE(WHISPER_ON_METAL.load());

  set_engine_preferred_model(e, "whisper-base");
  EXPECT_EQ(*transcribe_final(e, tone(16000)), "dois");
  EXPECT_TRUE(same_path((*e.final_slot->lock())->path, base));
  EXPECT_EQ(ready_lines(logs), 2u);
  EXPECT_TRUE(logs.contains(spdlog::level::info, kEngine, kReady(base)));
  // The live slot was never touched.
  EXPECT_FALSE(e.live_slot->lock()->has_value());
}

// Takes the slot's lock, so do not call it while the same thread holds a guard on that slot. An
// empty slot gives nullptr.
whisper_context* slot_context(WhisperSlot& slot) {
  auto held = slot.lock();
  return held->has_value() ? (*held)->context.get() : nullptr;
}

// With only the base file installed, both runs resolve to it and must end up on one context,
// whichever run loads first. With the turbo file added, the final run takes that one and the
// contexts differ. The states differ in each case, because decoding writes to them.
TEST_F(WhisperRuns, SlotsOfOneFileShareItsContextWithStatesOfTheirOwn) {
  const struct {
    const char* name;
    bool turbo_installed;  // else the base file is the live and the final model
    bool live_first;
    const char* final_text;
  } cases[] = {
      {"one file, live first", false, true, "base"},
      {"one file, final first", false, false, "base"},
      {"two files", true, true, "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    // Each case gets a data directory of its own and a cleared cache, so that a turbo file or a
    // choice from another case cannot leak into it.
    env_.set("VELQUIN_DATA_DIR", scratch.path().string());
    clear_installed_cache();
    testing::make_whisper_model(models_dir() / "ggml-base.bin", {.phrase = "base"});
    if (c.turbo_installed) {
      testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = "final"});
    }
    const SpeechEngine e = engine();
    // Does both runs in each case and lets live_first decide only which of them comes first.
    for (bool live : {c.live_first, !c.live_first}) {
      const auto text = whisper_transcribe(e, tone(16000), live);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, live ? "base" : c.final_text);
    }

    whisper_context* live_context = slot_context(*e.live_slot);
    ASSERT_NE(live_context, nullptr);
    EXPECT_EQ(live_context == slot_context(*e.final_slot), !c.turbo_installed);
    EXPECT_NE((*e.live_slot->lock())->state.get(), (*e.final_slot->lock())->state.get());

    // The context goes with the last slot that holds it.
    const std::weak_ptr<whisper_context> watched = (*e.live_slot->lock())->context;
    e.live_slot->lock()->reset();
    // With two files the live slot was the sole owner, so the context is gone at once. With one
    // file the final slot still holds it until its own reset below.
    EXPECT_EQ(watched.expired(), c.turbo_installed);
    e.final_slot->lock()->reset();
    EXPECT_TRUE(watched.expired());
  }
}

// Sharing a context must not turn into sharing a lock: a live run has to go through while a final
// run is busy, and the other way round.
TEST_F(WhisperRuns, RunsOnASharedContextNeverWaitForTheOtherSlot) {
  // Only one file installed: the live and the final run use it both.
  testing::make_whisper_model(models_dir() / "ggml-base.bin", {.phrase = "base"});
  const SpeechEngine e = engine();
  for (bool live_busy : {false, true}) {
    SCOPED_TRACE(live_busy ? "live slot busy" : "final slot busy");
    // Loads the model into the slot that is about to be held busy.
    ASSERT_TRUE(whisper_transcribe(e, tone(16000), live_busy));
    WhisperSlot& busy = live_busy ? *e.live_slot : *e.final_slot;
    WhisperSlot& other = live_busy ? *e.final_slot : *e.live_slot;
    // Emptied so that the run below has to obtain its context again while the busy slot is locked.
    // With a model still in place it would skip the very step that could wait.
    other.lock()->reset();

    // Held as a run holds it for its whole load and run.
    std::optional<WhisperSlot::Guard> held(busy.lock());
    auto run = std::async(std::launch::async,
                          [&] { return whisper_transcribe(e, tone(16000), !live_busy); });
    // The deadline only bounds a failure; a passing run ends long before it.
    const bool finished = run.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    // Read through the guard already held; slot_context(busy) would lock the slot a second time on
    // this thread.
    const whisper_context* busy_context = (**held)->context.get();
    // Release before the assertion can return. The future from std::async waits for its task when
    // destroyed, and it is destroyed before the guard, so a run stuck on this lock would hang the
    // test instead of failing it.
    held.reset();
    ASSERT_TRUE(finished) << "the run waited for the other slot";
    const auto text = run.get();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "base");
    EXPECT_EQ(slot_context(other), busy_context);
  }

  // Both at once, each with its own state on the one context.
  std::latch start(2);
  auto side = [&](bool live) {
    start.arrive_and_wait();
    return whisper_transcribe(e, tone(16000), live);
  };
  // std::launch::async is required here: a deferred task would start only in get(), and would then
  // wait at the latch for a partner not yet started.
  auto live_run = std::async(std::launch::async, side, true);
  auto final_run = std::async(std::launch::async, side, false);
  for (auto* run : {&live_run, &final_run}) {
    const auto text = run->get();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "base");
  }
}

// A load that fails must leave the slot as it was, so that going back to the earlier choice costs
// no new load.
TEST_F(WhisperRuns, FailedLoadKeepsThePreviousModel) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = "um"});
  testing::make_whisper_model(models_dir() / "ggml-small.bin", {.variant = "truncated"});
  const SpeechEngine e = engine();
  EXPECT_EQ(*transcribe_final(e, tone(16000)), "um");

  set_engine_preferred_model(e, "whisper-small");
  // Created after the first load, so that load's ready line is not counted and the zero at the end
  // speaks only for what follows.
  testing::LogCapture logs;
  const auto failed = transcribe_final(e, tone(16000));
  ASSERT_FALSE(failed);
  // The cut-off file is judged by its headers; whisper.cpp never tries it.
  EXPECT_EQ(failed.error(), "O arquivo do modelo está incompleto.");
  EXPECT_FALSE(logs.contains(spdlog::level::warn, kEngine,
                             "GPU Whisper indisponível (Failed to create a new whisper context.); "
                             "tentando CPU."));
  EXPECT_TRUE(same_path((*e.final_slot->lock())->path, models_dir() / "ggml-large-v3-turbo.bin"));

  set_engine_preferred_model(e, "");
  EXPECT_EQ(*transcribe_final(e, tone(16000)), "um");
  EXPECT_EQ(ready_lines(logs), 0u);  // the kept model was reused
}

// Calls the loader directly, without an engine or a slot, to tell its messages apart. A directory
// and a cut-off file give the same one.
TEST_F(WhisperRuns, LoadErrors) {
  testing::TempDir dir;
  const auto bad = testing::make_whisper_model(dir.path() / "bad.bin", {.variant = "bad-magic"});
  const auto result = load_whisper_model(bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "O arquivo não é um modelo Whisper reconhecível.");

  const auto folder =
      testing::make_whisper_model(dir.path() / "folder.bin", {.variant = "directory"});
  EXPECT_EQ(load_whisper_model(folder).error(), "O arquivo do modelo está incompleto.");
  const auto cut = testing::make_whisper_model(dir.path() / "cut.bin", {.variant = "truncated"});
  EXPECT_EQ(load_whisper_model(cut).error(), "O arquivo do modelo está incompleto.");

  // The byte 0xFF never occurs in valid UTF-8. The file does not exist either, so the message also
  // shows that the path is judged before the file is looked for.
  const auto invalid = load_whisper_model(dir.path() / std::string("modelo-\xff.bin"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Caminho do modelo inválido");

  const auto good = load_whisper_model(testing::make_whisper_model(dir.path() / "good.bin"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_NE(good->context, nullptr);
  EXPECT_NE(good->state.get(), nullptr);
}

// The exception leaves the block while the guard is held, and the slot refuses later runs from
// then on, since a run that broke off may have left its model half used. The catch is empty
// because the throw serves only to unwind the guard.
TEST_F(WhisperRuns, PoisonedSlotIsUnavailable) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin");
  const SpeechEngine e = engine();
  try {
    auto slot = e.final_slot->lock();
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  const auto result = whisper_transcribe(e, tone(16000), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Modelo indisponível");
  // The live slot is its own.
  EXPECT_TRUE(whisper_transcribe(e, tone(16000), true));
}

// The error comes from choosing a model, so the run ends before there is anything to load.
TEST_F(WhisperRuns, NoModelGivesTheChoiceError) {
  const auto result = whisper_transcribe(engine(), tone(16000), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Modelo de voz não encontrado. Baixe-o em Ajustes.");
}

TEST_F(WhisperRuns, LiveRunPrefersTheSmallestFileInItsOwnSlot) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = "final"});
  testing::make_whisper_model(models_dir() / "ggml-small.bin", {.phrase = "pequeno"});
  const SpeechEngine e = engine();
  EXPECT_EQ(*live_model_path(e), models_dir() / "ggml-small.bin");
  EXPECT_EQ(*whisper_transcribe(e, tone(16000), true), "pequeno");
  // Added after the engine was built and after a live run, with no cache cleared. The next live
  // run must still pick it up and put it in place of the small model in its slot.
  testing::make_whisper_model(models_dir() / "ggml-base.bin", {.phrase = "base"});
  EXPECT_EQ(*live_model_path(e), models_dir() / "ggml-base.bin");
  std::filesystem::create_directories(models_dir() / "ggml-tiny.bin");  // not a file: skipped
  EXPECT_EQ(*whisper_transcribe(e, tone(16000), true), "base");
  EXPECT_EQ(*whisper_transcribe(e, tone(16000), false), "final");
  EXPECT_TRUE(same_path((*e.live_slot->lock())->path, models_dir() / "ggml-base.bin"));
}

// With none of the smaller files present, the live run uses the same file as the final one instead
// of failing.
TEST_F(WhisperRuns, LivePathFallsBackToTheFinalChoice) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin");
  EXPECT_EQ(*live_model_path(engine()), models_dir() / "ggml-large-v3-turbo.bin");
}

// The Whisper model is released when the choice moves to Parakeet, even though the recognizer then
// fails to load. The slot therefore stays empty after the error, and the last run has to load the
// turbo file again.
TEST_F(WhisperRuns, ParakeetChoiceReleasesTheFinalWhisperModelAndFails) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = "um"});
  const ParakeetPackage* package = find_parakeet_package("parakeet-tdt-0.6b-v3");
  // Each file gets exactly its minimum size, which is enough for the package to count as
  // installed. The content is all zeros, so the failure comes only when the recognizer reads it.
  for (const PackageFile& file : package->files) {
    testing::make_sparse_file(models_dir() / "parakeet-tdt-0.6b-v3" / std::string(file.name),
                              file.min_size_bytes);
  }
  const SpeechEngine e = engine();
  EXPECT_EQ(*transcribe_final(e, tone(16000)), "um");
  ASSERT_TRUE(e.final_slot->lock()->has_value());

  // A complete package by its file sizes, but its vocab.txt holds no token.
  set_engine_preferred_model(e, "parakeet-tdt-0.6b-v3");
  const auto result = transcribe_final(e, tone(16000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Falha ao carregar o Parakeet: Config error: TDT vocabulary is empty");
  EXPECT_FALSE(e.final_slot->lock()->has_value());

  set_engine_preferred_model(e, "");
  EXPECT_EQ(*transcribe_final(e, tone(16000)), "um");
}

TEST_F(WhisperRuns, SilenceNeverReachesTheModel) {
  const SpeechEngine e = engine();  // no model installed: any model step would fail
  testing::LogCapture logs;
  // An empty recording and a silent one both give empty text, but only the silent one leaves a log
  // line.
  EXPECT_EQ(*transcribe_final(e, std::vector<float>{}), "");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(*transcribe_final(e, std::vector<float>(16000, 0.0f)), "");
  EXPECT_TRUE(logs.contains(spdlog::level::debug, kEngine,
                            "Áudio sem fala detectável; pulando Whisper."));
}

// The parameter set of a run.

struct Params {
  whisper_full_params params;
  std::string language;
};

// Eight processors and the capable tier are the defaults, which give 4 threads live and 8 final.
// Only the exact text "multi" sets language_cell_multi; "multi-x" has to reach detection by way of
// the language code.
Params params_for(bool live, const std::string& language, bool auto_detect = false,
                  unsigned processors = 8, bool limited = false) {
  WhisperRunSettings settings;
  settings.live = live;
  settings.language = language;
  settings.auto_detect = auto_detect;
  settings.language_cell_multi = language == "multi";
  settings.processors = processors;
  settings.limited = limited;
  Params p;
  p.params = make_whisper_params(settings, p.language);
  return p;
}

TEST(WhisperParams, EveryFieldOfTheLiveAndFinalSets) {
  // Fields the engine leaves alone are compared with the linked library's own defaults, not with
  // fixed numbers, so a changed default there does not fail the test.
  const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "final");
    const Params p = params_for(live, "en");
    const whisper_full_params& w = p.params;
    EXPECT_EQ(w.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(w.greedy.best_of, 1);
    EXPECT_TRUE(w.no_context);
    EXPECT_TRUE(w.no_timestamps);
    EXPECT_TRUE(w.single_segment);
    EXPECT_FALSE(w.print_special);
    EXPECT_FALSE(w.print_progress);
    EXPECT_FALSE(w.print_realtime);
    EXPECT_FALSE(w.print_timestamps);
    EXPECT_FALSE(w.debug_mode);
    EXPECT_EQ(w.temperature, 0.0f);
    // A zero increment turns off whisper.cpp's fallback, which would decode again at higher
    // temperatures when a result looks poor.
    EXPECT_EQ(w.temperature_inc, 0.0f);
    EXPECT_TRUE(w.suppress_blank);
    EXPECT_TRUE(w.suppress_nst);
    // A live run stops at 64 tokens a segment; zero means no limit in whisper.cpp.
    EXPECT_EQ(w.max_tokens, live ? 64 : 0);
    EXPECT_EQ(w.n_threads, live ? 4 : 8);
    // Everything else as whisper.cpp's greedy defaults.
    EXPECT_FALSE(w.detect_language);
    EXPECT_FALSE(w.translate);
    EXPECT_FALSE(w.vad);
    EXPECT_EQ(w.grammar_rules, nullptr);
    EXPECT_EQ(w.prompt_tokens, nullptr);
    EXPECT_EQ(w.prompt_n_tokens, 0);
    EXPECT_EQ(w.new_segment_callback, nullptr);
    EXPECT_EQ(w.progress_callback, nullptr);
    EXPECT_EQ(w.abort_callback, nullptr);
    EXPECT_EQ(w.logits_filter_callback, nullptr);
    EXPECT_EQ(w.n_max_text_ctx, defaults.n_max_text_ctx);
    EXPECT_EQ(w.audio_ctx, defaults.audio_ctx);
    EXPECT_EQ(w.entropy_thold, defaults.entropy_thold);
    EXPECT_EQ(w.logprob_thold, defaults.logprob_thold);
    EXPECT_EQ(w.no_speech_thold, defaults.no_speech_thold);
    EXPECT_EQ(w.token_timestamps, defaults.token_timestamps);
    EXPECT_EQ(w.carry_initial_prompt, defaults.carry_initial_prompt);
  }
}

TEST(WhisperParams, ContextOfBothLoadAttempts) {
  // whisper.cpp's own defaults turn flash attention on; a load never does.
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "GPU attempt" : "CPU attempt");
    const whisper_context_params p = whisper_context_params_for(gpu);
    EXPECT_EQ(p.use_gpu, gpu);
    EXPECT_FALSE(p.flash_attn);
    EXPECT_EQ(p.gpu_device, 0);
    EXPECT_FALSE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(p.dtw_n_top, -1);
    EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p.dtw_aheads.heads, nullptr);
    // 128 MiB, that is 128 * 1024 * 1024 bytes.
    EXPECT_EQ(p.dtw_mem_size, 134217728u);
  }
}

// A known code is passed on as its two letters, so "en-US" becomes "en", unless auto-detect is on:
// then even "pt" gives no code. Detection goes with the bilingual prompt, Portuguese with its own,
// and English and Spanish with none.
TEST(WhisperParams, LanguageAndPrompt) {
  const std::string pt_prompt =
      "Transcrição em português brasileiro mantendo termos em inglês como commit, pull request, "
      "bug, branch, push.";
  const std::string bilingual =
      "Ditado em português e inglês. Transcrição natural mantendo termos técnicos.";
  // Sizes in bytes, where an accented letter counts as two. They guard the expected texts
  // themselves against an accidental edit or a changed file encoding.
  ASSERT_EQ(pt_prompt.size(), 111u);
  ASSERT_EQ(bilingual.size(), 80u);
  const struct {
    const char* language;
    bool auto_detect;
    const char* code;  // nullptr: detection
    const std::string* prompt;
  } cases[] = {
      {"pt_BR", false, "pt", &pt_prompt},
      {"pt", false, "pt", &pt_prompt},
      {"en", false, "en", nullptr},
      {"en-US", false, "en", nullptr},
      {"es", false, "es", nullptr},
      {"pt", true, nullptr, &bilingual},
      {"multi", false, nullptr, &bilingual},
      {"multi-x", false, nullptr, &bilingual},
      // Mended: case and spaces do not matter; unknown codes detect.
      {"PT", false, "pt", &pt_prompt},
      {" pt-BR ", false, "pt", &pt_prompt},
      {"EN_gb", false, "en", nullptr},
      {"xx", false, nullptr, &bilingual},
      {"", false, nullptr, &bilingual},
      {"português", false, nullptr, &bilingual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.language + "' auto=" + (c.auto_detect ? "1" : "0"));
    for (bool live : {true, false}) {
      const Params p = params_for(live, c.language, c.auto_detect);
      if (c.code) {
        ASSERT_NE(p.params.language, nullptr);
        EXPECT_STREQ(p.params.language, c.code);
      } else {
        // A null language makes whisper.cpp detect it from the audio.
        EXPECT_EQ(p.params.language, nullptr);
      }
      if (c.prompt) {
        ASSERT_NE(p.params.initial_prompt, nullptr);
        // Compares the characters, not the pointers, because one side is a std::string.
        EXPECT_EQ(p.params.initial_prompt, *c.prompt);
      } else {
        EXPECT_EQ(p.params.initial_prompt, nullptr);
      }
    }
  }
}

// The count is the number of processors held within a range: 2 to 4 for live runs on either tier,
// 2 to 6 for final runs on a limited machine, 4 to 12 on a capable one. With 8 processors that
// gives 4, 6 and 8. Zero means unknown and counts as 4 processors; clamping it directly would give
// 2 for the first two.
TEST(WhisperParams, ThreadCounts) {
  const struct {
    unsigned processors;
    int live, final_limited, final_capable;
  } cases[] = {
      {1, 2, 2, 4}, {2, 2, 2, 4}, {3, 3, 3, 4}, {4, 4, 4, 4}, {5, 4, 5, 5},
      {6, 4, 6, 6}, {8, 4, 6, 8}, {12, 4, 6, 12}, {16, 4, 6, 12}, {0, 4, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(params_for(true, "pt", false, c.processors, false).params.n_threads, c.live);
    EXPECT_EQ(params_for(true, "pt", false, c.processors, true).params.n_threads, c.live);
    EXPECT_EQ(params_for(false, "pt", false, c.processors, true).params.n_threads,
              c.final_limited);
    EXPECT_EQ(params_for(false, "pt", false, c.processors, false).params.n_threads,
              c.final_capable);
  }
}

TEST_F(WhisperRuns, RunSettingsComeFromTheEngineAndTheMachine) {
  platform::SimMemoryInfo& memory = memory_;
  memory.set_processors(16);
  const SpeechEngine e = build_speech_engine(models_dir(), "multi", true, "");
  WhisperRunSettings s = whisper_run_settings(e, false, "multi");
  EXPECT_FALSE(s.live);
  EXPECT_EQ(s.language, "multi");
  EXPECT_TRUE(s.auto_detect);
  EXPECT_TRUE(s.language_cell_multi);
  EXPECT_EQ(s.processors, 16u);
  EXPECT_FALSE(s.limited);
  // The same engine reports the new tier at once, so the tier is read for each run and not stored
  // when the engine is built.
  env_.set("VELQUIN_TEST_DEVICE_TIER", "limited");
  EXPECT_TRUE(whisper_run_settings(e, false, "pt").limited);
  // An unknown processor count is replaced by 4 already in the settings, before any thread count
  // is worked out.
  memory.set_processors(0);
  // The setters change what the engine's next run sees; no new engine has to be built.
  set_engine_auto_detect(e, false);
  set_engine_language(e, "pt");
  s = whisper_run_settings(e, true, "pt");
  EXPECT_EQ(s.processors, 4u);
  EXPECT_FALSE(s.auto_detect);
  EXPECT_FALSE(s.language_cell_multi);
}

// Inside a set of 4 of the machine's 16 processors (taskset, a container's
// cpuset or CPU quota): the threads fit the set, while the tier still
// describes the machine.
TEST_F(WhisperRuns, InsideAProcessorSetThreadsFollowTheSetAndTheTierTheMachine) {
  platform::SimMemoryInfo& memory = memory_;
  // Without the forced tier, the tier comes from the simulated memory and processors set below.
  env_.unset("VELQUIN_TEST_DEVICE_TIER");
  memory.set_memory_bytes(12884901888ULL);  // 12 GiB: limited only with at most 4 processors
  memory.set_processors(16);
  memory.set_usable_processors(4);
  const SpeechEngine e = build_speech_engine(models_dir(), "pt", false, "");
  const WhisperRunSettings s = whisper_run_settings(e, false, "pt");
  EXPECT_EQ(s.processors, 4u);
  // Tells the two counts apart: if the tier went by the 4 usable processors, 12 GiB would make
  // this machine limited.
  EXPECT_FALSE(s.limited);
  std::string language;
  EXPECT_EQ(make_whisper_params(s, language).n_threads, 4);
  EXPECT_EQ(processor_count(), 4u);
  // When the usable count is not known the result is 4, and not the machine's 16.
  memory.set_usable_processors(0);
  EXPECT_EQ(processor_count(), 4u);  // the system did not tell
  memory.set_usable_processors(6);
  // Six usable processors lie within the capable range of 4 to 12, so the final run takes all six.
  EXPECT_EQ(make_whisper_params(whisper_run_settings(e, false, "pt"), language).n_threads, 6);
}

}  // namespace
}  // namespace velquin
