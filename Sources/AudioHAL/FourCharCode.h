#pragma once

#include <cstdint>
#include <string>

namespace wexlo::hal {

using FourCharCode = uint32_t;

// 'abcd' as a big-endian 32-bit code; the literal must have exactly four characters.
consteval FourCharCode fourCharCode(const char (&code)[5]) {
    return (static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

// "'abcd'" for printable codes, the decimal number otherwise.
std::string describeFourCharCode(FourCharCode code);

}  // namespace wexlo::hal
