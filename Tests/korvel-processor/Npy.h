#pragma once
// Reads the float32, C-order .npy files the fixture generator writes.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

struct NpyArray {
    std::vector<size_t> shape;
    std::vector<float> data;
};

inline NpyArray readNpy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("not npy: " + path);
    const auto major = static_cast<uint8_t>(bytes[6]);
    size_t headerLen = 0, offset = 0;
    if (major == 1) {
        headerLen = static_cast<uint8_t>(bytes[8]) | (static_cast<uint8_t>(bytes[9]) << 8);
        offset = 10;
    } else {
        headerLen = static_cast<uint8_t>(bytes[8]) | (static_cast<uint8_t>(bytes[9]) << 8) |
                    (static_cast<size_t>(static_cast<uint8_t>(bytes[10])) << 16) |
                    (static_cast<size_t>(static_cast<uint8_t>(bytes[11])) << 24);
        offset = 12;
    }
    const std::string header = bytes.substr(offset, headerLen);
    if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos) {
        throw std::runtime_error("expected little-endian float32 in C order: " + path);
    }
    NpyArray array;
    size_t open = header.find('(', header.find("'shape'"));
    size_t close = header.find(')', open);
    std::string dims = header.substr(open + 1, close - open - 1);
    size_t count = 1;
    for (size_t pos = 0; pos < dims.size();) {
        size_t comma = dims.find(',', pos);
        std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.find_first_of("0123456789") != std::string::npos) {
            array.shape.push_back(std::stoul(item));
            count *= array.shape.back();
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    const size_t dataAt = offset + headerLen;
    if (bytes.size() - dataAt != count * sizeof(float)) throw std::runtime_error("truncated npy: " + path);
    array.data.resize(count);
    std::memcpy(array.data.data(), bytes.data() + dataAt, count * sizeof(float));
    return array;
}
