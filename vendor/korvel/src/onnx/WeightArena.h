#pragma once
// Storage for a model's constant weights: one or a few anonymous mappings, aligned to and advised
// for 2 MB pages, filled in the order the kernels are built (which is the order they run) and
// released together with the model. A running route finds its weights out of the core's caches at
// every frame; on 4 KB pages the walk through a few megabytes misses the TLB and stops the
// hardware prefetcher at every page, which costs about as much as reading the weights again.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace korvel::onnx {

class WeightArena {
public:
    static constexpr size_t page = size_t{2} << 20;
    static constexpr size_t align = 64;

    // The first mapping holds `expected_bytes` (rounded up to whole 2 MB pages); more follow as needed.
    explicit WeightArena(size_t expected_bytes);
    ~WeightArena();
    WeightArena(const WeightArena&) = delete;
    WeightArena& operator=(const WeightArena&) = delete;

    // 64-byte aligned, uninitialised; lives until the arena does. Throws std::bad_alloc.
    void* allocate(size_t bytes);
    size_t used_bytes() const { return used_; }
    size_t mapped_bytes() const;

private:
    struct Mapping {
        void* base;
        size_t length;
    };
    void map(size_t bytes);

    std::vector<Mapping> mappings_;
    char* next_ = nullptr;
    size_t left_ = 0, used_ = 0;
};

// Standard allocator over a WeightArena; with no arena it is the global heap. Memory given back is
// kept by the arena until it goes, so only a model's final weights should be built into it.
template <class T>
class WeightAllocator {
public:
    using value_type = T;
    WeightAllocator() noexcept = default;
    explicit WeightAllocator(WeightArena* arena) noexcept : arena_(arena) {}
    template <class U>
    WeightAllocator(const WeightAllocator<U>& o) noexcept : arena_(o.arena()) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (arena_) return static_cast<T*>(arena_->allocate(n * sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept {
        if (!arena_) ::operator delete(p);
    }
    WeightArena* arena() const noexcept { return arena_; }
    template <class U>
    bool operator==(const WeightAllocator<U>& o) const noexcept {
        return arena_ == o.arena();
    }
    template <class U>
    bool operator!=(const WeightAllocator<U>& o) const noexcept {
        return arena_ != o.arena();
    }

private:
    WeightArena* arena_ = nullptr;
};

template <class T>
using WeightVector = std::vector<T, WeightAllocator<T>>;

}  // namespace korvel::onnx
