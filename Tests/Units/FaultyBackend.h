#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "AudioHAL/Backend.h"
#include "AudioHAL/Selectors.h"

namespace wexlo::testing {

// Forwards to a real backend but lets a test bend what one device reports: the rate its IO
// units see, or the IO buffer size it grants.
class FaultyBackend final : public hal::Backend {
public:
    explicit FaultyBackend(std::shared_ptr<hal::Backend> inner) : inner_(std::move(inner)) {}

    std::map<hal::ObjectID, double> ioRateOverride;         // what IO units read as the device rate
    std::map<hal::ObjectID, uint32_t> grantedBufferFrames;  // what 'fsiz' writes become
    std::map<hal::ObjectID, hal::Status> connectFailure;    // starting IO on the device fails
    // The IO unit reads the device at each configuration step that needs it; fail the n-th read
    // (1-based, counted from the last reset) to fail that step.
    int failIOInfoRead = 0;
    hal::Status ioInfoFailure = hal::kNoError;
    int ioInfoReads = 0;

    bool hasProperty(hal::ObjectID o, const hal::PropertyAddress& a) override { return inner_->hasProperty(o, a); }
    hal::Status isPropertySettable(hal::ObjectID o, const hal::PropertyAddress& a, bool& s) override {
        return inner_->isPropertySettable(o, a, s);
    }
    hal::Status getPropertyDataSize(hal::ObjectID o, const hal::PropertyAddress& a, uint32_t qs, const void* q,
                                    uint32_t& size) override {
        return inner_->getPropertyDataSize(o, a, qs, q, size);
    }
    hal::Status getPropertyData(hal::ObjectID o, const hal::PropertyAddress& a, uint32_t qs, const void* q,
                                uint32_t& size, void* data) override {
        return inner_->getPropertyData(o, a, qs, q, size, data);
    }
    hal::Status setPropertyData(hal::ObjectID o, const hal::PropertyAddress& a, uint32_t qs, const void* q,
                                uint32_t size, const void* data) override {
        if (a.selector == hal::kPropertyBufferFrameSize && grantedBufferFrames.count(o) != 0) {
            const uint32_t granted = grantedBufferFrames.at(o);
            return inner_->setPropertyData(o, a, qs, q, sizeof granted, &granted);
        }
        return inner_->setPropertyData(o, a, qs, q, size, data);
    }
    hal::Status addPropertyListener(hal::ObjectID o, const hal::PropertyAddress& a,
                                    std::shared_ptr<hal::DispatchQueue> queue, hal::PropertyListener l) override {
        return inner_->addPropertyListener(o, a, std::move(queue), std::move(l));
    }
    hal::Status removePropertyListener(hal::ObjectID o, const hal::PropertyAddress& a,
                                       const std::shared_ptr<hal::DispatchQueue>& queue,
                                       const hal::PropertyListener& l) override {
        return inner_->removePropertyListener(o, a, queue, l);
    }
    hal::Status deviceIOInfo(hal::ObjectID device, hal::DeviceIOInfo& info) override {
        if (++ioInfoReads == failIOInfoRead) {
            return ioInfoFailure;
        }
        const hal::Status status = inner_->deviceIOInfo(device, info);
        if (status == hal::kNoError && ioRateOverride.count(device) != 0) {
            info.sampleRate = ioRateOverride.at(device);
        }
        return status;
    }
    hal::Status connectIO(hal::ObjectID device, hal::IOClient& client,
                          std::unique_ptr<hal::IOConnection>& connection) override {
        if (connectFailure.count(device) != 0) {
            return connectFailure.at(device);
        }
        return inner_->connectIO(device, client, connection);
    }

private:
    std::shared_ptr<hal::Backend> inner_;
};

}  // namespace wexlo::testing
