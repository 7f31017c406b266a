#pragma once
// Makes a model file found elsewhere available under its name in the models
// directory: a hard link where the file system allows one, else a symbolic
// link, else a copy.
//
// Threading: no shared state; call from any thread. A copy blocks for as
// long as the file takes to copy.

#include <filesystem>

#include "util/result.h"

namespace velquin {

// Links or copies the file `source` names to `target`, where nothing may
// exist yet. The source is resolved to the real file first (the model-hub
// cache names its files through relative links, which would resolve to
// nothing from the models directory); a symbolic link gets that file's
// absolute path. Errors: the system's text when the source cannot be
// resolved, "cópia falhou: {}" when the copy, the last resort, fails.
Result<void> adopt_model(const std::filesystem::path& source,
                         const std::filesystem::path& target);

// Copies the contents and permission bits of the file `source` names (links
// followed) into a new file `target`, cloned where the file system can. The
// target is created exclusively and never through a link: something already
// at `target`, a dangling link included, is an error. A failed copy leaves no
// partial file. Error: "cópia falhou: {}".
Result<void> copy_model_file(const std::filesystem::path& source,
                             const std::filesystem::path& target);

}  // namespace velquin
