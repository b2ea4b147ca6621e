#include "NCCore/Realtime/SPSCRingBuffer.h"

#include <algorithm>
#include <cstring>

#include "AudioHAL/Precondition.h"

namespace wexlo {

namespace {
int64_t checkedCapacity(int64_t capacity) {
    WEXLO_PRECONDITION(capacity > 0, "SPSCRingBuffer capacity must be positive");
    return capacity;
}
}  // namespace

SPSCRingBuffer::SPSCRingBuffer(int64_t capacity)
    : capacity_(checkedCapacity(capacity)), storage_(new float[static_cast<size_t>(capacity)]()) {}

bool SPSCRingBuffer::write(const float* source, int64_t count) {
    WEXLO_PRECONDITION(count >= 0, "SPSCRingBuffer write count must not be negative");
    if (count == 0) return true;
    const int64_t tail = tail_.load(std::memory_order_relaxed);
    const int64_t head = head_.load(std::memory_order_acquire);
    if (capacity_ - (tail - head) < count) return false;

    const int64_t start = tail % capacity_;
    const int64_t first = std::min(count, capacity_ - start);
    std::memcpy(storage_.get() + start, source, static_cast<size_t>(first) * sizeof(float));
    if (first < count) {
        std::memcpy(storage_.get(), source + first, static_cast<size_t>(count - first) * sizeof(float));
    }
    tail_.store(tail + count, std::memory_order_release);
    return true;
}

bool SPSCRingBuffer::read(float* destination, int64_t count) {
    WEXLO_PRECONDITION(count >= 0, "SPSCRingBuffer read count must not be negative");
    if (count == 0) return true;
    const int64_t head = head_.load(std::memory_order_relaxed);
    const int64_t tail = tail_.load(std::memory_order_acquire);
    if (tail - head < count) return false;

    const int64_t start = head % capacity_;
    const int64_t first = std::min(count, capacity_ - start);
    std::memcpy(destination, storage_.get() + start, static_cast<size_t>(first) * sizeof(float));
    if (first < count) {
        std::memcpy(destination + first, storage_.get(), static_cast<size_t>(count - first) * sizeof(float));
    }
    head_.store(head + count, std::memory_order_release);
    return true;
}

bool SPSCRingBuffer::skip(int64_t count) {
    WEXLO_PRECONDITION(count >= 0, "SPSCRingBuffer skip count must not be negative");
    const int64_t head = head_.load(std::memory_order_relaxed);
    const int64_t tail = tail_.load(std::memory_order_acquire);
    if (tail - head < count) return false;
    head_.store(head + count, std::memory_order_release);
    return true;
}

void SPSCRingBuffer::drop() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

int64_t SPSCRingBuffer::availableToRead() const {
    // Head first: a tail read later is never behind it, so the difference is never negative.
    // A third thread can still see a stale head against a newer tail, hence the clamp.
    const int64_t head = head_.load(std::memory_order_acquire);
    const int64_t tail = tail_.load(std::memory_order_acquire);
    return std::min(tail - head, capacity_);
}

int64_t SPSCRingBuffer::availableToWrite() const { return capacity_ - availableToRead(); }

}  // namespace wexlo
