/*
 * Checks by a table of renderer strings that those of CPU rasterisers are recognised as software
 * and those of GPU drivers are not.
 */
#include "NCBarKit/Views/SceneGraphChoice.h"

#include <gtest/gtest.h>

namespace wexlo {
namespace {

TEST(SceneGraphChoice, OnlyCpuRasterisersCountAsSoftware) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"SwiftShader Device (Subzero) (0x0000C0DE)", true},
        // GPU drivers that build their shaders with LLVM name it too.
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"virgl (AMD Radeon Graphics)", false},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The string is added to the failure message because the loop has no trace to tell the
        // rows apart.
        EXPECT_EQ(SceneGraphChoice::isSoftwareRasterizer(QString::fromLatin1(c.renderer)), c.software) << c.renderer;
    }
}

}  // namespace
}  // namespace wexlo
