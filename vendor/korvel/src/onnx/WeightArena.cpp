#include "onnx/WeightArena.h"

#include <sys/mman.h>

#include <cstdint>

namespace korvel::onnx {

namespace {

size_t round_up(size_t bytes, size_t to) {
    if (bytes > SIZE_MAX - to) throw std::bad_alloc();
    return (bytes + to - 1) / to * to;
}

}  // namespace

WeightArena::WeightArena(size_t expected_bytes) {
    if (expected_bytes > 0) map(expected_bytes);
}

WeightArena::~WeightArena() {
    for (const Mapping& m : mappings_) munmap(m.base, m.length);
}

size_t WeightArena::mapped_bytes() const {
    size_t total = 0;
    for (const Mapping& m : mappings_) total += m.length - page;
    return total;
}

void WeightArena::map(size_t bytes) {
    const size_t usable = round_up(bytes, page);
    // One page more than needed, so that the usable part can start on a 2 MB boundary; the slack is
    // never touched, so it costs address space only.
    const size_t length = usable + page;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mappings_.push_back({base, length});
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~uintptr_t{page - 1};
    next_ = reinterpret_cast<char*>(aligned);
    left_ = usable;
    // Advice only: without transparent huge pages the arena still works on small pages.
    (void)madvise(next_, usable, MADV_HUGEPAGE);
}

void* WeightArena::allocate(size_t bytes) {
    const size_t need = round_up(bytes == 0 ? 1 : bytes, align);
    if (need > left_) map(need);
    void* p = next_;
    next_ += need;
    left_ -= need;
    used_ += need;
    return p;
}

}  // namespace korvel::onnx
