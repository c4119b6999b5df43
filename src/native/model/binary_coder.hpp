// The binary arithmetic coder the text model drives.
//
// The interval [low, high] of 32-bit integers is split at a point set by the
// 12-bit probability that the next bit is 1; the coder keeps the part of the
// bit that came and shifts out leading bytes once low and high agree on them.
// No carries: the split never lets the interval become empty. The decoder
// repeats the same splits on the coded bytes; past their end it reads zeros.
// The decoder reads four bytes ahead and the encoder flushes one byte, so the
// decoder of a whole stream reads at most three bytes past its end: a fourth
// means the stream holds no more bits (the original was shorter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvela::model {

class BinaryEncoder {
public:
    /// Codes `bit` with P(bit = 1) = p / 4096, 0 < p < 4096.
    void encode(int bit, int p, std::string& out) {
        const std::uint32_t mid = low_ + ((high_ - low_) >> 12) * static_cast<std::uint32_t>(p);
        if (bit) high_ = mid; else low_ = mid + 1;
        while (((low_ ^ high_) & 0xff000000u) == 0) {
            out.push_back(static_cast<char>(high_ >> 24));
            low_ <<= 8;
            high_ = (high_ << 8) | 255u;
        }
    }

    /// The last byte: a value inside the interval once followed by zeros.
    void flush(std::string& out) { out.push_back(static_cast<char>((low_ >> 24) + 1)); }

private:
    std::uint32_t low_ = 0;
    std::uint32_t high_ = 0xffffffffu;
};

class BinaryDecoder {
public:
    BinaryDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | next_byte();
    }

    /// The next bit, coded with P(bit = 1) = p / 4096.
    int decode(int p) {
        const std::uint32_t mid = low_ + ((high_ - low_) >> 12) * static_cast<std::uint32_t>(p);
        const int bit = x_ <= mid;
        if (bit) high_ = mid; else low_ = mid + 1;
        while (((low_ ^ high_) & 0xff000000u) == 0) {
            low_ <<= 8;
            high_ = (high_ << 8) | 255u;
            x_ = (x_ << 8) | next_byte();
        }
        return bit;
    }

    /// Whether the decoder has read past what any stream of these bytes holds.
    bool exhausted() const noexcept { return overrun_ > 3; }

private:
    std::uint32_t next_byte() noexcept {
        if (pos_ < size_) return data_[pos_++];
        ++overrun_;
        return 0u;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t overrun_ = 0;  ///< zero bytes read past the end
    std::uint32_t low_ = 0;
    std::uint32_t high_ = 0xffffffffu;
    std::uint32_t x_ = 0;
};

}  // namespace orvela::model
