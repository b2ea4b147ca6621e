// Every committed op fixture: offline equals the PyTorch reference, streaming equals offline.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Npy.h"
#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

namespace fs = std::filesystem;
using korvel::onnx::Dim;
using korvel::onnx::InputDecl;
using korvel::onnx::ModelError;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;
using korvel::onnx::WeightPrecision;

namespace {

const fs::path kOps = fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/ops";

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    if (fs::exists(kOps))
        for (const auto& e : fs::directory_iterator(kOps))
            if (fs::exists(e.path() / "meta.json")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Case {
    nlohmann::json meta;
    ModelSpec spec;
    int64_t T = 0;
};

Case loadCase(const fs::path& dir, std::string bytes = {}) {
    Case c;
    c.meta = nlohmann::json::parse(slurp(dir / "meta.json"));
    c.spec.bytes = bytes.empty() ? slurp(dir / "model.onnx") : std::move(bytes);
    for (const auto& in : c.meta["inputs"]) {
        InputDecl d{in["name"].get<std::string>(), {}};
        for (const auto& dim : in["shape"])
            d.shape.push_back(dim.is_string() ? Dim::stream() : Dim::fixed(dim.get<int64_t>()));
        c.spec.inputs.push_back(d);
    }
    for (const auto& o : c.meta["outputs"]) c.spec.outputs.push_back(o.get<std::string>());
    c.T = c.meta["T"].get<int64_t>();
    return c;
}

std::vector<float> randomInput(const InputDecl& d, int64_t T, uint32_t seed) {
    size_t count = 1;
    for (const Dim& dim : d.shape) count *= static_cast<size_t>(dim.streaming ? T : dim.value);
    return testmodels::randomData(count, seed);
}

void checkCase(const fs::path& dir, Case c) {
    if (c.meta.value("streamable", true) == false) {
        try {
            StreamingModel::create(c.spec);
            FAIL() << "an unstreamable graph was accepted";
        } catch (const ModelError& e) {
            EXPECT_FALSE(e.node().empty()) << e.what();
            EXPECT_FALSE(e.op_type().empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find("stream"), std::string::npos) << e.what();
        }
        return;
    }
    // Offline equals the PyTorch reference with full-precision weights; the model as created by
    // default (or under KORVEL_ONNX_WEIGHTS) streams as it runs offline.
    auto m = StreamingModel::create(c.spec);
    ASSERT_EQ(m->output_count(), c.spec.outputs.size());
    ModelSpec exactSpec = c.spec;
    exactSpec.weights = WeightPrecision::fp32;
    auto exact = StreamingModel::create(exactSpec);

    std::vector<std::vector<float>> inputs;
    std::vector<const float*> ptrs;
    for (const auto& d : c.spec.inputs) inputs.push_back(readNpy((dir / (d.name + ".npy")).string()).data);
    for (const auto& in : inputs) ptrs.push_back(in.data());
    const auto offline = exact->run_offline(ptrs, c.T);
    for (size_t o = 0; o < m->output_count(); ++o) {
        const NpyArray ref = readNpy((dir / (c.spec.outputs[o] + ".npy")).string());
        EXPECT_EQ(m->offline_output_shape(o, c.T), ref.shape) << c.spec.outputs[o];
        ASSERT_EQ(offline[o].size(), ref.data.size()) << c.spec.outputs[o];
        for (size_t i = 0; i < ref.data.size(); ++i)
            ASSERT_NEAR(offline[o][i], ref.data[i], 1e-4f * (1.f + std::fabs(ref.data[i])))
                << c.spec.outputs[o] << " element " << i;
        // The plan's delay is the fewest frames the graph needs.
        const auto& delays = c.meta["delays"];
        if (delays.contains(c.spec.outputs[o]) && !delays[c.spec.outputs[o]].is_null()) {
            EXPECT_EQ(m->output_delay(o), delays[c.spec.outputs[o]].get<int64_t>()) << c.spec.outputs[o];
        }
    }

    // Streaming equals offline, from the first frame, at several lengths.
    testmodels::expectStreamingMatchesOffline(*m, c.spec.inputs, inputs, c.T, 1e-4f);
    for (int64_t T : {int64_t{3}, int64_t{8}, int64_t{29}}) {
        std::vector<std::vector<float>> rnd;
        for (size_t i = 0; i < c.spec.inputs.size(); ++i)
            rnd.push_back(randomInput(c.spec.inputs[i], T, 100 + static_cast<uint32_t>(i)));
        testmodels::expectStreamingMatchesOffline(*m, c.spec.inputs, rnd, T, 1e-4f);
    }
}

// Half-precision or 8-bit weights against full precision on the same inputs: within the
// tolerance, and the weights take no more memory.
void checkAgainstFull(const fs::path& dir, Case c, WeightPrecision precision, double tolerance) {
    if (c.meta.value("streamable", true) == false) return;
    c.spec.weights = WeightPrecision::fp32;
    auto full = StreamingModel::create(c.spec);
    c.spec.weights = precision;
    auto half = StreamingModel::create(c.spec);
    EXPECT_EQ(full->weight_precision(), WeightPrecision::fp32);
    EXPECT_EQ(half->weight_precision(), precision);
    EXPECT_LE(half->weight_bytes(), full->weight_bytes());
    std::vector<std::vector<float>> inputs;
    std::vector<const float*> ptrs;
    for (const auto& d : c.spec.inputs) inputs.push_back(readNpy((dir / (d.name + ".npy")).string()).data);
    for (const auto& in : inputs) ptrs.push_back(in.data());
    const auto a = full->run_offline(ptrs, c.T), b = half->run_offline(ptrs, c.T);
    for (size_t o = 0; o < a.size(); ++o) {
        const double rel = testmodels::relativeRms(b[o], a[o]);
        EXPECT_LE(rel, tolerance) << c.spec.outputs[o];
        std::printf("%s against full precision, %s/%s: relative RMS %.2e\n",
                    precision == WeightPrecision::fp16 ? "half" : "int8", dir.filename().c_str(),
                    c.spec.outputs[o].c_str(), rel);
    }
}

class OpFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(OpFixture, HalfAndInt8WeightsStayCloseToFullPrecision) {
    const fs::path dir = kOps / GetParam();
    checkAgainstFull(dir, loadCase(dir), WeightPrecision::fp16, testmodels::kHalfWeightsTolerance);
    checkAgainstFull(dir, loadCase(dir), WeightPrecision::int8, testmodels::kInt8WeightsTolerance);
}

TEST_P(OpFixture, MatchesReferenceAndStreams) {
    const fs::path dir = kOps / GetParam();
    checkCase(dir, loadCase(dir));
}

// The three graphs of the small DeepFilterNet3-family archive.
class Dfn3SmallGraph : public ::testing::TestWithParam<std::string> {};

TEST_P(Dfn3SmallGraph, MatchesReferenceAndStreams) {
    const fs::path root = fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel";
    const fs::path dir = root / "dfn3_small_ref" / GetParam();
    const auto meta = nlohmann::json::parse(slurp(dir / "meta.json"));
    const std::string bytes =
        testmodels::archiveMember((root / "dfn3_small.tar.gz").string(), meta["graph"].get<std::string>());
    ASSERT_FALSE(bytes.empty());
    checkCase(dir, loadCase(dir, bytes));
}

TEST_P(Dfn3SmallGraph, HalfAndInt8WeightsStayCloseToFullPrecision) {
    const fs::path root = fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel";
    const fs::path dir = root / "dfn3_small_ref" / GetParam();
    const auto meta = nlohmann::json::parse(slurp(dir / "meta.json"));
    const std::string bytes =
        testmodels::archiveMember((root / "dfn3_small.tar.gz").string(), meta["graph"].get<std::string>());
    checkAgainstFull(dir, loadCase(dir, bytes), WeightPrecision::fp16, testmodels::kHalfWeightsTolerance);
    checkAgainstFull(dir, loadCase(dir, bytes), WeightPrecision::int8, testmodels::kInt8WeightsTolerance);
}

INSTANTIATE_TEST_SUITE_P(Archive, Dfn3SmallGraph, ::testing::Values("enc", "erb_dec", "df_dec"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Ops, OpFixture, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpFixture);

}  // namespace
