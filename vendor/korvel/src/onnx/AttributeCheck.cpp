#include "onnx/AttributeCheck.h"

#include <cmath>
#include <string>

namespace korvel::onnx {
namespace {

// Far beyond any audio network's kernels, strides or padding, and far below anything that
// could overflow the size arithmetic that follows.
constexpr int64_t kMaxWindow = 4096;
constexpr int64_t kMaxHidden = 65536;

std::string listText(const std::vector<int64_t>& v) {
    std::string t = "[";
    for (size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + std::to_string(v[i]);
    return t + "]";
}

void checkList(const Node& n, const char* name, size_t count, int64_t lo, int64_t hi) {
    if (!n.hasAttr(name)) return;
    const auto v = n.attrInts(name);
    if (v.size() != count)
        n.fail(std::string(name) + " " + listText(v) + " needs " + std::to_string(count) +
               " values for this input rank");
    for (int64_t x : v)
        if (x < lo || x > hi)
            n.fail(std::string(name) + " " + listText(v) + " is out of range (each " + std::to_string(lo) + " to " +
                   std::to_string(hi) + ")");
}

// An attribute that became an input: a model that still carries it meant something we would ignore.
void refuseMovedAttribute(const Node& n, const char* name, int64_t opset, int64_t since) {
    if (opset >= since && n.hasAttr(name))
        n.fail("attribute " + std::string(name) + " is not taken at opset " + std::to_string(opset) +
               " (it is an input since opset " + std::to_string(since) + ")");
}

void checkConv(const Node& n, const std::vector<KInput>& ins) {
    if (ins.empty() || ins[0].shape.size() < 3) return;  // the builder names the rank problem
    const size_t sp = ins[0].shape.size() - 2;
    checkList(n, "kernel_shape", sp, 1, kMaxWindow);
    checkList(n, "strides", sp, 1, kMaxWindow);
    checkList(n, "dilations", sp, 1, kMaxWindow);
    checkList(n, "pads", 2 * sp, 0, kMaxWindow);
    checkList(n, "output_padding", sp, 0, kMaxWindow);
    if (n.hasAttr("kernel_shape") && ins.size() > 1 && ins[1].shape.size() == sp + 2) {
        const auto k = n.attrInts("kernel_shape");
        for (size_t i = 0; i < sp; ++i)
            if (k[i] != ins[1].shape[i + 2])
                n.fail("kernel_shape " + listText(k) + " does not match the weights " + shapeText(ins[1].shape));
    }
    const int64_t channels = ins[0].shape[1];
    if (n.hasAttr("group")) {
        const int64_t g = n.attrInt("group", 1);
        if (g < 1 || g > std::max<int64_t>(channels, 1))
            n.fail("group " + std::to_string(g) + " is out of range for " + std::to_string(channels) + " channels");
    }
}

void checkRecurrent(const Node& n, const std::vector<KInput>& ins, int64_t gates) {
    if (!n.hasAttr("hidden_size")) return;
    const int64_t h = n.attrInt("hidden_size", 0);
    if (h < 1 || h > kMaxHidden)
        n.fail("hidden_size " + std::to_string(h) + " is out of range (1 to " + std::to_string(kMaxHidden) + ")");
    if (ins.size() > 1 && ins[1].shape.size() == 3 && ins[1].shape[1] != gates * h)
        n.fail("hidden_size " + std::to_string(h) + " does not match the weights " + shapeText(ins[1].shape));
}

}  // namespace

void checkAttributes(const Node& n, const std::vector<KInput>& ins, int64_t opset) {
    for (const auto& a : n.proto->attribute()) {
        if (a.type() == ::onnx::AttributeProto::FLOAT && !std::isfinite(a.f()))
            n.fail("attribute " + a.name() + " is not a finite number");
        if (a.type() == ::onnx::AttributeProto::FLOATS)
            for (float f : a.floats())
                if (!std::isfinite(f)) n.fail("attribute " + a.name() + " holds a value that is not a finite number");
    }
    switch (n.kind) {
        case Op::Conv:
        case Op::ConvTranspose:
            checkConv(n, ins);
            break;
        case Op::BatchNormalization:
            if (n.attrFloat("epsilon", 1e-5f) < 0.f) n.fail("epsilon must not be negative");
            break;
        case Op::GRU:
            checkRecurrent(n, ins, 3);
            break;
        case Op::LSTM:
            checkRecurrent(n, ins, 4);
            break;
        case Op::Squeeze:
        case Op::Unsqueeze:
            refuseMovedAttribute(n, "axes", opset, 13);
            break;
        case Op::Split:
            refuseMovedAttribute(n, "split", opset, 13);
            break;
        case Op::ReduceSum:
            refuseMovedAttribute(n, "axes", opset, 13);
            break;
        case Op::ReduceL2:
        case Op::ReduceLogSumExp:
        case Op::ReduceMax:
        case Op::ReduceMean:
        case Op::ReduceMin:
        case Op::ReduceProd:
        case Op::ReduceSumSquare:
            refuseMovedAttribute(n, "axes", opset, 18);
            break;
        case Op::Slice:
            for (const char* name : {"starts", "ends", "axes"}) refuseMovedAttribute(n, name, opset, 10);
            break;
        case Op::Pad:
            refuseMovedAttribute(n, "pads", opset, 11);
            break;
        default:
            break;
    }
}

}  // namespace korvel::onnx
