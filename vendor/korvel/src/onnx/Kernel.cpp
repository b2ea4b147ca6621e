#include "onnx/Kernel.h"

#include "onnx/AttributeCheck.h"
#include "onnx/OpTable.h"

namespace korvel::onnx {

int64_t norm_axis(const Node& n, int64_t axis, size_t rank) {
    const int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r)
        n.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(r));
    return axis < 0 ? axis + r : axis;
}

const Tensor& need_const(const Node& n, const std::vector<KInput>& ins, size_t i, const char* what) {
    if (i >= ins.size() || !ins[i].present) n.fail(std::string("missing input: ") + what);
    if (!ins[i].value) n.fail(std::string(what) + " must be known when the graph is prepared");
    return *ins[i].value;
}

int64_t checked_numel(const Node& n, const Shape& s) {
    int64_t total = 1;
    for (int64_t d : s) {
        if (d < 0) n.fail("computes a negative dimension " + shape_text(s));
        if (d != 0 && total > max_elements / d) n.fail("tensor " + shape_text(s) + " is too large");
        total *= d;
    }
    if (total > max_elements) n.fail("tensor " + shape_text(s) + " is too large");
    return total;
}

std::vector<int64_t> strides_of(const Shape& s) {
    std::vector<int64_t> st(s.size(), 1);
    for (int i = static_cast<int>(s.size()) - 2; i >= 0; --i) st[i] = st[i + 1] * s[i + 1];
    return st;
}

BuiltKernel build_kernel(const Node& node, const std::vector<KInput>& ins, const KernelContext& ctx) {
    BuiltKernel k;
    for (const auto& in : ins)
        if (in.shape.size() > max_rank) node.fail("input rank is above " + std::to_string(max_rank));
    const OpRow& row = op_row(node.kind);
    if (!row.build) node.fail("operator is not supported");
    check_attributes(node, ins, ctx.opset);
    row.build(node, ins, ctx, k);
    for (const auto& s : k.out_shapes) {
        if (s.size() > max_rank) node.fail("output rank is above " + std::to_string(max_rank));
        checked_numel(node, s);
    }
    return k;
}

}  // namespace korvel::onnx
