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
    const std::string text(buf, end);
    const std::size_t e = text.find('e');
    std::string sign;
    std::string digits;
    for (std::size_t i = 0; i < e; ++i) {
        const char c = text[i];
        if (c == '-') sign = "-";
        else if (c != '.') digits += c;
    }
    const int exponent = std::atoi(text.c_str() + e + 1);
    const int point = exponent + 1;  // value = 0.digits x 10^point
    std::string out = sign;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

inline std::string float_text(float value) { return float_text(static_cast<double>(value)); }

}  // namespace orvela::checkpoint
