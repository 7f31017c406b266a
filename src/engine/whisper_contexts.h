#pragma once
// The whisper.cpp contexts loaded in this process, by model file path, so the
// live and the final slot hold one copy of a file's weights between them and
// each runs it with a state of its own.
//
// The registry keeps only weak references: a context is freed when the last
// slot lets go of it, as if the registry did not exist.
//
// Threading: safe from any thread. The registry's own lock is held only to
// find a path's entry and is never held while another lock is taken. A load
// runs under its path's entry lock, so two loads of one file make one context
// (the second waits for the first and takes its result) while loads of
// different files never wait for each other. Lock order: a slot, then one
// path entry; no one takes a slot while holding an entry, and no one holds
// two entries, so the slots can never deadlock each other here.

#include <filesystem>
#include <functional>
#include <memory>

#include "util/result.h"

struct whisper_context;

namespace velquin {

struct WhisperContextHandle {
  std::shared_ptr<whisper_context> context;
  bool on_gpu = false;  // where the context was created
};

using WhisperContextLoader = std::function<Result<WhisperContextHandle>()>;

// The context some holder keeps for `path` (compared component by component),
// else the result of `load`, remembered for `path` when it succeeds.
Result<WhisperContextHandle> shared_whisper_context(const std::filesystem::path& path,
                                                    const WhisperContextLoader& load);

}  // namespace velquin
