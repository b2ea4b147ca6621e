// Damaged model bytes either load or fail with ModelError; they never crash or throw anything else.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

using korvel::onnx::Dim;
using korvel::onnx::ModelError;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;

namespace {

std::string encoderBytes() {
    const auto path = std::filesystem::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/dfn3_small.tar.gz";
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    std::string out;
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        struct archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK)
            if (std::string(archive_entry_pathname(e)) == "enc.onnx") {
                out.resize(static_cast<size_t>(archive_entry_size(e)));
                archive_read_data(a, out.data(), out.size());
                break;
            }
    }
    archive_read_free(a);
    return out;
}

TEST(CorruptModel, DamagedBytesFailCleanly) {
    const std::string good = encoderBytes();
    ASSERT_FALSE(good.empty());
    const Dim S = Dim::stream();
    ModelSpec spec{good,
                   {{"feat_erb", {Dim::fixed(1), Dim::fixed(1), S, Dim::fixed(16)}},
                    {"feat_spec", {Dim::fixed(1), Dim::fixed(2), S, Dim::fixed(16)}}},
                   {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
                   nullptr};
    std::mt19937 rng(11);
    int loaded = 0, refused = 0;
    for (int trial = 0; trial < 120; ++trial) {
        spec.bytes = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) spec.bytes[rng() % spec.bytes.size()] = static_cast<char>(rng());
        try {
            auto m = StreamingModel::create(spec);
            auto s = m->new_state();
            std::vector<std::vector<float>> in, out;
            std::vector<const float*> ip;
            std::vector<float*> op;
            for (size_t k = 0; k < m->input_count(); ++k) in.emplace_back(m->input_size(k), 0.5f);
            for (size_t k = 0; k < m->output_count(); ++k) out.emplace_back(m->output_size(k), 0.f);
            for (auto& v : in) ip.push_back(v.data());
            for (auto& v : out) op.push_back(v.data());
            for (int n = 0; n < 3; ++n) m->run(*s, ip.data(), op.data());
            ++loaded;
        } catch (const ModelError&) {
            ++refused;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "trial " << trial << " threw a non-model error: " << e.what();
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(loaded + refused, 120);
}

}  // namespace
