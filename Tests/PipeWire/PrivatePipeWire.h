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
    static void SetUpTestSuite() {
        ASSERT_TRUE(enterPrivatePipeWire()) << "no private PipeWire session (run through ctest, or set "
                                               "WEXLO_PIPEWIRE_SESSION after scripts/pipewire-session start DIR)";
        std::string error;
        backend_ = hal::PipeWireBackend::connect(error);
        ASSERT_NE(backend_, nullptr) << error;
        previous_ = hal::installBackend(backend_);
    }
    static void TearDownTestSuite() {
        hal::installBackend(previous_);
        previous_.reset();
        backend_.reset();
    }
    void SetUp() override {
        if (!backend_) GTEST_FAIL() << "no backend";
    }

    static inline std::shared_ptr<hal::PipeWireBackend> backend_;
    static inline std::shared_ptr<hal::Backend> previous_;
};

}  // namespace wexlo::testing
