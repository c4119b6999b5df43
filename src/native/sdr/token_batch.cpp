#include "sdr/token_batch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "common/interrupt.hpp"
#include "common/kernel_error.hpp"
#include "sdr/seeded_generator.hpp"
#include "sdr/token_encoder.hpp"

namespace orvela::sdr {
namespace {

/// Bitmaps up to this many 64-bit words (32 MiB) may exceed the draw buffer.
constexpr std::uint64_t kSmallBitmapWords = std::uint64_t{1} << 22;

/// Draws made between two interruption points when a token needs many.
constexpr std::size_t kDrawsPerSlice = std::size_t{1} << 16;

/// Positions written unconditionally per bitmap word (see dedupe_through_bitmap).
constexpr std::size_t kUnrolled = 4;

/// Stops the optimizer from branching on a known-zero `bits` (which it does to
/// skip the dead slots, turning a straight run into unpredictable jumps).
inline void hide_value(std::uint64_t& bits) noexcept {
#if defined(__GNUC__)
    asm("" : "+r"(bits));
#else
    (void)bits;
#endif
}

/// Sorts and dedupes `values` (each below 64 * `words`) through the zeroed
/// `bitmap`, writing the distinct values ascending over `values`; returns their
/// count and leaves the bitmap zeroed. `values` must have kUnrolled spare slots.
// Built also for CPUs with a popcount instruction; each build gives the same result.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
std::size_t dedupe_through_bitmap(Index* values, std::size_t count, std::uint64_t* bitmap,
                                  std::size_t words) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        bitmap[values[i] >> 6] |= std::uint64_t{1} << (values[i] & 63);
    }
    // Most words hold a bit or two: kUnrolled positions are written
    // unconditionally and the cursor moves by the real count, so neither empty
    // nor short words cost a mispredicted branch. Slots past the count are
    // overwritten later or fall in the spare tail.
    std::size_t distinct = 0;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t bits = bitmap[w];
        bitmap[w] = 0;
        const Index base = static_cast<Index>(w) << 6;
        const auto set = static_cast<std::size_t>(std::popcount(bits));
        Index* slot = values + distinct;
        for (std::size_t k = 0; k < kUnrolled; ++k) {
            slot[k] = base + static_cast<Index>(std::countr_zero(bits));
            bits &= bits - 1;
            hide_value(bits);
        }
        for (std::size_t k = kUnrolled; k < set; ++k) {
            slot[k] = base + static_cast<Index>(std::countr_zero(bits));
            bits &= bits - 1;
        }
        distinct += set;
    }
    return distinct;
}

}  // namespace

std::uint64_t draw_count(Index vocab_size, float sdr_density) {
    const float product = static_cast<float>(vocab_size) * sdr_density;
    const float rounded = std::ceil(product);
    std::uint64_t n;
    if (!(rounded > 0.0f)) {
        n = 0;
    } else if (rounded >= 18446744073709551616.0f) {  // 2^64
        n = std::numeric_limits<std::uint64_t>::max();
    } else {
        n = static_cast<std::uint64_t>(rounded);
    }
    return n == 0 ? 1 : n;
}

TokenEncoder::TokenEncoder(Index vocab_size, std::uint64_t draws, Index seed)
    : vocab_size_(vocab_size), seed_(seed) {
    check_capacity<Index>(draws);
    draws_ = static_cast<std::size_t>(draws);
    scratch_ = std::make_unique_for_overwrite<Index[]>(draws_ + kUnrolled);
    // A bitmap sorts and dedupes in one pass when scanning it costs about
    // as much as the draws themselves; otherwise the draws are sorted. A
    // large bitmap is never bigger than the draw buffer already held.
    const std::uint64_t words = vocab_size / 64 + (vocab_size % 64 != 0 ? 1 : 0);
    if (words / 4 <= draws && (words <= kSmallBitmapWords || words <= draws)) {
        bitmap_.assign(static_cast<std::size_t>(words), 0);
    }
}

std::span<const Index> TokenEncoder::encode_view(Index token, InterruptCountdown* countdown) {
    SeededGenerator generator(seed_ ^ token);
    Index* draws = scratch_.get();
    if (countdown == nullptr) {
        generator.fill_below(vocab_size_, draws, draws_);
    } else {
        // In slices: successive fills consume the words of one large fill.
        for (std::size_t done = 0; done < draws_;) {
            const std::size_t slice = std::min(draws_ - done, kDrawsPerSlice);
            generator.fill_below(vocab_size_, draws + done, slice);
            done += slice;
            countdown->interruption_point(slice);
        }
    }
    std::size_t distinct;
    if (!bitmap_.empty()) {
        distinct = dedupe_through_bitmap(draws, draws_, bitmap_.data(), bitmap_.size());
    } else {
        std::sort(draws, draws + draws_);
        distinct = static_cast<std::size_t>(std::unique(draws, draws + draws_) - draws);
    }
    if (countdown != nullptr) countdown->interruption_point(bitmap_.size() + draws_);
    return {draws, distinct};
}

EncodedBatch batch_tokens_to_sdr(const IndexLists& batch_tokens, Index vocab_size,
                                 float sdr_density, Index seed) {
    const std::uint64_t draws = draw_count(vocab_size, sdr_density);
    EncodedBatch out;
    out.rows.resize(batch_tokens.size());
    std::size_t total = 0;
    for (const IndexList& entry : batch_tokens) total += entry.size();
    if (total == 0) return out;

    // The encoder is built at the first token, so a count too large to hold
    // fails there and an empty batch never allocates.
    TokenEncoder encoder(vocab_size, draws, seed);
    InterruptCountdown countdown;
    HashMap<Index, std::size_t> slot_of;
    slot_of.reserve(std::min<std::size_t>(total, 1 << 16));
    for (std::size_t r = 0; r < batch_tokens.size(); ++r) {
        const IndexList& entry = batch_tokens[r];
        std::vector<std::size_t>& row = out.rows[r];
        row.resize(entry.size());
        for (std::size_t j = 0; j < entry.size(); ++j) {
            const Index token = entry[j];
            auto [it, inserted] = slot_of.try_emplace(token, out.sdrs.size());
            if (inserted) out.sdrs.push_back(encoder.encode(token, &countdown));
            row[j] = it->second;
            countdown.interruption_point(1);
        }
    }
    return out;
}

}  // namespace orvela::sdr
