#pragma once
// A mutex bound to the value it guards, poisoned when an exception leaves a
// locked section. A poisoned value may be half-updated, so callers decide what
// to do: most report a message or fall back to a default.
//
// Threading: every member is safe to call from any thread.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace velquin {

// What a caller reports when it meets a poisoned lock and cannot go on.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_),
          poisoned_(other.poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true);
      }
    }

    // False when an earlier holder left by an exception; the value is still
    // reachable through the guard for callers that can repair or ignore it.
    bool healthy() const { return !poisoned_; }
    explicit operator bool() const { return healthy(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Locked;
    explicit Guard(Locked& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_at_entry_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load()) {}

    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool poisoned_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace velquin
