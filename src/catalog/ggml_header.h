#pragma once
// The layout of a ggml Whisper model file, read the way whisper.cpp's loader
// reads it: the magic, eleven hyper-parameters, the mel filter block, the
// token table and one record per tensor. whisper.cpp believes every number it
// finds there: an unknown file type aborts the process inside ggml, a huge
// layer count or token length keeps the loader busy for good, and a file cut
// short can even load as an empty model. A file passes here only when its
// hyper-parameters are those of a Whisper model whisper.cpp can run and every
// tensor they call for is present, with its exact shape, inside the file.
//
// Only headers are read: the fixed header and the token table in order, then
// one small read per tensor record, whose data is skipped.
//
// Threading: no shared state; call from any thread.

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.h"

namespace velquin {

inline constexpr const char* kIncompleteModelFile = "O arquivo do modelo está incompleto.";
inline constexpr const char* kUnrecognisedModelFile =
    "O arquivo não é um modelo Whisper reconhecível.";

// Success, kIncompleteModelFile when the bytes end before what they describe,
// or kUnrecognisedModelFile.
Result<void> check_ggml_whisper_bytes(std::span<const std::uint8_t> bytes);

// The same check over the file at `path`; "Não foi possível ler o modelo: {}"
// when it cannot be opened. A read error counts as the file ending there.
Result<void> check_ggml_whisper_file(const std::filesystem::path& path);

}  // namespace velquin
