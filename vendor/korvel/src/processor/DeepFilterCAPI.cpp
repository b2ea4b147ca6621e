// The four-function C interface (plus df_last_error). Creation failures are reported as a NULL
// handle with a message instead of ending the process: a bad model archive is the caller's
// problem to show, not a reason to take the whole application down.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "korvel/DfHandle.h"
#include "korvel/DfLogger.h"
#include "korvel/Fatal.h"
#include "korvel/deep_filter.h"

namespace {

thread_local std::string last_error;

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

DFState* fail(std::string message) {
    last_error = std::move(message);
    return nullptr;
}

std::string with_detail(const char* message, const std::exception& e) {
    return std::string(message) + " (" + e.what() + ")";
}

}  // namespace

extern "C" DFState* df_create(const char* path, float atten_lim, const char* log_level) {
    last_error.clear();
    if (path == nullptr) return fail("Invalid pointer");
    const std::string_view path_text(path);
    if (!valid_utf8(path_text)) return fail("model path is not valid UTF-8");

    try {
        auto handle = std::make_unique<DFState>();
        if (log_level != nullptr) {
            const std::string_view level_text(log_level);
            if (!valid_utf8(level_text)) {
                std::fprintf(stderr, "Could not parse log_level %s\n", "invalid utf-8 sequence");
            } else {
                const auto level = korvel::log::parse_level(level_text);
                if (!level) return fail("Could not parse log level");
                auto [sender, receiver] = korvel::log::make_log_channel();
                // Only the first logging handle of the process gets a logger; later ones keep
                // a receiver that nothing ever sends to.
                if (korvel::log::set_logger(std::make_unique<korvel::DfLogger>(std::move(sender), *level))) {
                    korvel::log::set_max_level(korvel::log::to_filter(*level));
                }
                handle->log_receiver.emplace(std::move(receiver));
            }
        }

        korvel::DfRuntimeOptions options;
        options.channels = 1;
        options.pf_beta = 0.0f;
        options.atten_lim_db = atten_lim;
        options.lsnr_floor_db = -15.0f;
        options.lsnr_erb_ceiling_db = 35.0f;
        options.lsnr_df_ceiling_db = 35.0f;
        options.pf_enabled = false;
        options.mask_reduction = korvel::MaskReduction::max;

        korvel::DfParams params;
        try {
            params = korvel::DfParams(std::filesystem::path(std::string(path_text)));
        } catch (const korvel::DfParamsError& e) {
            std::string text = e.what();
            if (!e.detail().empty() && e.detail() != text) text += ": " + e.detail();
            return fail("Could not load model from path (" + text + ")");
        }
        try {
            handle->processor = korvel::DfProcessor::create(std::move(params), options);
        } catch (const std::exception& e) {
            return fail(with_detail("Could not initialize DeepFilter runtime.", e));
        }
        return handle.release();
    } catch (const std::bad_alloc&) {
        return fail("Could not initialize DeepFilter runtime. (out of memory)");
    } catch (const std::exception& e) {
        return fail(with_detail("Could not initialize DeepFilter runtime.", e));
    }
}

extern "C" const char* df_last_error(void) { return last_error.c_str(); }

extern "C" size_t df_get_frame_length(DFState* st) {
    if (st == nullptr) korvel::fatal("Invalid pointer");
    return st->processor->hop_size();
}

extern "C" float df_process_frame(DFState* st, float* input, float* output) {
    if (st == nullptr) korvel::fatal("Invalid pointer");
    const size_t hop = st->processor->hop_size();
    return st->processor->process(std::span<const float>(input, hop), std::span<float>(output, hop));
}

extern "C" void df_free(DFState* st) { delete st; }
