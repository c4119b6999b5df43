// Floats in messages, written exactly as Python's repr writes them.
//
// A 32-bit value is widened to a double (exactly) and written with the
// fewest digits that read back to that double, in Python's layout: fixed
// notation with ".0" for whole numbers while the decimal exponent lies in
// [-4, 16), else d.ddde+XX with at least two exponent digits; "nan", "inf",
// "-inf". So a weight of 5.0000005f reads "5.000000476837158", as
// float(numpy.float32(5.0000005)) shows it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace orvela::checkpoint {

inline std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Shortest round-trip digits, as d.ddddde[+-]XX.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "?";
    char digits[32];
    std::size_t n = 0;
    const char* p = buf;
    const bool negative = *p == '-';
    if (negative) ++p;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.' && n < sizeof digits) digits[n++] = *p;
    }
    const int exponent = p != end ? std::atoi(p + 1) : 0;
    const int point = exponent + 1;  // value = 0.digits x 10^point
    char out[64];
    std::size_t k = 0;
    auto put = [&](char c) {
        if (k < sizeof out) out[k++] = c;
    };
    if (negative) put('-');
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            put('0');
            put('.');
            for (int i = 0; i < -point; ++i) put('0');
            for (std::size_t i = 0; i < n; ++i) put(digits[i]);
        } else {
            for (int i = 0; i < point; ++i) put(static_cast<std::size_t>(i) < n ? digits[i] : '0');
            put('.');
            if (static_cast<std::size_t>(point) >= n) put('0');
            for (std::size_t i = static_cast<std::size_t>(point); i < n; ++i) put(digits[i]);
        }
    } else {
        put(digits[0]);
        if (n > 1) {
            put('.');
            for (std::size_t i = 1; i < n; ++i) put(digits[i]);
        }
        const int shown = point - 1;
        put('e');
        put(shown < 0 ? '-' : '+');
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude >= 100) put(static_cast<char>('0' + magnitude / 100));
        put(static_cast<char>('0' + magnitude / 10 % 10));
        put(static_cast<char>('0' + magnitude % 10));
    }
    return std::string(out, k);
}

inline std::string float_text(float value) { return float_text(static_cast<double>(value)); }

}  // namespace orvela::checkpoint
