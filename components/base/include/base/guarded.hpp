#pragma once
// Shared state behind a mutex that is poisoned when a panic unwinds through a
// held guard. The next lock answers "<name> lock poisoned by a prior panic".
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace bv {

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(std::string name, Args&&... args) : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is held. Fails once a panic has unwound through a guard.
  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::unexpected(poison_text());
    return Guard(this, std::move(l));
  }

  // Like lock() but gives up at once when another thread holds the lock;
  // the error is then empty.
  std::expected<Guard, std::string> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::unexpected(std::string());
    if (poisoned_) return std::unexpected(poison_text());
    return Guard(this, std::move(l));
  }

  bool poisoned() const {
    std::lock_guard l(mutex_);
    return poisoned_;
  }
  const std::string& name() const { return name_; }
  std::string poison_text() const { return name_ + " lock poisoned by a prior panic"; }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace bv
