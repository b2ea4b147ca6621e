#include "NCCore/Support/CaseFolding.h"

#include <locale.h>
#include <wctype.h>

#include <climits>
#include <cwchar>

namespace wexlo {

namespace {

char asciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

}  // namespace

// Through the C library's UTF-8 locale, set for this thread only while folding.
std::string lowercased(std::string_view text) {
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    if (unicode == locale_t{}) {
        for (const char c : text) out += asciiLower(static_cast<unsigned char>(c));
        return out;
    }
    const locale_t previous = uselocale(unicode);
    std::mbstate_t decoding{};
    std::mbstate_t encoding{};
    for (size_t i = 0; i < text.size();) {
        wchar_t wide = 0;
        // 0 (a NUL) and the error returns (-1, -2) all fall outside 1...remaining.
        const size_t used = std::mbrtowc(&wide, text.data() + i, text.size() - i, &decoding);
        char folded[MB_LEN_MAX];
        const size_t written =
            used == 0 || used > text.size() - i
                ? static_cast<size_t>(-1)
                : std::wcrtomb(folded, static_cast<wchar_t>(towlower(static_cast<wint_t>(wide))), &encoding);
        if (written == static_cast<size_t>(-1)) {
            out += asciiLower(static_cast<unsigned char>(text[i]));
            decoding = std::mbstate_t{};
            encoding = std::mbstate_t{};
            ++i;
            continue;
        }
        out.append(folded, written);
        i += used;
    }
    uselocale(previous);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

}  // namespace wexlo
