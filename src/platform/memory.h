#pragma once
// The machine's physical memory and processor count, which decide the
// hardware tier, and the processors this process may use, which set the
// thread counts. Linux reads them with sysconf, the affinity mask and the
// cgroup's CPU quota; the simulated one answers what a test set.
//
// Threading: every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <optional>

namespace velquin::platform {

class MemoryInfo {
 public:
  virtual ~MemoryInfo() = default;
  // Total physical memory in bytes; nothing when the system does not tell.
  virtual std::optional<std::uint64_t> total_memory_bytes() const = 0;
  // Processors online; 0 when the system does not tell.
  virtual unsigned online_processors() const = 0;
  // Processors this process may keep busy (see platform/usable_processors.h);
  // 0 when the system does not tell.
  virtual unsigned usable_processors() const = 0;
};

MemoryInfo& linux_memory_info();

class SimMemoryInfo final : public MemoryInfo {
 public:
  SimMemoryInfo(std::optional<std::uint64_t> memory_bytes, unsigned processors)
      : memory_bytes_(memory_bytes.value_or(0)),
        memory_known_(memory_bytes.has_value()),
        processors_(processors),
        usable_(processors) {}

  std::optional<std::uint64_t> total_memory_bytes() const override {
    if (!memory_known_.load()) return std::nullopt;
    return memory_bytes_.load();
  }
  unsigned online_processors() const override { return processors_.load(); }
  unsigned usable_processors() const override { return usable_.load(); }

  void set_memory_bytes(std::optional<std::uint64_t> bytes) {
    memory_bytes_.store(bytes.value_or(0));
    memory_known_.store(bytes.has_value());
  }
  // Online and usable alike, as on a machine whose processors are all ours.
  void set_processors(unsigned count) {
    processors_.store(count);
    usable_.store(count);
  }
  void set_usable_processors(unsigned count) { usable_.store(count); }

 private:
  std::atomic<std::uint64_t> memory_bytes_;
  std::atomic<bool> memory_known_;
  std::atomic<unsigned> processors_;
  std::atomic<unsigned> usable_;
};

// The implementation in use: the Linux one unless start-up or a test chose
// another. `set_memory_info(nullptr)` goes back to the Linux one; the object
// must outlive its use.
MemoryInfo& memory_info();
void set_memory_info(MemoryInfo* info);

}  // namespace velquin::platform
