// Shared words between the main thread and the stream threads.
//
// A field that one thread writes while another reads it without a lock is a
// Relaxed<T>: every access is an atomic load or store with relaxed ordering,
// so readers never see a torn value. Read-modify-write operators are plain
// load-then-store and are only for fields with a single writer.
#pragma once

#include <atomic>

template <typename T>
class Relaxed {
public:
    constexpr Relaxed(T v = T()) noexcept : v_(v) {}
    Relaxed(const Relaxed& o) noexcept : v_(o.load()) {}
    Relaxed& operator=(const Relaxed& o) noexcept { store(o.load()); return *this; }
    Relaxed& operator=(T v) noexcept { store(v); return *this; }
    operator T() const noexcept { return load(); }

    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
    // Publication: the writer stores last with release, the reader checks with acquire.
    T loadAcquire() const noexcept { return v_.load(std::memory_order_acquire); }
    void storeRelease(T v) noexcept { v_.store(v, std::memory_order_release); }

    // Single-writer updates (not atomic read-modify-write).
    Relaxed& operator+=(T d) noexcept { store(T(load() + d)); return *this; }
    Relaxed& operator-=(T d) noexcept { store(T(load() - d)); return *this; }
    T operator++(int) noexcept { T o = load(); store(T(o + 1)); return o; }
    T operator++() noexcept { T n = T(load() + 1); store(n); return n; }

private:
    std::atomic<T> v_;
};
