#pragma once
// Locks that remember a holder that failed. When an exception leaves a scope that holds one of
// these locks, the data behind it may be half changed, so the lock stays poisoned for good and
// every later attempt to take it is refused; callers answer such a refusal with a 503.
//
// A guard is a plain scoped lock: take it, work, let it go, all on one thread. It must never be
// kept across a co_await (a coroutine may resume on the other worker thread, and the worker
// that waited would be stuck behind it).
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vemo {

namespace poison_detail {

// The exclusive hold of either lock: leaving its scope by an exception poisons the lock.
template <class Owner, class T>
class ExclusiveGuard {
public:
    ExclusiveGuard(ExclusiveGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
    ~ExclusiveGuard() {
        if (!owner_) return;
        if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

private:
    friend Owner;
    explicit ExclusiveGuard(Owner* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Owner* owner_;
    int exceptions_;
};

}  // namespace poison_detail

template <class T>
class PoisonMutex {
public:
    template <class... A>
    explicit PoisonMutex(A&&... args) : value_(std::forward<A>(args)...) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    using Guard = poison_detail::ExclusiveGuard<PoisonMutex, T>;

    // Waits for the lock; nullopt when it is poisoned.
    std::optional<Guard> lock() {
        if (poisoned_.load()) return std::nullopt;
        mutex_.lock();
        return admit();
    }

    // Takes the lock only when it is free now. Outer nullopt: someone holds it; inner nullopt:
    // it is poisoned.
    std::optional<std::optional<Guard>> try_lock() {
        if (poisoned_.load()) return std::optional<Guard>{};
        if (!mutex_.try_lock()) return std::nullopt;
        return admit();
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    friend Guard;
    std::optional<Guard> admit() {
        if (poisoned_.load()) {
            mutex_.unlock();
            return std::nullopt;
        }
        return Guard(this);
    }

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

template <class T>
class PoisonSharedMutex {
public:
    template <class... A>
    explicit PoisonSharedMutex(A&&... args) : value_(std::forward<A>(args)...) {}
    PoisonSharedMutex(const PoisonSharedMutex&) = delete;
    PoisonSharedMutex& operator=(const PoisonSharedMutex&) = delete;

    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        // A reader changes nothing, so its failure leaves nothing half done.
        ~ReadGuard() {
            if (owner_) owner_->mutex_.unlock_shared();
        }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonSharedMutex;
        explicit ReadGuard(PoisonSharedMutex* owner) : owner_(owner) {}
        PoisonSharedMutex* owner_;
    };

    using WriteGuard = poison_detail::ExclusiveGuard<PoisonSharedMutex, T>;

    // nullopt when the lock is poisoned.
    std::optional<ReadGuard> read() {
        if (poisoned_.load()) return std::nullopt;
        mutex_.lock_shared();
        if (poisoned_.load()) {
            mutex_.unlock_shared();
            return std::nullopt;
        }
        return ReadGuard(this);
    }

    std::optional<WriteGuard> write() {
        if (poisoned_.load()) return std::nullopt;
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            return std::nullopt;
        }
        return WriteGuard(this);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    friend WriteGuard;
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace vemo
