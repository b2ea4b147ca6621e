#pragma once

// The PipeWire suites' fixture: a backend on the private session that the `pipewire` CTest
// fixture starts (scripts/pipewire-session). Without a session these suites fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "PipeWireTools.h"

namespace wexlo::testing {

// A backend connected to the private server and installed for the life of a test suite.
class PipeWireSuite : public ::testing::Test {
protected:
    // A missing server fails every test of the suite: a failed SetUpTestSuite would only mark
    // them skipped, and a crashed server would pass unnoticed.
    static void SetUpTestSuite() {
        setupError_.clear();
        if (!enterPrivatePipeWire()) {
            setupError_ =
                "no private PipeWire session (run through ctest, or set "
                "WEXLO_PIPEWIRE_SESSION after scripts/pipewire-session start DIR)";
            return;
        }
        backend_ = hal::PipeWireBackend::connect(setupError_);
        if (backend_) previous_ = hal::installBackend(backend_);
    }
    static void TearDownTestSuite() {
        if (backend_) hal::installBackend(previous_);
        previous_.reset();
        backend_.reset();
    }
    void SetUp() override {
        if (!backend_) GTEST_FAIL() << "no backend: " << setupError_;
    }

    static inline std::string setupError_;
    static inline std::shared_ptr<hal::PipeWireBackend> backend_;
    static inline std::shared_ptr<hal::Backend> previous_;
};

}  // namespace wexlo::testing
