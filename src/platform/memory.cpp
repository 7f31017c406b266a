/*
 * Holds the chosen MemoryInfo in one atomic pointer, without owning it; null selects the Linux
 * one.
 */
#include "platform/memory.h"

namespace velquin::platform {

namespace {
std::atomic<MemoryInfo*> chosen{nullptr};
}  // namespace

MemoryInfo& memory_info() {
  MemoryInfo* info = chosen.load();
  return info ? *info : linux_memory_info();
}

void set_memory_info(MemoryInfo* info) { chosen.store(info); }

}  // namespace velquin::platform
