/*
 * Pins the model catalogue: its entries and their order, the download addresses, the JSON form and
 * the exact lookups. Expected values are written out here, except for the hub, owner and
 * repository parts of addresses, which come from the same build settings the catalogue uses. The
 * tests read the catalogue through model_catalog(), find_model_info() and find_parakeet_package(),
 * and pass entries on to the serializers. The last table covers how language codes are reduced to
 * en, multi or pt.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/model_choice.h"

namespace velquin {
namespace {

struct Row {
  const char* id;
  const char* language;
  const char* scope;
  const char* family;
  const char* display_name;
  const char* tag;
  std::uint64_t size_mb;
  const char* ram;
  const char* filename;
};

// Order matters, because rows are matched with the catalogue by index. A model added, removed or
// moved there needs the same change here.
const Row kRows[] = {
    {"whisper-large-v3-turbo", "pt", "any", "Whisper", "Whisper Large v3 Turbo", "Multilíngue",
     1600, "~1,5 GB RAM", "ggml-large-v3-turbo.bin"},
    {"whisper-small", "pt", "any", "Whisper", "Whisper Small", "Multilíngue", 466, "~800 MB RAM",
     "ggml-small.bin"},
    {"whisper-small-en", "en", "en", "Whisper", "Whisper Small inglês", "Inglês", 466,
     "~1 GB RAM", "ggml-small.en.bin"},
    {"whisper-base-en", "en", "en", "Whisper", "Whisper Base inglês", "Inglês", 148,
     "~350 MB RAM", "ggml-base.en.bin"},
    {"whisper-base", "multi", "any", "Whisper", "Whisper Base", "Multilíngue", 148, "~350 MB RAM",
     "ggml-base.bin"},
    {"whisper-tiny", "multi", "any", "Whisper", "Whisper Tiny", "Ao vivo", 75, "~200 MB RAM",
     "ggml-tiny.bin"},
    {"parakeet-ctc-0.6b", "en", "en", "Parakeet", "Parakeet CTC 0.6B inglês", "Inglês", 2366,
     "~2,5 GB RAM", "parakeet-ctc-0.6b"},
    {"parakeet-tdt-0.6b-v3", "multi", "any", "Parakeet", "Parakeet TDT 0.6B v3",
     "Cerca de 25 línguas", 2434, "~2,5 GB RAM", "parakeet-tdt-0.6b-v3"},
    {"fluid-speech-pro", "multi", "any", "Parakeet", "Fluid Speech Pro", "Cerca de 25 línguas",
     2545, "~2,6 GB RAM", "fluid-speech-pro"},
};

// Makes a std::string so that the addresses below can be joined with +.
std::string hub() { return std::string(model_hub_base()); }

TEST(ModelCatalog, NineEntriesInOrderWithTheirFields) {
  const auto catalog = model_catalog();
  // Must stop the test on a mismatch, since the loop uses the catalogue's index to read kRows.
  ASSERT_EQ(catalog.size(), std::size(kRows));
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const ModelInfo& m = catalog[i];
    const Row& r = kRows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(m.model_id, r.id);
    EXPECT_EQ(m.language_code, r.language);
    EXPECT_EQ(m.scope, r.scope);
    EXPECT_EQ(m.family, r.family);
    EXPECT_EQ(m.display_name, r.display_name);
    EXPECT_EQ(m.precision_tag, r.tag);
    EXPECT_EQ(m.approximate_size_mb, r.size_mb);
    EXPECT_EQ(m.ram_usage, r.ram);
    EXPECT_EQ(m.filename, r.filename);
    EXPECT_EQ(m.description, m.advantages);
    EXPECT_FALSE(m.description.empty());
    EXPECT_FALSE(m.disadvantages.empty());
    EXPECT_FALSE(m.speed_rating.empty());
    // The catalogue itself holds no state of the machine or user: these three members start out
    // false or empty in every entry.
    EXPECT_FALSE(m.is_downloaded);
    EXPECT_FALSE(m.is_recommended);
    EXPECT_TRUE(m.recommended_for.empty());
    if (m.family == "Parakeet") {
      // A Parakeet model is a package of several files, so its filename is the package name, not a
      // single file.
      EXPECT_EQ(m.filename, m.model_id);
    }
  }
}

TEST(ModelCatalog, AddressesAreFormedFromTheBuildSettings) {
  const std::string whisper_base =
      hub() + "/" + std::string(whisper_repository_owner()) + "/whisper.cpp/resolve/main/";
  const std::string tree = hub() + "/" + std::string(parakeet_repository()) + "/tree/main/";
  for (const ModelInfo& m : model_catalog()) {
    SCOPED_TRACE(m.model_id);
    // There are three address forms. Whisper entries point straight at a file, so whisper-small
    // ends in /resolve/main/ggml-small.bin; Parakeet entries point at a folder under /tree/main/;
    // fluid-speech-pro has a repository of its own, with a fixed name.
    if (m.family == "Whisper") {
      EXPECT_EQ(m.download_url, whisper_base + m.filename);
    } else if (m.model_id == "fluid-speech-pro") {
      EXPECT_EQ(m.download_url, hub() + "/FluidVoice-Labs/fluid-speech-pro-onnx");
    } else {
      EXPECT_EQ(m.download_url, tree + m.model_id);
    }
    EXPECT_TRUE(m.download_url.starts_with("https://"));
  }
}

TEST(ModelCatalog, FixedTextsOfTheTwoSmallModels) {
  const auto small = find_model_info("whisper-small");
  const auto small_en = find_model_info("whisper-small-en");
  // Both lookups return optionals, which must hold a value before the -> below.
  ASSERT_TRUE(small && small_en);
  EXPECT_EQ(small->ram_usage, "~800 MB RAM");
  EXPECT_EQ(small_en->ram_usage, "~1 GB RAM");
  EXPECT_EQ(small->description, "Português e outras línguas num arquivo bem menor que o Turbo.");
  EXPECT_EQ(find_model_info("whisper-tiny")->speed_rating, "Só para a linha ao vivo.");
}

TEST(ModelCatalog, FindModelInfoIsExact) {
  // Only the exact model_id matches: a change of case, a trailing space, the file name and an
  // empty string all find nothing.
  EXPECT_TRUE(find_model_info("whisper-base").has_value());
  EXPECT_FALSE(find_model_info("Whisper-Base").has_value());
  EXPECT_FALSE(find_model_info("whisper-base ").has_value());
  EXPECT_FALSE(find_model_info("ggml-base.bin").has_value());
  EXPECT_FALSE(find_model_info("").has_value());
}

TEST(ModelCatalog, EntryJsonHasSeventeenMembersInFieldOrderAndRawUtf8) {
  ModelInfo entry = model_catalog()[2];
  const std::string text = serialize_model_info(entry);
  // Compact: no white space between members.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_EQ(text.find(", \""), std::string::npos);
  EXPECT_NE(text.find("Inglês"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  // ordered_json keeps members in the order of the text; plain nlohmann::json would sort them by
  // key and hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  const char* keys[] = {"language_code", "scope",          "family",         "model_id",
                        "display_name",  "precision_tag",  "description",    "advantages",
                        "disadvantages", "download_url",   "filename",       "approximate_size_mb",
                        "ram_usage",     "speed_rating",   "is_downloaded",  "is_recommended",
                        "recommended_for"};
  // Checked before the loop, which steps through the 17 keys without a bound of its own.
  ASSERT_EQ(parsed.size(), 17u);
  std::size_t i = 0;
  for (const auto& [key, value] : parsed.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_TRUE(parsed["approximate_size_mb"].is_number_unsigned());
  EXPECT_EQ(parsed["approximate_size_mb"], 466u);
  EXPECT_EQ(parsed["is_downloaded"], false);
  EXPECT_EQ(parsed["is_recommended"], false);
  EXPECT_TRUE(parsed["recommended_for"].is_array() && parsed["recommended_for"].empty());
  // The closing brace in the pattern shows that this member comes last and that an empty list is
  // written as [], neither null nor left out.
  EXPECT_NE(text.find("\"recommended_for\":[]}"), std::string::npos);

  entry.is_downloaded = true;
  entry.recommended_for = {"en"};
  EXPECT_NE(serialize_model_info(entry).find("\"is_downloaded\":true"), std::string::npos);
  EXPECT_NE(serialize_model_info(entry).find("\"recommended_for\":[\"en\"]}"), std::string::npos);
}

TEST(ModelCatalog, ListJson) {
  EXPECT_EQ(serialize_model_list({}), "[]");
  const auto catalog = model_catalog();
  const std::string two = serialize_model_list({catalog[0], catalog[1]});
  // A list is the single-entry texts joined by bare commas, so the two serializers have to agree
  // byte for byte.
  EXPECT_EQ(two, "[" + serialize_model_info(catalog[0]) + "," + serialize_model_info(catalog[1]) +
                     "]");
  EXPECT_EQ(nlohmann::json::parse(serialize_model_list(catalog)).size(), 9u);
}

TEST(ParakeetPackageFiles, TablesAndAddresses) {
  struct File {
    const char* name;
    std::uint64_t min;
  };
  // Files are fetched from /resolve/main/, while the catalogue entries for the same packages give
  // the /tree/main/ folder.
  const std::string repo = hub() + "/" + std::string(parakeet_repository()) + "/resolve/main/";
  const struct {
    const char* package;
    std::string prefix;
    std::vector<File> files;
  } expected[] = {
      {"fluid-speech-pro",
       hub() + "/FluidVoice-Labs/fluid-speech-pro-onnx/resolve/main/",
       {{"encoder-model.onnx", 895723},
        {"encoder-model.onnx.data", 2594971648ULL},
        {"decoder_joint-model.onnx", 7806},
        {"decoder_joint-model.onnx.data", 72548352},
        {"vocab.txt", 93939}}},
      {"parakeet-tdt-0.6b-v3",
       repo + "parakeet-tdt-0.6b-v3/",
       {{"encoder-model.onnx", 3437572},
        {"encoder-model.onnx.data", 2476376064ULL},
        {"decoder_joint-model.onnx", 72584074},
        {"vocab.txt", 93939}}},
      {"parakeet-ctc-0.6b",
       repo + "parakeet-ctc-0.6b/",
       {{"model.onnx", 4150921}, {"model.onnx_data", 2475958276ULL}, {"tokenizer.json", 412363}}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.package);
    const ParakeetPackage* package = find_parakeet_package(e.package);
    // A null pointer means the package is unknown; stopping here keeps the lines below from
    // following one.
    ASSERT_NE(package, nullptr);
    ASSERT_EQ(package->files.size(), e.files.size());
    for (std::size_t i = 0; i < e.files.size(); ++i) {
      EXPECT_EQ(package->files[i].name, e.files[i].name);
      EXPECT_EQ(package->files[i].min_size_bytes, e.files[i].min);
      EXPECT_EQ(package->files[i].download_url, e.prefix + e.files[i].name);
    }
  }
  // Names must match exactly: another case, a trailing slash or a Whisper file name yields null.
  EXPECT_EQ(find_parakeet_package("Parakeet-ctc-0.6b"), nullptr);
  EXPECT_EQ(find_parakeet_package("parakeet-ctc-0.6b/"), nullptr);
  EXPECT_EQ(find_parakeet_package("ggml-base.bin"), nullptr);
}

TEST(NormalizeLanguage, Table) {
  // Inputs here that begin with lower-case "en" give en, those that begin with "multi" give multi,
  // and the rest, the empty string included, fall back to pt. So "english" is en, but "EN", "e_n"
  // and "mult" are pt.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"},       {"en_US", "en"},     {"en-GB", "en"},  {"english", "en"},
      {"es", "pt"},       {"fr", "pt"},        {"", "pt"},       {"e", "pt"},
      {"pt", "pt"},       {"pt-BR", "pt"},     {"multi", "multi"}, {"multilingual", "multi"},
      {"mult", "pt"},     {"multi-x", "multi"}, {"en-", "en"},    {"EN", "pt"},
      {"e_n", "pt"},      {"german", "pt"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(normalize_language(input), want) << input;
}

}  // namespace
}  // namespace velquin
