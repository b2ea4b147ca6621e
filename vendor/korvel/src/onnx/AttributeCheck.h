#pragma once
// Attributes checked against the node's input ranks and sane bounds before its kernel is built.
#include <vector>

#include "onnx/Graph.h"
#include "onnx/Kernel.h"

namespace korvel::onnx {

// Fails the node (ModelError naming it) on an attribute that is out of bounds, disagrees with the
// inputs, or that the operator no longer takes at this opset and would otherwise be ignored.
void check_attributes(const Node& n, const std::vector<KInput>& ins, int64_t opset);

}  // namespace korvel::onnx
