// A value under a mutex that is poisoned when an exception leaves a scope holding it.
// After that every lock attempt fails with poisoned_lock_error().
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.h"

namespace mx {

inline const char* kPoisonedLock = "poisoned lock: another task failed inside";

inline Error poisoned_lock_error() { return Error{kPoisonedLock}; }

template <class T>
class Guarded {
  public:
    class Lock {
      public:
        // The moved-from Lock loses its owner, so only the new Lock can poison the value, and the
        // new one keeps the original exception count as its baseline.
        Lock(Lock&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)),
              lk_(std::move(o.lk_)),
              exceptions_(o.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        // Poisons only when more exceptions are in flight than at locking time, meaning the
        // holding scope is being unwound; a lock taken during some other unwinding is not poisoned
        // by that unwinding.
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

      private:
        friend class Guarded;
        explicit Lock(Guarded* g)
            : owner_(g), lk_(g->m_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lk_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The mutex is taken before poisoned_ is read. On the poisoned path, l is destroyed on return,
    // which releases the mutex without poisoning it again.
    Result<Lock> lock() {
        Lock l(this);
        if (poisoned_) return poisoned_lock_error();
        return Result<Lock>(std::move(l));
    }

    // Runs f(T&) under the lock; f's exception poisons the lock and propagates.
    template <class F>
    auto with(F&& f) -> Result<decltype(f(std::declval<T&>()))> {
        using R = decltype(f(std::declval<T&>()));
        auto l = lock();
        if (!l) return std::move(l).take_error();
        if constexpr (std::is_void_v<R>) {
            f(*l.value());
            return {};
        } else {
            return f(*l.value());
        }
    }

    // Takes the mutex itself, so a thread that already holds a Lock must not call this, because
    // std::mutex is not recursive.
    bool poisoned() {
        std::lock_guard<std::mutex> g(m_);
        return poisoned_;
    }

  private:
    std::mutex m_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace mx
