#include "AudioHAL/FourCharCode.h"

namespace wexlo::hal {

std::string describeFourCharCode(FourCharCode code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) {
            return std::to_string(code);
        }
        text += c;
    }
    return text + "'";
}

}  // namespace wexlo::hal
