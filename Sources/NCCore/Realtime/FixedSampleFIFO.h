#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace wexlo {

// Fixed-capacity sample queue for a single thread. When full, new samples push out the
// oldest ones: the newest audio is what matters in front of a converter.
class FixedSampleFIFO {
public:
    explicit FixedSampleFIFO(int64_t capacity);
    FixedSampleFIFO(const FixedSampleFIFO&) = delete;
    FixedSampleFIFO& operator=(const FixedSampleFIFO&) = delete;

    // Returns how many samples were discarded to make room (0 when everything fitted).
    int64_t write(const float* source, int64_t count);
    // Copies up to `maximumCount` of the oldest samples; returns how many were copied.
    int64_t read(float* destination, int64_t maximumCount);
    // Drops the `n` oldest samples; 0 <= n <= count().
    void consume(int64_t n);
    // The oldest samples up to the end of storage; empty when nothing is held.
    std::span<const float> contiguousReadableSamples() const;

    int64_t availableToRead() const { return sampleCount_; }
    int64_t count() const { return sampleCount_; }
    int64_t availableToWrite() const { return capacity_ - sampleCount_; }
    int64_t capacity() const { return capacity_; }
    void removeAll();

private:
    const int64_t capacity_;
    const std::unique_ptr<float[]> storage_;
    int64_t readIndex_ = 0;
    int64_t sampleCount_ = 0;
};

}  // namespace wexlo
