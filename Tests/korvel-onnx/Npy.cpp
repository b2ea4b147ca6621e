#include "Npy.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

NpyArray readNpy(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
        throw std::runtime_error(path + " is not an npy file");
    const int major = static_cast<unsigned char>(bytes[6]);
    size_t headerLen, offset;
    if (major == 1) {
        headerLen =
            static_cast<unsigned char>(bytes[8]) | (static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8);
        offset = 10;
    } else {
        uint32_t n;
        std::memcpy(&n, bytes.data() + 8, 4);
        headerLen = n;
        offset = 12;
    }
    const std::string header = bytes.substr(offset, headerLen);
    if (header.find("'descr': '<f4'") == std::string::npos) throw std::runtime_error(path + " is not float32");
    if (header.find("'fortran_order': False") == std::string::npos) throw std::runtime_error(path + " is not C order");
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    NpyArray a;
    std::string dims = header.substr(open + 1, close - open - 1);
    size_t pos = 0;
    while (pos < dims.size()) {
        const auto comma = dims.find(',', pos);
        const std::string tok = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (tok.find_first_of("0123456789") != std::string::npos) a.shape.push_back(std::stoll(tok));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    size_t count = 1;
    for (int64_t d : a.shape) count *= static_cast<size_t>(d);
    const size_t dataOff = offset + headerLen;
    if (bytes.size() < dataOff + count * 4) throw std::runtime_error(path + " is truncated");
    a.data.resize(count);
    std::memcpy(a.data.data(), bytes.data() + dataOff, count * 4);
    return a;
}
