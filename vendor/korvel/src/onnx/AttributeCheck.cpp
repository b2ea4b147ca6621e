#include "onnx/AttributeCheck.h"

#include <cmath>
#include <string>

namespace korvel::onnx {
namespace {

// Far beyond any audio network's kernels, strides or padding, and far below anything that
// could overflow the size arithmetic that follows.
constexpr int64_t max_window = 4096;
constexpr int64_t max_hidden = 65536;

std::string list_text(const std::vector<int64_t>& v) {
    std::string t = "[";
    for (size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + std::to_string(v[i]);
    return t + "]";
}

void check_list(const Node& n, const char* name, size_t count, int64_t lo, int64_t hi) {
    if (!n.has_attr(name)) return;
    const auto v = n.attr_ints(name);
    if (v.size() != count)
        n.fail(std::string(name) + " " + list_text(v) + " needs " + std::to_string(count) +
               " values for this input rank");
    for (int64_t x : v)
        if (x < lo || x > hi)
            n.fail(std::string(name) + " " + list_text(v) + " is out of range (each " + std::to_string(lo) + " to " +
                   std::to_string(hi) + ")");
}

// An attribute that became an input: a model that still carries it meant something we would ignore.
void refuse_moved_attribute(const Node& n, const char* name, int64_t opset, int64_t since) {
    if (opset >= since && n.has_attr(name))
        n.fail("attribute " + std::string(name) + " is not taken at opset " + std::to_string(opset) +
               " (it is an input since opset " + std::to_string(since) + ")");
}

void check_conv(const Node& n, const std::vector<KInput>& ins) {
    if (ins.empty() || ins[0].shape.size() < 3) return;  // the builder names the rank problem
    const size_t sp = ins[0].shape.size() - 2;
    check_list(n, "kernel_shape", sp, 1, max_window);
    check_list(n, "strides", sp, 1, max_window);
    check_list(n, "dilations", sp, 1, max_window);
    check_list(n, "pads", 2 * sp, 0, max_window);
    check_list(n, "output_padding", sp, 0, max_window);
    if (n.has_attr("kernel_shape") && ins.size() > 1 && ins[1].shape.size() == sp + 2) {
        const auto k = n.attr_ints("kernel_shape");
        for (size_t i = 0; i < sp; ++i)
            if (k[i] != ins[1].shape[i + 2])
                n.fail("kernel_shape " + list_text(k) + " does not match the weights " + shape_text(ins[1].shape));
    }
    const int64_t channels = ins[0].shape[1];
    if (n.has_attr("group")) {
        const int64_t g = n.attr_int("group", 1);
        if (g < 1 || g > std::max<int64_t>(channels, 1))
            n.fail("group " + std::to_string(g) + " is out of range for " + std::to_string(channels) + " channels");
    }
}

void check_recurrent(const Node& n, const std::vector<KInput>& ins, int64_t gates) {
    if (!n.has_attr("hidden_size")) return;
    const int64_t h = n.attr_int("hidden_size", 0);
    if (h < 1 || h > max_hidden)
        n.fail("hidden_size " + std::to_string(h) + " is out of range (1 to " + std::to_string(max_hidden) + ")");
    if (ins.size() > 1 && ins[1].shape.size() == 3 && ins[1].shape[1] != gates * h)
        n.fail("hidden_size " + std::to_string(h) + " does not match the weights " + shape_text(ins[1].shape));
}

}  // namespace

void check_attributes(const Node& n, const std::vector<KInput>& ins, int64_t opset) {
    for (const auto& a : n.proto->attribute()) {
        if (a.type() == ::onnx::AttributeProto::FLOAT && !std::isfinite(a.f()))
            n.fail("attribute " + a.name() + " is not a finite number");
        if (a.type() == ::onnx::AttributeProto::FLOATS)
            for (float f : a.floats())
                if (!std::isfinite(f)) n.fail("attribute " + a.name() + " holds a value that is not a finite number");
    }
    switch (n.kind) {
        case Op::conv:
        case Op::conv_transpose:
            check_conv(n, ins);
            break;
        case Op::batch_normalization:
            if (n.attr_float("epsilon", 1e-5f) < 0.f) n.fail("epsilon must not be negative");
            break;
        case Op::gru:
            check_recurrent(n, ins, 3);
            break;
        case Op::lstm:
            check_recurrent(n, ins, 4);
            break;
        case Op::squeeze:
        case Op::unsqueeze:
            refuse_moved_attribute(n, "axes", opset, 13);
            break;
        case Op::split:
            refuse_moved_attribute(n, "split", opset, 13);
            break;
        case Op::reduce_sum:
            refuse_moved_attribute(n, "axes", opset, 13);
            break;
        case Op::reduce_l2:
        case Op::reduce_log_sum_exp:
        case Op::reduce_max:
        case Op::reduce_mean:
        case Op::reduce_min:
        case Op::reduce_prod:
        case Op::reduce_sum_square:
            refuse_moved_attribute(n, "axes", opset, 18);
            break;
        case Op::slice:
            for (const char* name : {"starts", "ends", "axes"}) refuse_moved_attribute(n, name, opset, 10);
            break;
        case Op::pad:
            refuse_moved_attribute(n, "pads", opset, 11);
            break;
        default:
            break;
    }
}

}  // namespace korvel::onnx
