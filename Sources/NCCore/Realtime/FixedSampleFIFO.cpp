#include "NCCore/Realtime/FixedSampleFIFO.h"

#include <algorithm>
#include <cstring>

#include "AudioHAL/Precondition.h"

namespace wexlo {

namespace {
int64_t checkedCapacity(int64_t capacity) {
    WEXLO_PRECONDITION(capacity > 0, "FixedSampleFIFO capacity must be positive");
    return capacity;
}

void copySamples(float* destination, const float* source, int64_t count) {
    std::memcpy(destination, source, static_cast<size_t>(count) * sizeof(float));
}
}  // namespace

FixedSampleFIFO::FixedSampleFIFO(int64_t capacity)
    : capacity_(checkedCapacity(capacity)), storage_(new float[static_cast<size_t>(capacity)]()) {}

int64_t FixedSampleFIFO::write(const float* source, int64_t count) {
    WEXLO_PRECONDITION(count >= 0, "FixedSampleFIFO write count must not be negative");
    if (count == 0) return 0;
    if (count >= capacity_) {
        copySamples(storage_.get(), source + (count - capacity_), capacity_);
        const int64_t discarded = sampleCount_ + count - capacity_;
        readIndex_ = 0;
        sampleCount_ = capacity_;
        return discarded;
    }
    const int64_t overflow = sampleCount_ + count - capacity_;
    if (overflow > 0) consume(overflow);

    const int64_t start = (readIndex_ + sampleCount_) % capacity_;
    const int64_t first = std::min(count, capacity_ - start);
    copySamples(storage_.get() + start, source, first);
    if (first < count) copySamples(storage_.get(), source + first, count - first);
    sampleCount_ += count;
    return std::max<int64_t>(overflow, 0);
}

int64_t FixedSampleFIFO::read(float* destination, int64_t maximumCount) {
    const int64_t n = std::min(sampleCount_, maximumCount);
    if (n <= 0) return 0;
    const int64_t first = std::min(n, capacity_ - readIndex_);
    copySamples(destination, storage_.get() + readIndex_, first);
    if (first < n) copySamples(destination + first, storage_.get(), n - first);
    consume(n);
    return n;
}

void FixedSampleFIFO::consume(int64_t n) {
    WEXLO_PRECONDITION(n >= 0 && n <= sampleCount_, "FixedSampleFIFO can only consume between 0 and the samples held");
    readIndex_ = (readIndex_ + n) % capacity_;
    sampleCount_ -= n;
}

std::span<const float> FixedSampleFIFO::contiguousReadableSamples() const {
    if (sampleCount_ == 0) return {};
    const int64_t length = std::min(capacity_ - readIndex_, sampleCount_);
    return {storage_.get() + readIndex_, static_cast<size_t>(length)};
}

void FixedSampleFIFO::removeAll() {
    readIndex_ = 0;
    sampleCount_ = 0;
}

}  // namespace wexlo
