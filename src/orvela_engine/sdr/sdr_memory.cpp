#include "sdr/sdr_memory.hpp"

#include <algorithm>
#include <bit>

#include "common/kernel_error.hpp"

namespace orvela::sdr {
namespace {

/// Ranking key: ascending order is score descending, then insertion order.
/// Scores are non-negative floats, whose bit patterns order like their values.
std::uint64_t rank_key(float score, std::uint32_t entry) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(score);
    return (static_cast<std::uint64_t>(0xFFFFFFFFu - bits) << 32) | entry;
}

/// Score of a key built by rank_key.
float key_score(std::uint64_t key) noexcept {
    return std::bit_cast<float>(0xFFFFFFFFu - static_cast<std::uint32_t>(key >> 32));
}

}  // namespace

ScalableSDRMemory::ScalableSDRMemory(float threshold) : threshold_(threshold) {}

void ScalableSDRMemory::add_memory(Index mem_id, const IndexList& sdr) {
    // Entries are numbered in 32 bits; the identifiers alone of that many
    // entries would take 32 GiB.
    if (ids_.size() >= kNoList) throw KernelError("capacity overflow");
    const auto entry = static_cast<Entry>(ids_.size());
    ids_.push_back(mem_id);
    std::size_t done = 0;
    try {
        for (; done < sdr.size(); ++done) {
            const auto [it, inserted] = postings_.try_emplace(sdr[done], Postings{entry, kNoList});
            if (inserted) continue;
            Postings& p = it->second;
            // Entries arrive in ascending order, so a repeated bit of this SDR
            // finds the entry already at the end of its postings.
            if (p.rest == kNoList) {
                if (p.first == entry) continue;
                more_.emplace_back(1, entry);
                p.rest = static_cast<std::uint32_t>(more_.size() - 1);
            } else {
                std::vector<Entry>& list = more_[p.rest];
                if (list.back() != entry) list.push_back(entry);
            }
        }
    } catch (...) {
        // Out of memory part-way: undo in reverse so lists made by this call
        // are released last-made first, leaving the memory as it was.
        while (done > 0) drop_last_posting(sdr[--done], entry);
        ids_.pop_back();
        throw;
    }
}

void ScalableSDRMemory::drop_last_posting(Index bit, Entry entry) noexcept {
    const auto it = postings_.find(bit);
    if (it == postings_.end()) return;
    Postings& p = it->second;
    if (p.rest == kNoList) {
        if (p.first == entry) postings_.erase(it);
        return;
    }
    std::vector<Entry>& list = more_[p.rest];
    if (list.back() != entry) return;
    list.pop_back();
    if (list.empty()) {
        if (p.rest + std::size_t{1} == more_.size()) more_.pop_back();
        p.rest = kNoList;
    }
}

std::vector<std::pair<Index, float>> ScalableSDRMemory::search(const IndexList& query_sdr,
                                                               Index top_k) const {
    std::vector<std::pair<Index, float>> result;
    if (query_sdr.empty() || top_k == 0 || ids_.empty()) return result;

    IndexList query(query_sdr);
    std::sort(query.begin(), query.end());
    query.erase(std::unique(query.begin(), query.end()), query.end());
    const float query_size = static_cast<float>(query.size());
    const auto score_of = [query_size](std::uint64_t shared) {
        return static_cast<float>(shared) / query_size;
    };

    // Every score is at least 0.0, so a threshold at or below it makes every
    // entry a hit, those sharing nothing included (a NaN threshold passes none).
    const bool everything_passes = 0.0f >= threshold_;
    // The score grows with the shared count, so hits are the entries sharing
    // at least `min_shared` bits.
    std::uint64_t min_shared = 1;
    if (!everything_passes) {
        std::uint64_t lo = 1, hi = query.size();
        if (!(score_of(hi) >= threshold_)) return result;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (score_of(mid) >= threshold_) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        min_shared = lo;
    }

    std::vector<const Postings*> lists;
    lists.reserve(query.size());
    for (const Index bit : query) {
        const auto it = postings_.find(bit);
        if (it != postings_.end()) lists.push_back(&it->second);
    }

    // Hits as rank keys, in no particular order: the keys order them fully.
    // The counters only need to reach the number of lists.
    std::vector<std::uint64_t> keys;
    if (min_shared > lists.size()) {
        // No entry can share enough bits.
    } else if (lists.size() <= 0xFF) {
        counted_hits<std::uint8_t>(lists, min_shared, query_size, keys);
    } else if (lists.size() <= 0xFFFF) {
        counted_hits<std::uint16_t>(lists, min_shared, query_size, keys);
    } else {
        counted_hits<std::uint32_t>(lists, min_shared, query_size, keys);
    }
    const std::size_t entries = ids_.size();

    const std::uint64_t wanted = top_k;
    // Entries sharing nothing score 0.0, below every touched entry, and are
    // needed only when the touched ones do not fill the result.
    const bool add_untouched = everything_passes && keys.size() < wanted;
    if (wanted < keys.size()) {
        const auto cut = keys.begin() + static_cast<std::ptrdiff_t>(wanted);
        std::nth_element(keys.begin(), cut, keys.end());
        keys.erase(cut, keys.end());
    }
    std::sort(keys.begin(), keys.end());

    result.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(wanted, add_untouched ? entries : keys.size())));
    for (const std::uint64_t key : keys) {
        result.emplace_back(ids_[static_cast<Entry>(key)], key_score(key));
    }
    if (add_untouched) {
        // Every touched entry is a hit here, so the keys name them all.
        std::vector<Entry> touched;
        touched.reserve(keys.size());
        for (const std::uint64_t key : keys) touched.push_back(static_cast<Entry>(key));
        std::sort(touched.begin(), touched.end());
        const float zero = 0.0f / query_size;
        std::size_t t = 0;
        for (std::size_t e = 0; e < entries && result.size() < wanted; ++e) {
            if (t < touched.size() && touched[t] == e) {
                ++t;
                continue;
            }
            result.emplace_back(ids_[e], zero);
        }
    }
    return result;
}

template <class Count>
void ScalableSDRMemory::counted_hits(const std::vector<const Postings*>& lists, std::uint64_t min_shared,
                                     float query_size, std::vector<std::uint64_t>& keys) const {
    // The postings are ascending, so the entries are counted a block at a
    // time, each list's cursor advancing through the block: the block's
    // counters stay in the first-level cache however many entries there
    // are, and each posting costs one sequential read and one increment.
    constexpr std::size_t kBlock = 16384 / sizeof(Count);
    struct Cursor {
        Entry first;        ///< the inline posting, or kNoList once counted
        const Entry* next;  ///< the other postings not counted yet
        const Entry* end;
    };
    std::vector<Cursor> cursors;
    cursors.reserve(lists.size());
    std::size_t total = 0;
    for (const Postings* p : lists) {
        const Entry* more = nullptr;
        std::size_t count = 0;
        if (p->rest != kNoList) {
            more = more_[p->rest].data();
            count = more_[p->rest].size();
        }
        cursors.push_back({p->first, more, more + count});
        total += 1 + count;
    }
    const auto next_entry = [](const Cursor& c) -> Entry {
        if (c.first != kNoList) return c.first;
        return c.next != c.end ? *c.next : kNoList;
    };
    // Where many postings fall in each block, the counters are checked by a
    // pass over the block afterwards; where few do, as each one is counted.
    const bool scan_blocks = total >= ids_.size() / 8;

    std::vector<Count> counts(kBlock, 0);
    std::vector<Entry> reached;
    const auto reach = static_cast<Count>(min_shared);
    for (;;) {
        // The next block starts at the smallest posting not counted yet.
        Entry base = kNoList;
        for (const Cursor& c : cursors) base = std::min(base, next_entry(c));
        if (base == kNoList) break;
        const std::uint64_t limit = std::uint64_t{base} + kBlock;
        Count* const at = counts.data();  // at[e - base] counts entry e
        reached.clear();
        for (Cursor& c : cursors) {
            if (c.first != kNoList) {
                if (c.first >= limit) continue;
                // A count passes `reach` once, so each hit is recorded once.
                if (++at[c.first - base] == reach && !scan_blocks) reached.push_back(c.first);
                c.first = kNoList;
            }
            const Entry* stop = c.end;
            if (c.next != c.end && c.end[-1] >= limit) stop = std::lower_bound(c.next, c.end, limit);
            if (scan_blocks) {
                for (const Entry* e = c.next; e != stop; ++e) ++at[*e - base];
            } else {
                for (const Entry* e = c.next; e != stop; ++e) {
                    if (++at[*e - base] == reach) reached.push_back(*e);
                }
            }
            c.next = stop;
        }
        if (scan_blocks) {
            const std::size_t span = std::min<std::size_t>(kBlock, ids_.size() - base);
            for (std::size_t i = 0; i < span; ++i) {
                if (at[i] >= reach) reached.push_back(static_cast<Entry>(base + i));
            }
        }
        for (const Entry e : reached) keys.push_back(rank_key(static_cast<float>(at[e - base]) / query_size, e));
        std::fill(counts.begin(), counts.end(), Count{0});
    }
}

void ScalableSDRMemory::clear() {
    ids_.clear();
    postings_.clear();
    more_.clear();
}

Index ScalableSDRMemory::memory_count() const { return ids_.size(); }

}  // namespace orvela::sdr
