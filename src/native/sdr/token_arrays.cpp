#include "sdr/token_arrays.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/interrupt.hpp"
#include "common/thread_pool.hpp"
#include "sdr/token_encoder.hpp"

namespace orvela::sdr {
namespace {

/// Distinct tokens encoded per task, and positions copied per task.
constexpr std::size_t kTokensPerTask = 32;
constexpr std::size_t kPositionsPerTask = std::size_t{1} << 16;

/// The SDRs of one task's distinct tokens, back to back.
struct EncodedChunk {
    IndexList positions;
    std::vector<std::size_t> ends;  // one past each SDR
};

}  // namespace

EncodedTokens encode_tokens(std::span<const Index> tokens, Index vocab_size, float sdr_density, Index seed) {
    const std::uint64_t draws = draw_count(vocab_size, sdr_density);
    EncodedTokens out;
    const std::size_t n = tokens.size();
    out.offsets.assign(n + 1, 0);
    if (n == 0) return out;

    // Each distinct token is encoded once, numbered in order of first occurrence.
    std::vector<std::size_t> slot(n);
    IndexList distinct;
    {
        TaskCountdown countdown;
        HashMap<Index, std::size_t> slot_of;
        slot_of.reserve(std::min<std::size_t>(n, 1 << 16));
        for_each_slice(n, countdown, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                // Read once: the caller's buffer may change under the call.
                const Index token = tokens[i];
                const auto [it, inserted] = slot_of.try_emplace(token, distinct.size());
                if (inserted) distinct.push_back(token);
                slot[i] = it->second;
            }
        });
    }

    const std::size_t workers = thread_count();
    const std::size_t chunks = task_count(distinct.size(), kTokensPerTask);
    std::vector<EncodedChunk> encoded(chunks);
    // One encoder per thread, built at its first task: a count too large to
    // hold fails there, as in the list call.
    std::vector<std::optional<TokenEncoder>> encoders(workers);
    parallel_for(chunks, workers, [&](std::size_t c, std::size_t w) {
        if (!encoders[w]) encoders[w].emplace(vocab_size, draws, seed);
        TokenEncoder& encoder = *encoders[w];
        EncodedChunk& chunk = encoded[c];
        const std::size_t first = c * kTokensPerTask;
        const std::size_t last = std::min(first + kTokensPerTask, distinct.size());
        chunk.ends.reserve(last - first);
        // Room for every draw (an SDR has at most that many positions), within reason.
        chunk.positions.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>((last - first) * std::min<std::uint64_t>(draws, vocab_size), 1 << 20)));
        TaskCountdown countdown;
        for (std::size_t t = first; t < last; ++t) {
            const std::span<const Index> sdr = encoder.encode_view(distinct[t], &countdown);
            chunk.positions.insert(chunk.positions.end(), sdr.begin(), sdr.end());
            chunk.ends.push_back(chunk.positions.size());
        }
    });

    const auto sdr_of = [&](std::size_t s) -> std::span<const Index> {
        const EncodedChunk& chunk = encoded[s / kTokensPerTask];
        const std::size_t k = s % kTokensPerTask;
        const std::size_t begin = k == 0 ? 0 : chunk.ends[k - 1];
        return {chunk.positions.data() + begin, chunk.ends[k] - begin};
    };
    std::int64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        total += static_cast<std::int64_t>(sdr_of(slot[i]).size());
        out.offsets[i + 1] = total;
    }

    check_capacity<Index>(static_cast<std::uint64_t>(total));
    out.positions.resize(static_cast<std::size_t>(total));
    // Copies in tasks of about kPositionsPerTask positions, cut at token bounds.
    std::vector<std::size_t> cuts{0};
    for (std::size_t i = 0; i < n; ++i) {
        if (out.offsets[i + 1] - out.offsets[cuts.back()] >= static_cast<std::int64_t>(kPositionsPerTask)) {
            cuts.push_back(i + 1);
        }
    }
    if (cuts.back() != n) cuts.push_back(n);
    parallel_for(cuts.size() - 1, workers, [&](std::size_t c, std::size_t) {
        interruption_point(static_cast<std::uint64_t>(1 + out.offsets[cuts[c + 1]] - out.offsets[cuts[c]]));
        for (std::size_t i = cuts[c]; i < cuts[c + 1]; ++i) {
            const std::span<const Index> sdr = sdr_of(slot[i]);
            std::memcpy(out.positions.data() + out.offsets[i], sdr.data(), sdr.size() * sizeof(Index));
        }
    });
    return out;
}

}  // namespace orvela::sdr
