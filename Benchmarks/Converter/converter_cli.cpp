// converter_cli SOURCE_RATE DESTINATION_RATE < in.f32 > out.f32
// Streams raw mono 32-bit float samples through RealtimePCMConverter the way the capture unit
// does: 10 ms source blocks into a FIFO, drained by the converter after each block.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "NCCore/Realtime/FixedSampleFIFO.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: converter_cli SOURCE_RATE DESTINATION_RATE < in.f32 > out.f32\n");
        return 2;
    }
    try {
        const double source = std::strtod(argv[1], nullptr);
        const double destination = std::strtod(argv[2], nullptr);
        wexlo::RealtimePCMConverter converter(source, destination, 4096);
        wexlo::FixedSampleFIFO fifo(8192);
        const size_t block = static_cast<size_t>(source / 100.0 + 0.5);
        std::vector<float> input(block);
        std::vector<float> output(static_cast<size_t>(converter.maximumOutputFrames()));
        size_t read = 0;
        while ((read = std::fread(input.data(), sizeof(float), block, stdin)) > 0) {
            fifo.write(input.data(), static_cast<int64_t>(read));
            while (fifo.count() > 0) {
                const auto result = converter.convert(fifo, output.data(), converter.maximumOutputFrames());
                if (!result.succeeded() && !result.inputTemporarilyUnavailable()) {
                    std::fprintf(stderr, "conversion failed with status %d\n", result.status);
                    return 1;
                }
                std::fwrite(output.data(), sizeof(float), static_cast<size_t>(result.outputFrames), stdout);
                if (result.inputTemporarilyUnavailable() || result.inputFrames == 0) {
                    break;
                }
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
