#pragma once
// The one test every page-given model name passes before anything touches
// the models directory: a name that could reach outside it, or name
// something that is no model, is refused.
//
// Threading: pure; call from any thread.

#include <string_view>

namespace velquin {

inline constexpr const char* kInvalidModelName = "Nome de modelo inválido.";

// True for a ".bin" file name and for the three package names. False for the
// empty name and for a name holding '/', '\', ".." or a NUL byte (the system
// would end the name at the NUL and touch another file).
bool validate_model_filename(std::string_view name);

}  // namespace velquin
