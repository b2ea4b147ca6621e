#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace wexlo {

// Lock-free sample ring for exactly one producer thread (write) and one consumer thread
// (read, drop). Writes and reads are all or nothing.
class SPSCRingBuffer {
public:
    explicit SPSCRingBuffer(int64_t capacity);
    SPSCRingBuffer(const SPSCRingBuffer&) = delete;
    SPSCRingBuffer& operator=(const SPSCRingBuffer&) = delete;

    // Producer only. False, and nothing written, when fewer than `count` samples are free.
    bool write(const float* source, int64_t count);
    // Consumer only. False, and `destination` untouched, when fewer than `count` are readable.
    bool read(float* destination, int64_t count);
    // Consumer only: discards everything readable.
    void drop();
    // Consumer only: discards the oldest `count` samples; false, and nothing discarded, when
    // fewer are readable.
    bool skip(int64_t count);

    // Any thread; the value may be stale by the time it is used.
    int64_t availableToRead() const;
    int64_t availableToWrite() const;
    int64_t capacity() const { return capacity_; }

private:
    const int64_t capacity_;
    const std::unique_ptr<float[]> storage_;
    // Total samples ever consumed / produced; separate cache lines so the two sides don't
    // bounce one line between cores.
    alignas(64) std::atomic<int64_t> head_{0};
    alignas(64) std::atomic<int64_t> tail_{0};
};

}  // namespace wexlo
