#pragma once
// Helpers shared by the engine tests: hand-built graphs and the streaming-versus-offline check.
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/onnx/StreamingModel.h"

namespace testmodels {

// A small graph builder over the protobuf classes.
struct GraphBuilder {
    ::onnx::ModelProto model;
    explicit GraphBuilder(int64_t opset = 14);
    // dims: a negative entry becomes the symbolic axis "S".
    void input(const std::string& name, const std::vector<int64_t>& dims);
    void output(const std::string& name);
    void initializer(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values);
    void initializerInt(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int64_t>& values);
    ::onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& ins,
                            const std::vector<std::string>& outs, const std::string& name = "");
    std::string bytes() const;
};

void attrInts(::onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v);
void attrInt(::onnx::NodeProto& n, const std::string& name, int64_t v);
void attrFloat(::onnx::NodeProto& n, const std::string& name, float v);

std::vector<float> randomData(size_t count, uint32_t seed);

// A member of a gzip tar archive, empty when missing.
std::string archiveMember(const std::string& archive, const std::string& name);

// rms(a - ref) / rms(ref); 0 when both are all zeros.
double relativeRms(const std::vector<float>& a, const std::vector<float>& ref);
// The most half-precision weights may move a result from the full-precision one, as relativeRms.
constexpr double kHalfWeightsTolerance = 1e-3;
// The same for 8-bit weights, on graphs with random weights (what a model keeps of its quality is
// measured on the shipped model instead).
constexpr double kInt8WeightsTolerance = 1e-2;

// Offline over T frames, then T streaming runs; checks run n against offline frame n - D.
// inputs hold the whole sequences (declared shapes with S = T).
void expectStreamingMatchesOffline(const korvel::onnx::StreamingModel& m,
                                   const std::vector<korvel::onnx::InputDecl>& decls,
                                   const std::vector<std::vector<float>>& inputs, int64_t T, float tol);

}  // namespace testmodels
