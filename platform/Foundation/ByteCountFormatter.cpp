#include "Foundation/ByteCountFormatter.h"

#include <cmath>
#include <cstdio>

namespace platform::foundation {

namespace {

std::string byteCountString(std::uint64_t bytes, double base) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (static_cast<double>(bytes) < base) return std::to_string(bytes) + " bytes";

    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int kDecimals[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / base;
    int unit = 0;
    // Move up a unit when the value, once rounded, would read a whole unit more.
    while (unit < 5) {
        double unitScale = std::pow(10.0, kDecimals[unit]);
        if (std::floor(value * unitScale + 0.5) / unitScale < base) break;
        value /= base;
        ++unit;
    }
    // Halves round up (1.25 MB reads 1.3 MB), whatever the binary form of the value.
    double scale = std::pow(10.0, kDecimals[unit]);
    double rounded = std::floor(value * scale + 0.5) / scale;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", kDecimals[unit], rounded);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + kUnits[unit];
}

}  // namespace

std::string fileByteCountString(std::uint64_t bytes) {
    return byteCountString(bytes, 1000.0);
}

std::string binaryByteCountString(std::uint64_t bytes) {
    return byteCountString(bytes, 1024.0);
}

}  // namespace platform::foundation
