#include "NCCore/Support/UTF8Lossy.h"

#include <cstdint>

namespace wexlo {

std::string decodeUTF8Lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
    while (i < n) {
        uint8_t b = at(i);
        size_t length = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b < 0x80)
            length = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b == 0xE0) {
            length = 3;
            lo = 0xA0;
        } else if (b >= 0xE1 && b <= 0xEC)
            length = 3;
        else if (b == 0xED) {
            length = 3;
            hi = 0x9F;
        }  // no surrogates
        else if (b >= 0xEE && b <= 0xEF)
            length = 3;
        else if (b == 0xF0) {
            length = 4;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3)
            length = 4;
        else if (b == 0xF4) {
            length = 4;
            hi = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Accept the longest valid prefix; a truncated sequence is replaced as one unit.
        size_t good = 1;
        while (good < length && i + good < n) {
            uint8_t c = at(i + good);
            bool inRange = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!inRange) break;
            ++good;
        }
        if (good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        i += good;
    }
    return out;
}

}  // namespace wexlo
