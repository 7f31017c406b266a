#include "engine/whisper_contexts.h"

#include <utility>
#include <vector>

#include "engine/speech_engine.h"
#include "util/locked.h"
#include "util/same_path.h"

namespace velquin {

namespace {

struct RememberedContext {
  std::weak_ptr<whisper_context> context;
  bool on_gpu = false;
};

struct PathEntry {
  explicit PathEntry(std::filesystem::path model_path) : path(std::move(model_path)) {}

  const std::filesystem::path path;
  // Held for the whole load of this path, so a second load waits and shares.
  Locked<RememberedContext> remembered;
};

using Registry = Locked<std::vector<std::shared_ptr<PathEntry>>>;

Registry& registry() {
  static Registry entries;
  return entries;
}

// The entry for `path`, made when missing; none when the registry is poisoned.
std::shared_ptr<PathEntry> entry_for(const std::filesystem::path& path) {
  auto entries = registry().lock();
  if (!entries) return nullptr;
  // An entry no caller holds and whose context is gone only takes room. With
  // no caller holding it, nobody holds its lock either: taking it cannot wait.
  std::erase_if(*entries, [](const std::shared_ptr<PathEntry>& entry) {
    return entry.use_count() == 1 && entry->remembered.lock()->context.expired();
  });
  for (const std::shared_ptr<PathEntry>& entry : *entries) {
    if (same_path(entry->path, path)) return entry;
  }
  return entries->emplace_back(std::make_shared<PathEntry>(path));
}

}  // namespace

Result<WhisperContextHandle> shared_whisper_context(const std::filesystem::path& path,
                                                    const WhisperContextLoader& load) {
  const std::shared_ptr<PathEntry> entry = entry_for(path);
  if (!entry) return load();
  auto remembered = entry->remembered.lock();
  // A load that ended abnormally may have left the entry half-written; such a
  // path is simply no longer shared.
  if (!remembered) return load();
  if (std::shared_ptr<whisper_context> context = remembered->context.lock()) {
    return WhisperContextHandle{std::move(context), remembered->on_gpu};
  }
  Result<WhisperContextHandle> loaded = load();
  if (loaded) *remembered = RememberedContext{loaded->context, loaded->on_gpu};
  return loaded;
}

}  // namespace velquin
