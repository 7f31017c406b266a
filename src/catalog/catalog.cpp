/*
 * Holds the fixed tables of downloadable speech models and turns them into URLs, lookups and JSON.
 * The package tables carry URLs built at compile time from the build's hub base, while the
 * catalogue builds its URLs at run time from model_hub_base, which the environment can override.
 * package_file_url joins the two by swapping the base of a table URL for the current one.
 * Catalogue entries all pass through model_info_new, and the serializers turn them into JSON text
 * one entry at a time.
 */
#include "catalog/catalog.h"

#include <cstdlib>
#include <utility>

#ifndef VELQUIN_MODEL_HUB_BASE
#error "VELQUIN_MODEL_HUB_BASE must be set by the build"
#endif
#ifndef VELQUIN_WHISPER_REPO_OWNER
#error "VELQUIN_WHISPER_REPO_OWNER must be set by the build"
#endif
#ifndef VELQUIN_PARAKEET_REPO
#error "VELQUIN_PARAKEET_REPO must be set by the build"
#endif

namespace velquin {

namespace {

// The hub base compiled into every table URL; package_file_url relies on its length to find where
// the rest of such a URL begins.
constexpr std::string_view kHub = VELQUIN_MODEL_HUB_BASE;
// Only the owner, since whisper_url adds the repository name itself. kParakeetRepo goes straight
// in front of "/resolve/main/" and so has to be the whole repository path.
constexpr std::string_view kWhisperOwner = VELQUIN_WHISPER_REPO_OWNER;
constexpr std::string_view kParakeetRepo = VELQUIN_PARAKEET_REPO;

// A macro and not a constant, because adjacent string literals are joined only at compile time.
// The package table and the last catalogue entry use it too, so it stays defined to the end of the
// file.
#define VELQUIN_FLUID_REPO "FluidVoice-Labs/fluid-speech-pro-onnx"
// Has to begin with VELQUIN_MODEL_HUB_BASE exactly, with the slash after it as a separate piece:
// package_file_url cuts off that prefix and keeps the slash.
#define VELQUIN_FLUID_FILE(file) VELQUIN_MODEL_HUB_BASE "/" VELQUIN_FLUID_REPO "/resolve/main/" file
#define VELQUIN_PARAKEET_FILE(package, file) \
  VELQUIN_MODEL_HUB_BASE "/" VELQUIN_PARAKEET_REPO "/resolve/main/" package "/" file

constexpr PackageFile kFluidFiles[] = {
    {"encoder-model.onnx", VELQUIN_FLUID_FILE("encoder-model.onnx"), 895723},
    {"encoder-model.onnx.data", VELQUIN_FLUID_FILE("encoder-model.onnx.data"), 2594971648ULL},
    {"decoder_joint-model.onnx", VELQUIN_FLUID_FILE("decoder_joint-model.onnx"), 7806},
    {"decoder_joint-model.onnx.data", VELQUIN_FLUID_FILE("decoder_joint-model.onnx.data"),
     72548352},
    {"vocab.txt", VELQUIN_FLUID_FILE("vocab.txt"), 93939},
};

// The decoder-joint file of this package carries its own weights.
constexpr PackageFile kTdtFiles[] = {
    {"encoder-model.onnx", VELQUIN_PARAKEET_FILE("parakeet-tdt-0.6b-v3", "encoder-model.onnx"),
     3437572},
    {"encoder-model.onnx.data",
     VELQUIN_PARAKEET_FILE("parakeet-tdt-0.6b-v3", "encoder-model.onnx.data"), 2476376064ULL},
    {"decoder_joint-model.onnx",
     VELQUIN_PARAKEET_FILE("parakeet-tdt-0.6b-v3", "decoder_joint-model.onnx"), 72584074},
    {"vocab.txt", VELQUIN_PARAKEET_FILE("parakeet-tdt-0.6b-v3", "vocab.txt"), 93939},
};

// The external weight file is "model.onnx_data", with an underscore.
constexpr PackageFile kCtcFiles[] = {
    {"model.onnx", VELQUIN_PARAKEET_FILE("parakeet-ctc-0.6b", "model.onnx"), 4150921},
    {"model.onnx_data", VELQUIN_PARAKEET_FILE("parakeet-ctc-0.6b", "model.onnx_data"),
     2475958276ULL},
    {"tokenizer.json", VELQUIN_PARAKEET_FILE("parakeet-ctc-0.6b", "tokenizer.json"), 412363},
};

#undef VELQUIN_FLUID_FILE
#undef VELQUIN_PARAKEET_FILE

// Builds on the run-time base, so an override reaches Whisper downloads without going through
// package_file_url.
std::string whisper_url(std::string_view filename) {
  std::string url = model_hub_base();
  url += '/';
  url += kWhisperOwner;
  url += "/whisper.cpp/resolve/main/";
  url += filename;
  return url;
}

// Points at a package's directory, not at a file; the files to fetch are in the tables above,
// whose URLs use "/resolve/main/" instead.
std::string parakeet_tree_url(std::string_view model_id) {
  std::string url = model_hub_base();
  url += '/';
  url += kParakeetRepo;
  url += "/tree/main/";
  url += model_id;
  return url;
}

}  // namespace

// The first column is the lookup key of find_parakeet_package and matches the model_id of the
// Parakeet entries in model_catalog. Renaming one side alone makes the lookup return null for that
// model.
const std::array<ParakeetPackage, 3> PARAKEET_PACKAGE_FILES = {{
    {"fluid-speech-pro", kFluidFiles, VELQUIN_FLUID_REPO},
    {"parakeet-tdt-0.6b-v3", kTdtFiles, kParakeetRepo},
    {"parakeet-ctc-0.6b", kCtcFiles, kParakeetRepo},
}};

// Compares the whole name, case included. The result points into the static table, so the caller
// doesn't own it and it stays valid while the program runs; a name outside the table, such as
// "whisper-small", gives null.
const ParakeetPackage* find_parakeet_package(std::string_view package_name) {
  for (const ParakeetPackage& package : PARAKEET_PACKAGE_FILES) {
    if (package.name == package_name) return &package;
  }
  return nullptr;
}

// Reads the environment on each call. An unset or empty variable falls back to the built-in base.
// Callers add the '/' that follows, so the value is expected without one at its end.
std::string model_hub_base() {
  if (const char* base = std::getenv("VELQUIN_MODEL_HUB_BASE"); base && *base) return base;
  return std::string(kHub);
}

std::string package_file_url(const PackageFile& file) {
  // Dropping kHub.size() characters leaves the path with its leading slash, such as "/" +
  // repository + "/resolve/main/vocab.txt", ready to follow the current base. Holds only for URLs
  // that start with the compiled-in base; one shorter than it makes substr throw
  // std::out_of_range.
  return model_hub_base() + std::string(file.download_url.substr(kHub.size()));
}

std::string_view whisper_repository_owner() { return kWhisperOwner; }
std::string_view parakeet_repository() { return kParakeetRepo; }

// Most parameters are neighbouring strings, so two swapped arguments still compile: check the
// order when adding an entry. The download and recommendation fields are not set here and keep the
// defaults of ModelInfo.
ModelInfo model_info_new(std::string language_code, std::string scope, std::string family,
                         std::string model_id, std::string display_name,
                         std::string precision_tag, std::string description,
                         std::string disadvantages, std::string download_url,
                         std::string filename, std::uint64_t approximate_size_mb,
                         std::string ram_usage, std::string speed_rating) {
  ModelInfo info;
  info.language_code = std::move(language_code);
  info.scope = std::move(scope);
  info.family = std::move(family);
  info.model_id = std::move(model_id);
  info.display_name = std::move(display_name);
  info.precision_tag = std::move(precision_tag);
  // One text fills both fields. The copy has to come before the next line, which moves the string
  // away and would leave nothing reliable to copy.
  info.advantages = description;
  info.description = std::move(description);
  info.disadvantages = std::move(disadvantages);
  info.download_url = std::move(download_url);
  info.filename = std::move(filename);
  info.approximate_size_mb = approximate_size_mb;
  info.ram_usage = std::move(ram_usage);
  info.speed_rating = std::move(speed_rating);
  return info;
}

// Builds a new list on each call, so its URLs follow the base in force at that moment.
std::vector<ModelInfo> model_catalog() {
  std::vector<ModelInfo> list;
  // One slot per entry below; a different count would still work, at the cost of a reallocation or
  // some unused room.
  list.reserve(9);
  // In the Whisper entries the filename repeats the last part of the URL, so both have to change
  // together. A language_code of "pt" with scope "any" marks a model listed for Portuguese that
  // also covers other languages.
  list.push_back(model_info_new(
      "pt", "any", "Whisper", "whisper-large-v3-turbo", "Whisper Large v3 Turbo", "Multilíngue",
      "A melhor pontuação e o melhor português, e também cobre outras línguas.",
      "Cerca de 1,6 GB e mais lento que o Small. Numa máquina com pouca memória o Small responde "
      "melhor.",
      whisper_url("ggml-large-v3-turbo.bin"), "ggml-large-v3-turbo.bin", 1600, "~1,5 GB RAM",
      "Recomendado para português e para várias línguas numa máquina folgada."));
  list.push_back(model_info_new(
      "pt", "any", "Whisper", "whisper-small", "Whisper Small", "Multilíngue",
      "Português e outras línguas num arquivo bem menor que o Turbo.",
      "Erra mais acentuação e pontuação do que o Turbo.", whisper_url("ggml-small.bin"),
      "ggml-small.bin", 466, "~800 MB RAM",
      "Recomendado para português e para várias línguas quando a memória é curta."));
  list.push_back(model_info_new(
      "en", "en", "Whisper", "whisper-small-en", "Whisper Small inglês", "Inglês",
      "Mais fiel que o Base no inglês e ainda rápido na GPU do Mac.",
      "O arquivo é maior que o Base. Em frases muito curtas ainda pode aparecer uma palavra a "
      "mais.",
      whisper_url("ggml-small.en.bin"), "ggml-small.en.bin", 466, "~1 GB RAM",
      "Recomendado para inglês numa máquina folgada: precisão e velocidade na GPU."));
  list.push_back(model_info_new(
      "en", "en", "Whisper", "whisper-base-en", "Whisper Base inglês", "Inglês",
      "O mais leve e o mais rápido. Cabe numa máquina com pouca memória.",
      "Erra mais palavras e, em trechos curtos, pode inventar uma frase.",
      whisper_url("ggml-base.en.bin"), "ggml-base.en.bin", 148, "~350 MB RAM",
      "Recomendado para inglês quando a memória ou a CPU é curta."));
  list.push_back(model_info_new("multi", "any", "Whisper", "whisper-base", "Whisper Base",
                                "Multilíngue", "Multilíngue e leve.",
                                "Bem menos fiel que o Small. Serve como reserva.",
                                whisper_url("ggml-base.bin"), "ggml-base.bin", 148, "~350 MB RAM",
                                "Reserva leve para várias línguas."));
  list.push_back(model_info_new(
      "multi", "any", "Whisper", "whisper-tiny", "Whisper Tiny", "Ao vivo",
      "O texto que aparece enquanto você fala usa um modelo deste tamanho.",
      "Não serve como texto final: erra demais.", whisper_url("ggml-tiny.bin"), "ggml-tiny.bin",
      75, "~200 MB RAM", "Só para a linha ao vivo."));
  // For a Parakeet entry the filename is the package name, equal to model_id, because the model is
  // several files and not one.
  list.push_back(model_info_new(
      "en", "en", "Parakeet", "parakeet-ctc-0.6b", "Parakeet CTC 0.6B inglês", "Inglês",
      "Modelo de inglês da NVIDIA, com pontuação, forte em ditado contínuo.",
      "Cerca de 2,4 GB. O Whisper usa a GPU do Mac; este Parakeet usa o processador. A linha ao "
      "vivo continua num Whisper leve, quando houver um baixado.",
      parakeet_tree_url("parakeet-ctc-0.6b"), "parakeet-ctc-0.6b", 2366, "~2,5 GB RAM",
      "Disponível para inglês longo. A escolha automática prefere o Whisper na GPU."));
  list.push_back(model_info_new(
      "multi", "any", "Parakeet", "parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3",
      "Cerca de 25 línguas",
      "Um modelo para cerca de 25 línguas, inclusive português e inglês, e detecta a língua.",
      "Cerca de 2,4 GB. A pontuação fica atrás do Whisper Large v3 Turbo, e ele usa o processador "
      "enquanto o Whisper usa a GPU do Mac.",
      parakeet_tree_url("parakeet-tdt-0.6b-v3"), "parakeet-tdt-0.6b-v3", 2434, "~2,5 GB RAM",
      "Disponível para várias línguas. A escolha automática prefere o Whisper na GPU."));
  // This package's files sit at the top of their repository, so the URL is the repository itself
  // and parakeet_tree_url, which adds a subdirectory, doesn't fit. The size follows from
  // kFluidFiles: its numbers add up to 2668517468, which divided by 1048576 is about 2545, so a
  // changed table needs a new figure here.
  list.push_back(model_info_new(
      "multi", "any", "Parakeet", "fluid-speech-pro", "Fluid Speech Pro", "Cerca de 25 línguas",
      "O Fluid Speech Pro (FluidVoice-Labs/fluid-speech-pro) em ONNX. Mais fiel que o Parakeet "
      "TDT v3, também no ruído, e cobre as mesmas cerca de 25 línguas.",
      "Cerca de 2,5 GB. Usa o processador, como os outros Parakeet. A linha ao vivo continua num "
      "Whisper leve, quando houver um baixado.",
      model_hub_base() + "/" VELQUIN_FLUID_REPO, "fluid-speech-pro", 2545,
      "~2,6 GB RAM",
      "Disponível para várias línguas. A escolha automática prefere o Whisper na GPU."));
  return list;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json model_info_json(const ModelInfo& info) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["language_code"] = info.language_code;
  json["scope"] = info.scope;
  json["family"] = info.family;
  json["model_id"] = info.model_id;
  json["display_name"] = info.display_name;
  json["precision_tag"] = info.precision_tag;
  json["description"] = info.description;
  json["advantages"] = info.advantages;
  json["disadvantages"] = info.disadvantages;
  json["download_url"] = info.download_url;
  json["filename"] = info.filename;
  json["approximate_size_mb"] = info.approximate_size_mb;
  json["ram_usage"] = info.ram_usage;
  json["speed_rating"] = info.speed_rating;
  json["is_downloaded"] = info.is_downloaded;
  json["is_recommended"] = info.is_recommended;
  json["recommended_for"] = info.recommended_for;
  return json;
}

std::string serialize_model_info(const ModelInfo& info) {
  // dump without arguments writes compact text on one line and leaves accented letters as UTF-8.
  // It throws if a string is not valid UTF-8.
  return model_info_json(info).dump();
}

std::string serialize_model_list(const std::vector<ModelInfo>& models) {
  // Joins the serialized objects by hand, with a comma before each one but the first; an empty
  // list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize_model_info(models[i]);
  }
  out += ']';
  return out;
}

}  // namespace velquin

#undef VELQUIN_FLUID_REPO
