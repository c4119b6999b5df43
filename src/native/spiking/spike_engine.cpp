#include "spiking/spike_engine.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/dense_scan.hpp"  // scan_chunk
#include "common/map_walk.hpp"
#include "common/nan_bounds.hpp"

namespace orvela::spiking {

namespace {

constexpr float kCeiling = 3.0f;        // potentiation stops here
constexpr float kDepressionShare = 0.05f;
constexpr float kPruneBelow = 0.01f;    // depressed synapses under this are removed
constexpr float kNewSynapse = 0.2f;
/// Post sets whose indices are all below this are tested through a bitmap.
constexpr Index kPostBitsLimit = Index{1} << 22;

/// An integer that orders potentials (never NaN: they passed the threshold)
/// strongest first; -0.0 and 0.0 are equal potentials and get equal keys.
std::uint32_t descending_key(float potential) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(potential + 0.0f);  // -0.0 + 0.0 is 0.0
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

/// Adds each synapse's weight to its slot's potential. The slots of a row
/// are distinct, so eight synapses at a time may be loaded before any is
/// stored; each potential still gets exactly one addition.
inline void add_row(float* potentials, const SourceRow::Synapse* synapse, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        float sums[8];
        for (std::size_t k = 0; k < 8; ++k) sums[k] = potentials[synapse[i + k].slot] + synapse[i + k].weight;
        for (std::size_t k = 0; k < 8; ++k) potentials[synapse[i + k].slot] = sums[k];
    }
    for (; i < n; ++i) {
        float& p = potentials[synapse[i].slot];
        p = p + synapse[i].weight;
    }
}

/// Lists the offsets i < n (n <= scan_chunk) with p[i] >= threshold, in
/// ascending order, into `hits` (room for n + 4). Branch-free: a step's
/// candidates are a few percent of the potentials, scattered, so a branch per
/// group of values would mostly mispredict.
inline std::size_t collect_at_or_above(const float* p, std::size_t n, float threshold,
                                       std::uint32_t* hits) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Set lanes of a 4-bit mask, as offsets in order (the rest is don't-care).
    alignas(16) static constexpr std::uint32_t lanes[16][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
        {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
        {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
    static constexpr std::uint8_t set_bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    const __m128 bound = _mm_set1_ps(threshold);
    const __m128i four = _mm_set1_epi32(4);
    const __m128i eight = _mm_set1_epi32(8);
    __m128i base = _mm_setzero_si128();
    // Ordered comparisons, as the scalar test: NaN on either side fails.
    for (; i + 8 <= n; i += 8) {
        const unsigned low = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p + i), bound)));
        const unsigned high = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p + i + 4), bound)));
        const __m128i* table = reinterpret_cast<const __m128i*>(lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hits + count), _mm_add_epi32(base, _mm_load_si128(table + low)));
        count += set_bits[low];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hits + count),
                         _mm_add_epi32(_mm_add_epi32(base, four), _mm_load_si128(table + high)));
        count += set_bits[high];
        base = _mm_add_epi32(base, eight);
    }
#endif
    for (; i < n; ++i) {
        hits[count] = static_cast<std::uint32_t>(i);
        count += p[i] >= threshold ? 1 : 0;
    }
    return count;
}

}  // namespace

SpikeEngine::SpikeEngine(float decay_rate) : decay_rate_(decay_rate) {}

void SpikeEngine::set_weights(WeightMaps weights) {
    SourceRows rows(weights.size());
    // The synapses of all rows first, then their targets: propagation reads
    // only the synapses, which then lie close together (fewer pages).
    for (std::size_t r = 0; r < weights.size(); ++r) rows[r].synapses.reserve(weights[r].size());
    for (std::size_t r = 0; r < weights.size(); ++r) rows[r].targets.reserve(weights[r].size());
    for (std::size_t r = 0; r < weights.size(); ++r) {
        SourceRow& row = rows[r];
        visit_entries(weights[r], [&row](Index target, float w) {
            row.targets.push_back(target);
            row.synapses.push_back({0, w});
        });
    }
    rows_ = std::move(rows);
}

const SourceRows& SpikeEngine::get_weights() const { return rows_; }

void SpikeEngine::reset_potentials() {
    slots_.clear();
    potentials_.clear();
    neurons_.clear();
    ++epoch_;  // every row's slots are stale now
}

std::size_t SpikeEngine::find_or_add(Index t) {
    if (const std::size_t slot = slots_.find(t); slot != SlotIndex::npos) return slot;
    // Storage first, then the index entry: a failed allocation records nothing.
    const std::size_t next = potentials_.size();
    try {
        potentials_.push_back(0.0f);
        neurons_.push_back(t);
        slots_.insert(t, next, next + 1);
    } catch (...) {
        potentials_.resize(std::min(potentials_.size(), next));
        neurons_.resize(std::min(neurons_.size(), next));
        throw;
    }
    return next;
}

void SpikeEngine::resolve_and_add(SourceRow& row) {
    row.epoch = 0;  // until every slot is recorded
    bool fits = true;
    for (std::size_t i = 0; i < row.targets.size(); ++i) {
        std::size_t slot = slots_.direct(row.targets[i]);
        if (slot == SlotIndex::absent) slot = find_or_add(row.targets[i]);
        SourceRow::Synapse& synapse = row.synapses[i];
        potentials_[slot] = potentials_[slot] + synapse.weight;
        if (slot < SlotIndex::absent) {
            synapse.slot = static_cast<std::uint32_t>(slot);
        } else {
            fits = false;  // beyond 32-bit slots: this row is resolved on every visit
        }
    }
    if (fits) row.epoch = epoch_;
}

void SpikeEngine::append(SourceRow& row, Index t, float w) {
    std::uint32_t slot = 0;
    if (row.epoch == epoch_) {
        const std::size_t found = slots_.find(t);
        if (found < SlotIndex::absent) {
            slot = static_cast<std::uint32_t>(found);
        } else {
            row.epoch = 0;  // t has no potential yet: resolve the row on its next visit
        }
    }
    const std::size_t n = row.targets.size();
    if (n == row.targets.capacity() || n == row.synapses.capacity()) {
        // Grow by a quarter: rows are many and grow a few synapses at a time.
        // Both arrays have room before either changes.
        const std::size_t room = n + n / 4 + 4;
        row.targets.reserve(room);
        row.synapses.reserve(room);
    }
    row.targets.push_back(t);
    row.synapses.push_back({slot, w});
}

IndexList SpikeEngine::propagate(const IndexList& active_spikes, float threshold,
                                 Index max_spikes) {
    const float decay = decay_rate_;
    for (float& p : potentials_) p = decay * p;

    const std::size_t rows = rows_.size();
    const std::uint64_t epoch = epoch_;
    const std::size_t active = active_spikes.size();
    const Index* sources = active_spikes.data();
    // Rows lie anywhere in memory and each step visits new ones: the row
    // records are fetched kHeadAhead sources ahead, the synapses of a row
    // kRowAhead sources ahead (its record has arrived by then).
    for (std::size_t a = 0; a < std::min(active, kHeadAhead); ++a) prefetch_head(sources[a]);
    for (std::size_t a = 0; a < std::min(active, kRowAhead); ++a) prefetch_row(sources[a]);
    for (std::size_t a = 0; a < active; ++a) {
        if (a + kHeadAhead < active) prefetch_head(sources[a + kHeadAhead]);
        if (a + kRowAhead < active) prefetch_row(sources[a + kRowAhead]);
        const Index s = sources[a];
        if (s >= rows) continue;
        SourceRow& row = rows_[s];
        if (row.epoch != epoch) {
            resolve_and_add(row);
            continue;
        }
        add_row(potentials_.data(), row.synapses.data(), row.synapses.size());
    }

    candidates_.clear();
    const std::size_t stored = potentials_.size();
    std::uint32_t hits[scan_chunk + 4];
    for (std::size_t base = 0; base < stored; base += scan_chunk) {
        const std::size_t count =
            collect_at_or_above(potentials_.data() + base, std::min(scan_chunk, stored - base), threshold, hits);
        for (std::size_t h = 0; h < count; ++h) {
            const std::size_t slot = base + hits[h];
            candidates_.push_back({descending_key(potentials_[slot]), slot});
        }
    }

    const std::size_t n = candidates_.size();
    const std::size_t keep = max_spikes < n ? static_cast<std::size_t>(max_spikes) : n;
    if (keep == 0) return {};
    const Candidate* ranked = rank(keep);

    IndexList fired;
    fired.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        fired.push_back(neurons_[ranked[i].slot]);
        potentials_[ranked[i].slot] = 0.0f;
    }
    return fired;
}

const SpikeEngine::Candidate* SpikeEngine::rank(std::size_t keep) {
    const std::size_t n = candidates_.size();
    if (n < kRadixFrom) {
        // Only the first `keep` of the total order matter.
        if (keep < n) std::nth_element(candidates_.begin(), candidates_.begin() + keep, candidates_.end());
        std::sort(candidates_.begin(), candidates_.begin() + keep);
        return candidates_.data();
    }
    // Candidates were collected in slot order, so a stable sort by key (LSD
    // radix, a byte per pass) gives the (key, slot) order with no comparisons.
    std::size_t counts[4][256] = {};
    for (const Candidate& c : candidates_) {
        ++counts[0][c.key & 0xff];
        ++counts[1][(c.key >> 8) & 0xff];
        ++counts[2][(c.key >> 16) & 0xff];
        ++counts[3][c.key >> 24];
    }
    radix_scratch_.resize(n);
    Candidate* from = candidates_.data();
    Candidate* to = radix_scratch_.data();
    for (unsigned pass = 0; pass < 4; ++pass) {
        const unsigned shift = 8 * pass;
        std::size_t* count = counts[pass];
        if (count[(from[0].key >> shift) & 0xff] == n) continue;  // one byte value: order unchanged
        std::size_t next = 0;
        for (std::size_t& c : std::span(count, 256)) next += std::exchange(c, next);
        for (std::size_t i = 0; i < n; ++i) to[count[(from[i].key >> shift) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

void SpikeEngine::prefetch_head(Index s) const noexcept {
    if (s >= rows_.size()) return;
    const char* head = reinterpret_cast<const char*>(&rows_[static_cast<std::size_t>(s)]);
    __builtin_prefetch(head);
    __builtin_prefetch(head + sizeof(SourceRow) - 1);  // a record may straddle two lines
}

void SpikeEngine::prefetch_row(Index s) const noexcept {
    if (s >= rows_.size()) return;
    const SourceRow& row = rows_[static_cast<std::size_t>(s)];
    const char* data = reinterpret_cast<const char*>(row.synapses.data());
    // The first lines; the hardware follows a long row's stream on its own.
    const std::size_t bytes = std::min(row.synapses.size() * sizeof(SourceRow::Synapse), kRowPrefetchBytes);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __builtin_prefetch(data + off);
#if defined(__GNUC__)
        // Keeps the loop: holding nothing but prefetches, it would be
        // deleted as a loop without effect.
        asm volatile("" : : "r"(off));
#endif
    }
}

template <class PostSet>
void SpikeEngine::learn(const IndexList& pre_spikes, const IndexList& post_spikes, float lr, PostSet& post) {
    const std::size_t rows = rows_.size();
    const float d = lr * kDepressionShare;
    for (Index p : pre_spikes) {
        if (p >= rows) continue;
        SourceRow& row = rows_[p];
        Index* targets = row.targets.data();
        SourceRow::Synapse* synapses = row.synapses.data();
        const std::size_t n = row.targets.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Index t = targets[i];
            float w = synapses[i].weight;
            if (post.contains(t)) {
                w = cap_at(w + lr, kCeiling);
                post.mark(t);
            } else {
                w = floor_at(w - d, 0.0f);
                if (w < kPruneBelow) continue;
            }
            targets[kept] = t;
            synapses[kept] = {synapses[i].slot, w};
            ++kept;
        }
        row.targets.resize(kept);
        row.synapses.resize(kept);
        for (const Index t : post_spikes) {
            if (post.marked(t)) continue;
            post.mark(t);
            append(row, t, kNewSynapse);
        }
        post.unmark(post_spikes);
    }
}

namespace {

/// The post set of apply_stdp as two bitmaps: members, and members found in
/// the row at hand. Both are clear again when the call ends.
struct PostBits {
    std::uint64_t* bits;
    std::uint64_t* seen;
    Index bound;

    bool contains(Index t) const noexcept { return t < bound && ((bits[t / 64] >> (t % 64)) & 1) != 0; }
    void mark(Index t) noexcept { seen[t / 64] |= std::uint64_t{1} << (t % 64); }
    bool marked(Index t) const noexcept { return ((seen[t / 64] >> (t % 64)) & 1) != 0; }
    void unmark(const IndexList& post) noexcept {
        for (const Index t : post) seen[t / 64] = 0;
    }
};

/// The post set of apply_stdp for large indices: member -> found in the row.
struct PostMap {
    HashMap<Index, bool>& members;

    bool contains(Index t) const { return members.contains(t); }
    void mark(Index t) { members.find(t)->second = true; }
    bool marked(Index t) const { return members.find(t)->second; }
    void unmark(const IndexList& post) {
        for (const Index t : post) members.find(t)->second = false;
    }
};

}  // namespace

void SpikeEngine::apply_stdp(const IndexList& pre_spikes, const IndexList& post_spikes,
                             float lr) {
    if (pre_spikes.empty()) return;
    Index largest = 0;
    for (const Index t : post_spikes) largest = std::max(largest, t);
    if (largest < kPostBitsLimit) {
        // Small post indices (the usual case): one bit test per synapse.
        const std::size_t words = static_cast<std::size_t>(largest / 64 + 1);
        if (post_bits_.size() < words) {
            post_bits_.resize(words, 0);
            seen_bits_.resize(words, 0);
        }
        for (const Index t : post_spikes) post_bits_[t / 64] |= std::uint64_t{1} << (t % 64);
        PostBits post{post_bits_.data(), seen_bits_.data(), Index{words} * 64};
        try {
            learn(pre_spikes, post_spikes, lr, post);
        } catch (...) {
            for (const Index t : post_spikes) post_bits_[t / 64] = seen_bits_[t / 64] = 0;
            throw;
        }
        for (const Index t : post_spikes) post_bits_[t / 64] = 0;
        return;
    }
    post_seen_.clear();
    post_seen_.reserve(post_spikes.size());
    for (const Index t : post_spikes) post_seen_.emplace(t, false);
    PostMap post{post_seen_};
    learn(pre_spikes, post_spikes, lr, post);
}

void SpikeEngine::normalize_weights(float max_weight) {
    for (SourceRow& row : rows_) {
        for (SourceRow::Synapse& synapse : row.synapses) {
            if (synapse.weight > max_weight) synapse.weight = max_weight;
        }
    }
}

}  // namespace orvela::spiking
