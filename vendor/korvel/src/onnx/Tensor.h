#pragma once
// Internal tensor: every element type is stored as float (ints exact below 2^24, bools as 0/1).
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::onnx {

enum class DType { floating, integer, boolean };

using Shape = std::vector<int64_t>;

inline int64_t numel(const Shape& s) {
    int64_t n = 1;
    for (int64_t d : s) n *= d;
    return n;
}

std::string shape_text(const Shape& s);

struct Tensor {
    DType type = DType::floating;
    Shape shape;
    std::vector<float> data;

    int64_t size() const { return numel(shape); }
    // Element i as an integer (saturating huge sentinels such as INT64_MAX).
    int64_t int_at(size_t i) const;
    std::vector<int64_t> ints() const;
};

}  // namespace korvel::onnx
