/*
 * Checks the converter through its public calls: what construction accepts and rejects, how errors
 * read, and how convert() behaves when input is short, failing, misreported or cut into odd sizes.
 * Most conversion tests pull samples through ScriptedInput::proc, which serves a prepared signal
 * and records what the converter asked for; one feeds a FIFO instead. The result's status, frame
 * counts and callback count are then compared with values worked out from the rate ratio. A
 * converter carries filter history from one convert() to the next, so tests that share one depend
 * on call order, and reset() is tested as the way to drop that history.
 */
#include "NCCore/Realtime/RealtimePCMConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "NCCore/Realtime/FixedSampleFIFO.h"

namespace wexlo {
namespace {

using Error = RealtimePCMConverterError;
// NaN is unequal to itself, so a test that gets it back has to use std::isnan instead of an
// equality check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The sine has amplitude 0.5 and starts at phase zero, so sample 0 is exactly 0 and there is
// headroom for filter overshoot.
std::vector<float> tone(double rate, size_t frames, double frequency = 1000.0) {
    std::vector<float> samples(frames);
    for (size_t n = 0; n < frames; ++n) {
        samples[n] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    }
    return samples;
}

// Input procedure over a prepared signal: serves at most `chunk` frames per request, then
// optionally fails with `failStatus` once the signal is used up. Records what it was asked.
struct ScriptedInput {
    std::vector<float> signal;
    size_t position = 0;
    // The default sets no cap of its own, so a request is then limited by the signal left. A small
    // value forces the converter to come back several times for one output block.
    int64_t chunk = std::numeric_limits<int64_t>::max();
    // Zero means no failure: a used-up signal then reports 0 frames with status 0, which is a
    // different outcome from an error.
    int32_t failStatus = 0;
    // Added to the reported count without writing any samples, so a nonzero value makes the
    // procedure lie about its delivery.
    int64_t reportExtra = 0;
    int64_t calls = 0;
    int64_t largestRequest = 0;

    // frameCount works both ways: on entry it is the number of frames wanted, on return the number
    // claimed as delivered.
    static int32_t proc(void* context, float* destination, int64_t& frameCount) noexcept {
        auto* self = static_cast<ScriptedInput*>(context);
        self->calls += 1;
        self->largestRequest = std::max(self->largestRequest, frameCount);
        const int64_t left = static_cast<int64_t>(self->signal.size() - self->position);
        // The failure waits until nothing is left, so the last good frames are handed over by an
        // earlier call and the failing call delivers none.
        if (left == 0 && self->failStatus != 0) {
            frameCount = 0;
            return self->failStatus;
        }
        // The smallest of the three limits wins: a request for 100 with a chunk of 37 and 10
        // frames left delivers 10.
        const int64_t n = std::min({frameCount, self->chunk, left});
        std::copy_n(self->signal.begin() + static_cast<ptrdiff_t>(self->position), n, destination);
        self->position += static_cast<size_t>(n);
        frameCount = n + self->reportExtra;
        return 0;
    }
};

// Runs the body and returns a copy of the error it throws, so a test can inspect it after the
// catch. Exceptions of another type pass through to the test framework.
template <typename Body>
Error captureError(Body body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    // ADD_FAILURE marks the test failed but carries on, so a value must still be returned; the
    // error below is just a placeholder for that.
    ADD_FAILURE() << "no RealtimePCMConverterError thrown";
    return Error::scratchCapacityExceeded();
}

TEST(RealtimePCMConverter, ConversionIsRequiredExactlyWhenRatesDiffer) {
    EXPECT_FALSE(RealtimePCMConverter::isRequired(48000.0, 48000.0));
    EXPECT_TRUE(RealtimePCMConverter::isRequired(44100.0, 48000.0));
    EXPECT_TRUE(RealtimePCMConverter::isRequired(48000.0, 96000.0));
}

// The limit is ceil(maximumInputFrames * destination / source) + 64. For one frame from 96000 to
// 48000 that is ceil(0.5) + 64 = 65, which shows that the rounding goes up.
TEST(RealtimePCMConverter, OutputLimitIsRatioOfInputLimitPlusGuard) {
    struct Case {
        double source, destination;
        int64_t maximumInputFrames, expectedMaximumOutputFrames;
    };
    // The second case takes the first one's output limit, 4523, as its input limit, as when two
    // converters are chained.
    for (const Case& c : {Case{44100, 48000, 4096, 4523},  // ceil(4458.23) + 64
                          Case{48000, 44100, 4523, 4220},  // ceil(4155.51) + 64, the playback side
                          Case{48000, 48000, 480, 544}, Case{96000, 48000, 1, 65}}) {
        RealtimePCMConverter converter(c.source, c.destination, c.maximumInputFrames);
        EXPECT_EQ(converter.maximumOutputFrames(), c.expectedMaximumOutputFrames)
            << c.source << " -> " << c.destination;
        EXPECT_EQ(converter.maximumInputFrames(), c.maximumInputFrames);
        EXPECT_EQ(converter.sourceSampleRate(), c.source);
        EXPECT_EQ(converter.destinationSampleRate(), c.destination);
    }
}

TEST(RealtimePCMConverter, ConstructionRejectsBadArgumentsWithExactTexts) {
    struct Case {
        double source, destination;
        int64_t maximumInputFrames;
        Error::Case expectedCase;
        std::string expectedText;
    };
    // One text covers three causes: too much input, too much output and a ratio that is not
    // finite.
    const std::string tooLarge = "PCM converter scratch capacity exceeds the supported safety limit";
    for (const Case& c : {
             // The rows also fix the order of checks: rates come before the frame count. 96000 to
             // 8000 shows that the input limit counts by itself, since its output would be only
             // about 87,400 frames. 8000 to 48000 with 200000 frames fails on about 1.2 million
             // output frames, and 1e300 / 1e-300 overflows a double to infinity.
             Case{0.0, 48000, 4096, Error::Case::invalidSampleRate, "Invalid PCM sample rate: 0.0"},
             Case{kNaN, 48000, 4096, Error::Case::invalidSampleRate, "Invalid PCM sample rate: nan"},
             Case{-44100, 48000, 4096, Error::Case::invalidSampleRate, "Invalid PCM sample rate: -44100.0"},
             // the source is checked first, then the destination
             Case{0.0, kInfinity, 4096, Error::Case::invalidSampleRate, "Invalid PCM sample rate: 0.0"},
             Case{48000, kInfinity, 4096, Error::Case::invalidSampleRate, "Invalid PCM sample rate: inf"},
             Case{48000, 44100.5, 0, Error::Case::invalidMaximumInputFrames,
                  "Invalid maximum PCM input frame count: 0"},
             Case{48000, 44100, -3, Error::Case::invalidMaximumInputFrames,
                  "Invalid maximum PCM input frame count: -3"},
             Case{48000, 48000, 1048577, Error::Case::scratchCapacityExceeded, tooLarge},
             Case{96000, 8000, 1048577, Error::Case::scratchCapacityExceeded, tooLarge},
             Case{8000, 48000, 200000, Error::Case::scratchCapacityExceeded, tooLarge},  // output side too large
             Case{1e-300, 1e300, 1, Error::Case::scratchCapacityExceeded, tooLarge},     // not finite
         }) {
        // The temporary converter exists just for its constructor to throw; if it does not,
        // captureError records the failure and returns its placeholder.
        const Error error = captureError([&] { RealtimePCMConverter(c.source, c.destination, c.maximumInputFrames); });
        EXPECT_EQ(error.errorCase(), c.expectedCase) << c.expectedText;
        EXPECT_EQ(std::string(error.what()), c.expectedText);
    }
}

// Callers can read the offending value from the error itself and need not parse the message.
TEST(RealtimePCMConverter, ErrorsKeepTheirPayloads) {
    const Error nanRate = captureError([] { RealtimePCMConverter(kNaN, 48000, 16); });
    EXPECT_TRUE(std::isnan(nanRate.rate()));
    const Error destinationRate = captureError([] { RealtimePCMConverter(48000, -1.5, 16); });
    EXPECT_EQ(destinationRate.rate(), -1.5);
    const Error count = captureError([] { RealtimePCMConverter(48000, 44100, -7); });
    EXPECT_EQ(count.count(), -7);

    // Built directly through the factory function, so the text and payload are checked without
    // having to provoke a platform failure.
    const Error status = Error::osStatus("resetting capture PCM converter", -50);
    EXPECT_EQ(status.errorCase(), Error::Case::osStatus);
    EXPECT_EQ(status.operation(), "resetting capture PCM converter");
    EXPECT_EQ(status.status(), -50);
    EXPECT_STREQ(status.what(), "Core Audio error while resetting capture PCM converter (OSStatus -50)");
    EXPECT_STREQ(Error::realtimeConversionUnsupported().what(), "The requested PCM conversion is not realtime-safe");
}

// Whole numbers keep a trailing ".0" and negative zero keeps its sign. The notation changes
// between 0.0001, printed in full, and 0.00001, printed as 1e-05 with a two-digit exponent.
TEST(RealtimePCMConverter, RatesPrintInShortestRoundTripForm) {
    struct Case {
        double rate;
        const char* text;
    };
    for (const Case& c :
         {Case{44100.0, "44100.0"}, Case{48000.0, "48000.0"}, Case{44100.5, "44100.5"}, Case{1000000.0, "1000000.0"},
          Case{0.1, "0.1"}, Case{0.0001, "0.0001"}, Case{0.00001, "1e-05"}, Case{1.5e-7, "1.5e-07"},
          Case{1e300, "1e+300"}, Case{-0.0, "-0.0"}, Case{-kInfinity, "-inf"}, Case{1.0 / 3.0, "0.3333333333333333"}}) {
        EXPECT_EQ(Error::formatRate(c.rate), c.text);
    }
}

TEST(RealtimePCMConverter, RatioTheResamplerCannotRepresentFailsAsPlatformError) {
    // 1 GHz down to 1 Hz passes the scratch limits but no filter can be built for it.
    const Error error = captureError([] { RealtimePCMConverter(1e9, 1.0, 1); });
    // The scratch check lets this through because ceil(1e-9) + 64 is just 65 frames, so the error
    // has to come from the later step that creates the converter.
    EXPECT_EQ(error.errorCase(), Error::Case::osStatus);
    EXPECT_EQ(error.operation(), "creating realtime PCM converter");
    // The operation text is fixed, but the number is left open beyond being nonzero.
    EXPECT_NE(error.status(), 0);
}

TEST(RealtimePCMConverter, PrimeInfoMatchesTheMeasuredDelay) {
    for (const auto& [source, destination] : {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}}) {
        RealtimePCMConverter converter(source, destination, 4096);
        const auto prime = converter.primeInfo();
        // A delay of zero would let the comparison below pass without testing the reported prime
        // at all.
        ASSERT_GT(prime.leadingFrames, 0u);
        // An impulse at input frame 1000 must peak where the reported delay puts it.
        ScriptedInput input{std::vector<float>(2048, 0.0f)};
        input.signal[1000] = 1.0f;
        std::vector<float> output(2000);
        // At 48000 to 44100, 2000 output frames need about 2177 input frames, more than the 2048
        // prepared. The signal then ends with status 0 and the call must still succeed. The output
        // vector starts at zero, so unwritten frames cannot win the peak search.
        const auto result = converter.convert(ScriptedInput::proc, &input, output.data(), 2000);
        ASSERT_TRUE(result.succeeded());
        const auto peak = std::max_element(output.begin(), output.end()) - output.begin();
        // The prime counts are in source frames, so they are added to the impulse position before
        // dividing by the source rate. Comparing in seconds lets one formula serve both
        // directions.
        const double expectedSeconds = (1000.0 + prime.leadingFrames + prime.trailingFrames) / source;
        // The peak falls on a whole output frame while the true delay may lie between two, hence
        // the tolerance of one output frame.
        EXPECT_NEAR(static_cast<double>(peak) / destination, expectedSeconds, 1.0 / destination)
            << source << " -> " << destination;
    }
}

TEST(RealtimePCMConverter, CapacityOutsideTheLimitsIsAParameterErrorThatTouchesNothing) {
    RealtimePCMConverter converter(44100, 48000, 4096);
    ScriptedInput input{tone(44100, 8192)};
    // The buffer has room for one frame beyond the limit, so even the oversized request describes
    // real memory. The 7.0 fill reveals any write.
    std::vector<float> output(static_cast<size_t>(converter.maximumOutputFrames()) + 1, 7.0f);
    // With these rates the limit is 4523, so the values tried are 0, -1 and 4524.
    for (const int64_t capacity : {int64_t{0}, int64_t{-1}, converter.maximumOutputFrames() + 1}) {
        const auto result = converter.convert(ScriptedInput::proc, &input, output.data(), capacity);
        EXPECT_EQ(result.status, -50);
        EXPECT_EQ(result.outputFrames, 0);
        EXPECT_EQ(result.inputFrames, 0);
        EXPECT_EQ(result.inputCallbackCount, 0);
    }
    // The capacity is checked before any input is pulled; otherwise a rejected call would lose
    // samples from the stream.
    EXPECT_EQ(input.calls, 0);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 7.0f; }));
}

// Running dry is not a failure: what could be converted is delivered, and the status tells the
// caller that more input is needed.
TEST(RealtimePCMConverter, ShortFIFOGivesPartialOutputAndTemporarilyUnavailable) {
    RealtimePCMConverter converter(44100, 48000, 4096);
    FixedSampleFIFO fifo(8192);
    const auto held = tone(44100, 100);
    fifo.write(held.data(), 100);
    std::vector<float> output(480);
    const auto result = converter.convert(fifo, output.data(), 480);
    EXPECT_EQ(result.status, RealtimePCMConverter::inputTemporarilyUnavailableStatus);
    // The literal pins the value itself, so changing the constant breaks this test even though the
    // line above would still pass.
    EXPECT_EQ(result.status, 0x77747566);
    EXPECT_TRUE(result.inputTemporarilyUnavailable());
    EXPECT_FALSE(result.succeeded());
    // The held frames are consumed although the block was not filled; a caller must use the
    // partial output, because that input will not be offered again.
    EXPECT_EQ(result.inputFrames, 100);
    EXPECT_EQ(fifo.count(), 0);
    // 100 frames at 44.1 kHz are about 108.8 frames at 48 kHz.
    EXPECT_GE(result.outputFrames, 107);
    // The range leaves a frame or so around 108.8, since how many frames come out depends on the
    // filter phase.
    EXPECT_LE(result.outputFrames, 110);
    EXPECT_EQ(result.inputCallbackCount, 2);  // the second request found the FIFO empty

    // A further call on the empty FIFO must not produce output from input that was already
    // counted.
    const auto empty = converter.convert(fifo, output.data(), 480);
    EXPECT_TRUE(empty.inputTemporarilyUnavailable());
    EXPECT_EQ(empty.outputFrames, 0);
    EXPECT_EQ(empty.inputFrames, 0);
}

TEST(RealtimePCMConverter, InputProcedureFailureEndsTheFillWithItsStatus) {
    RealtimePCMConverter converter(48000, 44100, 4096);
    // 300 frames at 48 kHz make about 276 at 44.1 kHz, short of the 441 requested, so the
    // converter has to ask again and meets the failure.
    ScriptedInput input{tone(48000, 300)};
    input.failStatus = 1234;
    std::vector<float> output(441);
    const auto result = converter.convert(ScriptedInput::proc, &input, output.data(), 441);
    // The procedure's own status comes back unchanged, and the frames converted before it are
    // still reported.
    EXPECT_EQ(result.status, 1234);
    EXPECT_EQ(result.inputFrames, 300);
    EXPECT_EQ(result.inputCallbackCount, 2);
    EXPECT_GT(result.outputFrames, 0);
    EXPECT_LT(result.outputFrames, 441);
}

TEST(RealtimePCMConverter, MisbehavingInputProceduresAreParameterErrors) {
    RealtimePCMConverter converter(48000, 44100, 4096);
    std::vector<float> output(441);

    // 9000 frames exceed the converter's input limit of 4096, so a request is met in full and the
    // extra frame pushes the claim beyond what was asked.
    ScriptedInput overReporting{tone(48000, 9000)};
    overReporting.reportExtra = 1;  // claims one frame more than it was allowed
    const auto claimed = converter.convert(ScriptedInput::proc, &overReporting, output.data(), 441);
    EXPECT_EQ(claimed.status, -50);
    // A false claim is discarded as a whole: none of its frames count as consumed.
    EXPECT_EQ(claimed.inputFrames, 0);

    // ScriptedInput::proc would dereference the null context, so the callback count of 0 shows
    // that the refusal comes before the first call.
    const auto noContext = converter.convert(ScriptedInput::proc, nullptr, output.data(), 441);
    EXPECT_EQ(noContext.status, -50);
    EXPECT_EQ(noContext.inputCallbackCount, 0);

    const auto noProcedure = converter.convert(nullptr, &overReporting, output.data(), 441);
    EXPECT_EQ(noProcedure.status, -50);
}

// The output limit here is ceil(91.875) + 64 = 156 frames, which needs about 170 input frames.
// With at most 100 per request, that takes two or more.
TEST(RealtimePCMConverter, RequestsNeverExceedTheInputLimit) {
    RealtimePCMConverter converter(48000, 44100, 100);
    ScriptedInput input{tone(48000, 48000)};
    std::vector<float> output(static_cast<size_t>(converter.maximumOutputFrames()));
    const auto result = converter.convert(ScriptedInput::proc, &input, output.data(), converter.maximumOutputFrames());
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.outputFrames, converter.maximumOutputFrames());
    // Equality checks both sides: no request goes over the limit, and at least one uses it in
    // full.
    EXPECT_EQ(input.largestRequest, 100);
    EXPECT_GE(result.inputCallbackCount, 2);
}

// Block boundaries must not lose, repeat or reorder a sample: any way of slicing the stream
// into requests and outputs yields exactly the one-shot result.
TEST(RealtimePCMConverter, SlicingTheStreamDoesNotChangeTheOutput) {
    // 16000 output frames need about 14700 input frames in the first direction and 17415 in the
    // second, so 20000 are enough for both.
    for (const auto& [source, destination] : {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}}) {
        const auto signal = tone(source, 20000, 3000.0);
        // The large input limit lets the reference be made in one call; a limit of 4096 would
        // refuse a capacity of 16000.
        RealtimePCMConverter whole(source, destination, 32768);
        ScriptedInput wholeInput{signal};
        std::vector<float> expected(16000);
        ASSERT_TRUE(whole.convert(ScriptedInput::proc, &wholeInput, expected.data(), 16000).succeeded());

        RealtimePCMConverter sliced(source, destination, 4096);
        ScriptedInput slicedInput{signal};
        slicedInput.chunk = 37;  // short deliveries force several requests per block
        std::vector<float> actual;
        // The sizes add up to 2198 and repeat. After seven rounds, 15386 frames are done and 614
        // remain, taken as 1, 441 and then 172, where the 480 is clipped to end exactly at 16000.
        const int64_t blockSizes[] = {1, 441, 480, 13, 1000, 7, 256};
        for (size_t i = 0; actual.size() < expected.size(); ++i) {
            const int64_t block =
                std::min<int64_t>(blockSizes[i % 7], static_cast<int64_t>(expected.size() - actual.size()));
            std::vector<float> output(static_cast<size_t>(block));
            const auto result = sliced.convert(ScriptedInput::proc, &slicedInput, output.data(), block);
            ASSERT_TRUE(result.succeeded());
            // A short block would shift what follows, so the test stops here instead of reporting
            // a confusing mismatch at the end.
            ASSERT_EQ(result.outputFrames, block);
            actual.insert(actual.end(), output.begin(), output.end());
        }
        // The floats must match exactly, not nearly: filter state and position have to carry over
        // between calls without any rounding difference.
        EXPECT_EQ(actual, expected) << source << " -> " << destination;
    }
}

TEST(RealtimePCMConverter, ResetForgetsHistoryAndUndeliveredInput) {
    RealtimePCMConverter converter(44100, 48000, 4096);
    // The sine is nonzero nearly everywhere, so leftovers from it would show up in the silent
    // block converted after the reset.
    ScriptedInput loud{tone(44100, 4096)};
    std::vector<float> output(480);
    // The filter now holds loud history (and possibly a frame delivered but not yet used).
    ASSERT_TRUE(converter.convert(ScriptedInput::proc, &loud, output.data(), 200).succeeded());
    ASSERT_EQ(converter.reset(), 0);

    ScriptedInput silence{std::vector<float>(4096, 0.0f)};
    const auto result = converter.convert(ScriptedInput::proc, &silence, output.data(), 480);
    ASSERT_TRUE(result.succeeded());
    // Output must come from newly pulled input, not from frames delivered before the reset.
    EXPECT_GT(result.inputFrames, 0);
    // Exact zero is a fair demand, because a linear filter with empty history turns zeros into
    // zeros.
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; }));
}

TEST(RealtimePCMConverter, ZeroInputProcedureLeavesTheRequestAsIs) {
    int64_t count = 123;
    // Both pointers are null, so this also shows that the procedure uses neither the context nor
    // the destination.
    EXPECT_EQ(realtimePCMZeroInputProc(nullptr, nullptr, count), 0);
    // Leaving the count alone claims that the full request was delivered, which relies on the
    // caller having zeroed the buffer beforehand.
    EXPECT_EQ(count, 123);
    // Driving a converter with it yields full blocks of the (zeroed) scratch.
    RealtimePCMConverter converter(48000, 44100, 4096);
    // Filled with ones so that the zeros checked below must have been written by the converter.
    std::vector<float> output(441, 1.0f);
    // convert() refuses a null context, so the converter's address is passed merely as a non-null
    // pointer that the procedure ignores.
    const auto result = converter.convert(realtimePCMZeroInputProc, &converter, output.data(), 441);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.outputFrames, 441);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; }));
}

}  // namespace
}  // namespace wexlo
