// SeededGenerator: the deterministic generator behind token encoding.
//
// A seed fixes the whole sequence, bit for bit, on every machine: the seed is
// expanded into a 256-bit key with the PCG32 (XSH-RR) output function, the key
// drives ChaCha with 12 rounds and a 64-bit block counter (state words 12/13,
// words 14/15 zero), and four blocks are buffered per refill, lowest counter
// first. Bounded draws use a widening multiply with rejection. The generator is
// a plain value that lives in the caller's frame and never allocates.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvela::sdr {

class SeededGenerator {
public:
    static constexpr std::size_t kBlockWords = 16;
    static constexpr std::size_t kBlocksPerRefill = 4;
    static constexpr std::size_t kBufferWords = kBlockWords * kBlocksPerRefill;

    explicit SeededGenerator(std::uint64_t seed) noexcept;

    /// Next 64-bit word: buffer[position] is the low half, buffer[position + 1] the high.
    std::uint64_t draw_u64() noexcept {
        if (position_ == kBufferWords) {
            refill();
            position_ = 0;
        }
        const std::uint64_t low = buffer_[position_];
        const std::uint64_t high = buffer_[position_ + 1];
        position_ += 2;
        return low | (high << 32);
    }

    /// Uniform value in [0, bound); throws KernelError for bound 0.
    std::uint64_t draw_below(std::uint64_t bound) {
        if (bound == 0) throw_empty_range();
        // The zone spans bound * 2^lzcnt(bound) values, a multiple of bound.
        const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
        for (;;) {
            const unsigned __int128 product =
                static_cast<unsigned __int128>(draw_u64()) * bound;
            if (static_cast<std::uint64_t>(product) <= zone) {
                return static_cast<std::uint64_t>(product >> 64);
            }
        }
    }

    /// Writes `count` values below `bound` to `out`, consuming exactly the words
    /// `count` successive draw_below(bound) calls would; branch-free rejection.
    void fill_below(std::uint64_t bound, std::uint64_t* out, std::size_t count);

    /// The key words derived from the seed (read by native tests).
    const std::array<std::uint32_t, 8>& key() const noexcept { return key_; }
    /// Counter of the next block a refill computes (read by native tests).
    std::uint64_t block_counter() const noexcept { return block_counter_; }

private:
    /// Computes the next four blocks into the buffer and advances the counter.
    void refill() noexcept;
    /// Raises the empty-range failure (kept out of line, off the hot path).
    [[noreturn]] static void throw_empty_range();

    alignas(64) std::array<std::uint32_t, kBufferWords> buffer_{};
    std::size_t position_ = kBufferWords;
    std::array<std::uint32_t, 8> key_;
    std::uint64_t block_counter_ = 0;
};

}  // namespace orvela::sdr
