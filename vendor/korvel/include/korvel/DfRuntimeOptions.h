#pragma once

#include <cstddef>

namespace korvel {

// How the ERB decoder's mask is merged over channels before it is applied.
enum class MaskReduction { none, max, mean };

// Creation options of a DfProcessor. The defaults are those of the C interface, except the
// attenuation limit, which the C caller always passes.
struct DfRuntimeOptions {
    std::size_t channels = 1;
    float pf_beta = 0.0f;
    float atten_lim_db = 100.0f;        // sign ignored; >= 100 means no limit
    float lsnr_floor_db = -15.0f;       // below: the frame is noise only and is silenced
    float lsnr_erb_ceiling_db = 35.0f;  // above: the frame passes unchanged
    float lsnr_df_ceiling_db = 35.0f;   // above: the deep filter is skipped
    bool pf_enabled = false;
    MaskReduction mask_reduction = MaskReduction::max;
};

}  // namespace korvel
