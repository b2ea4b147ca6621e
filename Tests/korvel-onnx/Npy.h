#pragma once
// Minimal reader for little-endian float32 C-order .npy files.
#include <cstdint>
#include <string>
#include <vector>

struct NpyArray {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

NpyArray readNpy(const std::string& path);  // throws std::runtime_error
