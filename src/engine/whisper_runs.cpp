#include "engine/whisper_runs.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "catalog/ggml_header.h"
#include "engine/hardware.h"
#include "engine/model_choice.h"
#include "engine/whisper_contexts.h"
#include "util/logging.h"
#include "util/same_path.h"
#include "util/text.h"

namespace velquin {

std::atomic<bool> WHISPER_ON_METAL{false};

namespace {

constexpr const char* kBilingualPrompt =
    "Ditado em português e inglês. Transcrição natural mantendo termos técnicos.";
constexpr const char* kPortuguesePrompt =
    "Transcrição em português brasileiro mantendo termos em inglês como commit, pull request, "
    "bug, branch, push.";
constexpr const char* kContextFailure = "Failed to create a new whisper context.";

std::shared_ptr<spdlog::logger> engine_log() { return logging::get("velquin_lib::engine"); }

bool ggml_lists_gpu() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

// A new context for the file: the GPU attempt first, then the CPU one.
Result<WhisperContextHandle> create_context(const std::string& path) {
  // whisper.cpp believes the file's header: a bad one can abort the process
  // or keep the load going for good, so it never sees a file that fails here.
  if (Result<void> checked = check_ggml_whisper_file(path); !checked) {
    return make_error(checked.error());
  }
  bool from_gpu = true;
  whisper_context* raw =
      whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_params_for(true));
  if (!raw) {
    engine_log()->warn("GPU Whisper indisponível ({}); tentando CPU.", kContextFailure);
    from_gpu = false;
    raw = whisper_init_from_file_with_params_no_state(path.c_str(),
                                                      whisper_context_params_for(false));
    if (!raw) return make_error(std::string("Falha ao carregar modelo: ") + kContextFailure);
  }
  // whisper.cpp falls back to the CPU by itself when asked for a GPU it does
  // not have, so a context from the first attempt proves nothing on its own.
  const bool on_gpu = from_gpu && ggml_lists_gpu();
  WHISPER_ON_METAL.store(on_gpu);
  return WhisperContextHandle{std::shared_ptr<whisper_context>(raw, WhisperContextRelease{}),
                              on_gpu};
}

// The language code whisper.cpp knows for `prefix` (a code or a full name),
// or nothing. Looked up here rather than through whisper_lang_id, which logs
// an error for every unknown code.
std::optional<std::string> known_whisper_language(const std::string& prefix) {
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    const char* code = whisper_lang_str(id);
    const char* name = whisper_lang_str_full(id);
    if ((code && prefix == code) || (name && prefix == name)) return std::string(code);
  }
  return std::nullopt;
}

std::string run_error_text(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(code);
  }
}

}  // namespace

void prepare_whisper_runtime() { ggml_cpu_init(); }

whisper_context_params whisper_context_params_for(bool use_gpu) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = 134217728;
  return params;
}

Result<LoadedWhisper> load_whisper_model(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!text::is_valid_utf8(native)) return make_error("Caminho do modelo inválido");

  // The other slot may already hold this file: its weights are shared and
  // only the state below is this slot's own.
  Result<WhisperContextHandle> context =
      shared_whisper_context(path, [&native] { return create_context(native); });
  if (!context) return make_error(context.error());

  whisper_state* state = whisper_init_state(context->context.get());
  if (!state) return make_error(std::string("Falha ao iniciar transcrição: ") + kContextFailure);

  engine_log()->info("Modelo Whisper pronto: {} ({})", native, context->on_gpu ? "Metal" : "CPU");
  std::shared_ptr<whisper_context> shared = std::move(context->context);
  LoadedWhisper loaded{path, shared, WhisperStateHandle(shared, state)};
  return loaded;
}

bool english_only_model(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  for (const ModelInfo& info : model_catalog()) {
    if (info.filename == name) return info.scope == "en";
  }
  return name.size() > 7 && name.compare(name.size() - 7, 7, ".en.bin") == 0;
}

Result<std::filesystem::path> live_model_path(const SpeechEngine& engine) {
  static constexpr const char* kLiveNames[] = {"ggml-tiny.bin",     "ggml-tiny.en.bin",
                                               "ggml-base.en.bin",  "ggml-small.en.bin",
                                               "ggml-base.bin",     "ggml-small.bin"};
  // An English-only model would turn any other language into English-sounding
  // nonsense, so it serves only an English dictation.
  const bool english = normalize_language(effective_language(engine)) == "en";
  for (const char* name : kLiveNames) {
    std::filesystem::path path = engine.models_dir / name;
    if (!english && english_only_model(path)) continue;
    std::error_code error;
    if (std::filesystem::is_regular_file(std::filesystem::status(path, error)) && !error) {
      return path;
    }
  }
  Result<std::filesystem::path> chosen = resolve_model_path(engine);
  if (chosen && !english && english_only_model(*chosen)) {
    return make_error("O modelo de voz instalado só reconhece inglês.");
  }
  return chosen;
}

WhisperRunSettings whisper_run_settings(const SpeechEngine& engine, bool live,
                                        std::string language) {
  WhisperRunSettings settings;
  settings.live = live;
  settings.language = std::move(language);
  settings.auto_detect = auto_detect_enabled(engine);
  settings.language_cell_multi = configured_language(engine) == "multi";
  settings.processors = processor_count();
  settings.limited = live ? false : is_limited_hardware();
  return settings;
}

whisper_full_params make_whisper_params(const WhisperRunSettings& settings,
                                        std::string& language_storage) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  params.no_context = true;
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.debug_mode = false;
  params.temperature = 0.0f;
  params.temperature_inc = 0.0f;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.max_tokens = settings.live ? 64 : 0;

  const int processors = static_cast<int>(settings.processors == 0 ? 4 : settings.processors);
  if (settings.live) {
    params.n_threads = std::clamp(processors, 2, 4);
  } else if (settings.limited) {
    params.n_threads = std::clamp(processors, 2, 6);
  } else {
    params.n_threads = std::clamp(processors, 4, 12);
  }

  // "PT" and " pt-BR " mean the same language as "pt"; whisper.cpp only knows
  // lower-case base codes.
  std::string prefix = text::to_lower(text::trim(settings.language));
  if (const std::size_t cut = prefix.find_first_of("_-"); cut != std::string::npos) {
    prefix.resize(cut);
  }
  std::optional<std::string> code;
  if (!settings.auto_detect && !settings.language_cell_multi && prefix != "multi") {
    code = known_whisper_language(prefix);
  }
  if (!code) {
    // Detection, also for a code whisper.cpp does not know: a wrong code would
    // give it a malformed prompt.
    language_storage.clear();
    params.language = nullptr;
    params.initial_prompt = kBilingualPrompt;
  } else {
    language_storage = *code;
    params.language = language_storage.c_str();
    params.initial_prompt = language_storage == "pt" ? kPortuguesePrompt : nullptr;
  }
  return params;
}

Result<std::string> whisper_transcribe(const SpeechEngine& engine, std::span<const float> samples,
                                       bool live) {
  std::string language = configured_language(engine);
  Result<std::filesystem::path> model_path =
      live ? live_model_path(engine) : resolve_model_path(engine);
  if (!model_path) return make_error(model_path.error());

  WhisperSlot& slot = live ? *engine.live_slot : *engine.final_slot;
  auto held = slot.lock();
  if (!held) return make_error("Modelo indisponível");

  if (!held->has_value() || !same_path((*held)->path, *model_path)) {
    Result<LoadedWhisper> loaded = load_whisper_model(*model_path);
    if (!loaded) return make_error(loaded.error());
    // The new model is in memory before the old one goes.
    *held = std::move(loaded).value();
  }
  LoadedWhisper& model = **held;

  std::string language_storage;
  const whisper_full_params params = make_whisper_params(
      whisper_run_settings(engine, live, std::move(language)), language_storage);

  const int code = whisper_full_with_state(model.context.get(), model.state.get(), params,
                                           samples.data(), static_cast<int>(samples.size()));
  if (code != 0) return make_error("Falha na transcrição: " + run_error_text(code));

  std::string joined;
  const int segments = whisper_full_n_segments_from_state(model.state.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(model.state.get(), i);
    if (segment) joined += text::repair_utf8(segment);
  }
  return std::string(text::trim(joined));
}

}  // namespace velquin
