// Fuzz target: SeededGenerator draws and token batch encoding.
//
// Two generators from the same seed run in lock-step with the plain scalar
// reference generator (tests/support: one ChaCha12 block at a time), through
// draw_u64, draw_below, fill_below and the empty-range failure; every value,
// the key and the block counter must agree. batch_tokens_to_sdr is compared
// with encoding each token by hand from the scalar generator.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.hpp"
#include "seeded_generator_reference.hpp"
#include "sdr/seeded_generator.hpp"
#include "sdr/token_batch.hpp"

namespace {

using orvela::Index;
using orvela::IndexList;
using orvela::IndexLists;
using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::require;
using orvela::fuzz::require_kernel_error;
using orvela::reference::ScalarGenerator;
using orvela::sdr::SeededGenerator;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
/// Draw counts above this are not worth a fuzz iteration's memory and time.
constexpr std::uint64_t kMaxDraws = 4096;
/// Counts at or above this cannot be reserved and must fail.
constexpr std::uint64_t kUnreservable = std::uint64_t{1} << 60;

/// A non-zero bound: small ones, powers of two (half the draws rejected),
/// 2^63 + 1 (almost half rejected), 2^64 - 1, or raw bits.
std::uint64_t decode_bound(Input& in) {
    switch (in.below(12)) {
        case 0: return 1;
        case 1: return 2;
        case 2: return 3;
        case 3: return 100;
        case 4: return std::uint64_t{1} << in.below(64);
        case 5: return (std::uint64_t{1} << (1 + in.below(63))) - 1;
        case 6: return (std::uint64_t{1} << 63) + 1;
        case 7: return kMax;
        case 8: return std::uint64_t{1} << 32;
        case 9: {
            const std::uint64_t raw = in.u64();
            return raw == 0 ? 1 : raw;
        }
        default: return 1 + in.byte();
    }
}

/// Draws per token: ceil(f32(vocab) * density) saturated to 64 bits, at least 1.
std::uint64_t expected_draws(Index vocab_size, float density) {
    const float product = static_cast<float>(vocab_size) * density;
    std::uint64_t n = 0;
    if (product > 0.0f) {
        const float up = std::ceil(product);
        n = up >= 18446744073709551616.0f ? kMax : static_cast<std::uint64_t>(up);
    }
    return n == 0 ? 1 : n;
}

/// A token's SDR by hand: n draws below vocab_size, sorted, repeats dropped.
IndexList expected_sdr(Index token, Index seed, Index vocab_size, std::uint64_t draws) {
    ScalarGenerator generator(seed ^ token);
    IndexList values(draws);
    for (Index& v : values) v = generator.draw_below(vocab_size);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

/// One batch_tokens_to_sdr call checked against per-token encoding by hand.
void fuzz_batch(Input& in) {
    static constexpr Index vocabularies[] = {0, 1, 2, 10, 16, 100, 1000, 16777217, Index{1} << 40, kMax};
    static constexpr float densities[] = {0.0f, -1.0f, 0.05f, 0.15f, 0.25f, 1.0f, 2.0f, 1e-18f, 1e-9f};
    const Index vocab_size = in.one_in(3) ? 1 + in.byte() : vocabularies[in.below(std::size(vocabularies))];
    const float density = in.one_in(2) ? densities[in.below(std::size(densities))] : in.real();
    const Index seed = in.one_in(4) ? in.u64() : in.index(4);
    const IndexLists batch = in.index_lists(4, 6, 8);

    std::size_t tokens = 0;
    for (const IndexList& entry : batch) tokens += entry.size();
    const std::uint64_t draws = expected_draws(vocab_size, density);
    if (draws > kMaxDraws && draws < kUnreservable && tokens > 0) return;

    const auto encode = [&] { return orvela::sdr::batch_tokens_to_sdr(batch, vocab_size, density, seed); };
    if (tokens > 0 && vocab_size == 0) {
        require_kernel_error(encode, "cannot sample empty range", "vocab_size 0 with tokens");
        return;
    }
    if (tokens > 0 && draws >= kUnreservable) {
        require_kernel_error(encode, "", "draw count of 2^60 or more");
        return;
    }

    const orvela::sdr::EncodedBatch out = encode();
    require(out.rows.size() == batch.size(), "one row per batch entry");
    IndexList distinct;
    for (std::size_t r = 0; r < batch.size(); ++r) {
        require(out.rows[r].size() == batch[r].size(), "one SDR per token of an entry");
        for (std::size_t j = 0; j < batch[r].size(); ++j) {
            const Index token = batch[r][j];
            distinct.push_back(token);
            require(out.rows[r][j] < out.sdrs.size(), "row refers to an existing SDR");
            const IndexList& sdr = out.sdrs[out.rows[r][j]];
            require(!sdr.empty() && sdr.size() <= draws, "an SDR holds 1 to n positions");
            for (std::size_t k = 0; k < sdr.size(); ++k) {
                require(sdr[k] < vocab_size, "positions below vocab_size");
                require(k == 0 || sdr[k - 1] < sdr[k], "positions strictly ascending");
            }
            if (sdr != expected_sdr(token, seed, vocab_size, draws)) {
                fail("SDR of token " + std::to_string(token) + " differs from its draws");
            }
        }
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    require(out.sdrs.size() == distinct.size(), "one SDR per distinct token");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint64_t seed = in.u64();
    SeededGenerator first(seed);
    SeededGenerator second(seed);
    ScalarGenerator scalar(seed);
    require(first.key() == scalar.key(), "key expanded from the seed");

    std::vector<std::uint64_t> filled;
    while (!in.empty()) {
        switch (in.below(6)) {
            case 0: {  // a run of raw words, crossing refills
                const std::size_t count = 1 + in.below(48);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint64_t expected = scalar.draw_u64();
                    require(first.draw_u64() == expected, "draw_u64 against the scalar generator");
                    require(second.draw_u64() == expected, "same seed, same draw_u64");
                }
                break;
            }
            case 1: {
                const std::uint64_t bound = decode_bound(in);
                const std::uint64_t expected = scalar.draw_below(bound);
                const std::uint64_t value = first.draw_below(bound);
                require(value < bound, "draw_below result below its bound");
                require(value == expected, "draw_below against the scalar generator");
                require(second.draw_below(bound) == expected, "same seed, same draw_below");
                break;
            }
            case 2:  // fails before consuming anything: the lock-step continues
                require_kernel_error([&] { (void)first.draw_below(0); }, "cannot sample empty range",
                                     "draw_below(0)");
                require_kernel_error([&] { (void)second.draw_below(0); }, "cannot sample empty range",
                                     "draw_below(0)");
                break;
            case 3: {  // bulk draws consume exactly the words of single draws
                const std::uint64_t bound = decode_bound(in);
                const std::size_t count = in.below(80);
                filled.assign(count + 1, 0xA5A5A5A5A5A5A5A5ull);
                first.fill_below(bound, filled.data(), count);
                require(filled[count] == 0xA5A5A5A5A5A5A5A5ull, "fill_below writes only `count` values");
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint64_t expected = scalar.draw_below(bound);
                    require(filled[i] == expected, "fill_below against single draws");
                    require(second.draw_below(bound) == expected, "same seed, same draw_below");
                }
                break;
            }
            case 4:
                require_kernel_error(
                    [&] {
                        std::uint64_t out[2];
                        first.fill_below(0, out, 1 + in.below(2));
                    },
                    "cannot sample empty range", "fill_below with bound 0");
                break;
            default:
                fuzz_batch(in);
                break;
        }
        require(first.block_counter() == scalar.block_counter(), "block counter after the draws");
        require(second.block_counter() == scalar.block_counter(), "same seed, same block counter");
    }
    return 0;
}
