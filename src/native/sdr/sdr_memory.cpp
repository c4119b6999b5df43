#include "sdr/sdr_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// Entries tested at once by any_reaches.
constexpr std::size_t kChunk = 32;

/// Whether one of the kChunk counters at `at` is at least `reach` (1 or more).
template <class Count>
bool any_reaches(const Count* at, Count reach) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(Count) <= 2) {
        // Saturating subtraction leaves a lane non-zero exactly where the
        // counter exceeds reach - 1.
        const std::size_t lanes = 16 / sizeof(Count);
        __m128i below, acc = _mm_setzero_si128();
        if constexpr (sizeof(Count) == 1) {
            below = _mm_set1_epi8(static_cast<char>(reach - 1));
        } else {
            below = _mm_set1_epi16(static_cast<short>(reach - 1));
        }
        for (std::size_t j = 0; j < kChunk; j += lanes) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j));
            if constexpr (sizeof(Count) == 1) {
                acc = _mm_or_si128(acc, _mm_subs_epu8(v, below));
            } else {
                acc = _mm_or_si128(acc, _mm_subs_epu16(v, below));
            }
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF;
    }
#endif
    Count high = 0;
    for (std::size_t j = 0; j < kChunk; ++j) high = std::max(high, at[j]);
    return high >= reach;
}

/// `at` moved back by `base` counters, so that entry e's counter is
/// result[e] for the entries of the block starting at `base`.
template <class Count>
Count* biased(Count* at, std::uint32_t base) noexcept {
    return reinterpret_cast<Count*>(reinterpret_cast<std::uintptr_t>(at) - std::uintptr_t{base} * sizeof(Count));
}

constexpr std::ptrdiff_t kAheadLines = 6;

/// One increment per posting in [e, stop).
template <class Count, class Entry>
void count_postings(Count* by_entry, const Entry* e, const Entry* stop) noexcept {
    // A cache line of postings at a time, fetching a few lines ahead.
    constexpr std::ptrdiff_t kLine = 64 / sizeof(Entry);
    for (; stop - e >= kLine; e += kLine) {
        __builtin_prefetch(e + kAheadLines * kLine);
        for (std::ptrdiff_t j = 0; j < kLine; j += 4) {
            const Entry e0 = e[j], e1 = e[j + 1], e2 = e[j + 2], e3 = e[j + 3];
            ++by_entry[e0];
            ++by_entry[e1];
            ++by_entry[e2];
            ++by_entry[e3];
        }
    }
    for (; stop - e >= 4; e += 4) {
        const Entry e0 = e[0], e1 = e[1], e2 = e[2], e3 = e[3];
        ++by_entry[e0];
        ++by_entry[e1];
        ++by_entry[e2];
        ++by_entry[e3];
    }
    for (; e != stop; ++e) ++by_entry[*e];
}

/// Fetches the start of a run counted a few runs later: the runs lie apart
/// in memory.
template <class Run>
void prefetch_run(const std::vector<Run>& runs, std::size_t k) noexcept {
    constexpr std::size_t kAhead = 4;
    if (k + kAhead < runs.size()) {
        const auto* later = runs[k + kAhead].next;
        __builtin_prefetch(later);
        __builtin_prefetch(later + 16);
    }
}

}  // namespace

ScalableSDRMemory::ScalableSDRMemory(float threshold) : threshold_(threshold) {}

void ScalableSDRMemory::add_memory(Index mem_id, const IndexList& sdr) {
    // Entries are numbered in 32 bits; the identifiers alone of that many
    // entries would take 32 GiB.
    if (ids_.size() >= kNoList) throw KernelError("capacity overflow");
    const auto entry = static_cast<Entry>(ids_.size());
    ids_.push_back(mem_id);
    // The lists touched lie anywhere in memory, each a likely cache miss, so
    // the positions go in groups and in three passes: find the bits (and
    // fetch their list headers), fetch the lists' ends, then append. The
    // misses of a group overlap instead of following one another.
    constexpr std::size_t kGroup = 64;
    Postings* found[kGroup];
    try {
        for (std::size_t from = 0; from < sdr.size(); from += kGroup) {
            const std::size_t n = std::min(kGroup, sdr.size() - from);
            const Index* bits = sdr.data() + from;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t buckets = postings_.bucket_count();
                const auto [it, inserted] = postings_.try_emplace(bits[i], Postings{entry, kNoList});
                if (postings_.bucket_count() != buckets) {
                    // Grown: the entries found so far have moved.
                    for (std::size_t j = 0; j < i; ++j) {
                        if (found[j] != nullptr) found[j] = &postings_.find(bits[j])->second;
                    }
                }
                // A new bit holds this entry inline: nothing more to do.
                found[i] = inserted ? nullptr : &it->second;
                if (!inserted && it->second.rest != kNoList) __builtin_prefetch(&more_[it->second.rest]);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (found[i] == nullptr || found[i]->rest == kNoList) continue;
                const std::vector<Entry>& list = more_[found[i]->rest];
                __builtin_prefetch(list.data() + list.size() - 1, 1);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (found[i] == nullptr) continue;
                Postings& p = *found[i];
                // Entries arrive in ascending order, so a repeated bit of this
                // SDR finds the entry already at the end of its postings.
                if (p.rest == kNoList) {
                    if (p.first == entry) continue;
                    more_.emplace_back(1, entry);
                    p.rest = static_cast<std::uint32_t>(more_.size() - 1);
                } else {
                    std::vector<Entry>& list = more_[p.rest];
                    if (list.back() != entry) list.push_back(entry);
                }
            }
        }
    } catch (...) {
        // Out of memory part-way: undo in reverse so lists made by this call
        // are released last-made first, leaving the memory as it was. Bits
        // not reached yet do not hold the entry and are left alone.
        for (std::size_t i = sdr.size(); i > 0; --i) drop_last_posting(sdr[i - 1], entry);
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
    // time, each run's cursor advancing through the block: the counters of
    // a block stay in the first-level cache however many entries there are
    // (8-bit counters, widened after every 255 runs where more lists meet),
    // and each posting costs one sequential read and one increment.
    std::vector<Run> runs;
    runs.reserve(2 * lists.size());
    std::size_t total = 0;
    for (const Postings* p : lists) {
        runs.push_back({&p->first, &p->first + 1});
        if (p->rest != kNoList) {
            const std::vector<Entry>& more = more_[p->rest];
            runs.push_back({more.data(), more.data() + more.size()});
            total += more.size();
        }
    }
    total += lists.size();
    const std::size_t entries = ids_.size();
    // Where many postings fall in each block, the counters are checked by a
    // pass over the block afterwards; where few do, as each one is counted.
    const bool scan_blocks = total >= entries / 8;
    // With counters wider than 8 bits, a scanned block is counted in 8-bit
    // counters 255 runs at a time, each round added into the block's counts.
    constexpr bool kWiden = sizeof(Count) > 1;

    // A block never holds more entries than the memory.
    const std::size_t block = std::min(kBlock, entries);
    std::vector<Count> counts(block, 0);
    std::vector<std::uint8_t> narrow(kWiden && scan_blocks ? block : 0, 0);
    std::vector<Entry> reached;
    std::vector<Run> counted;  // the postings counted in the block (sparse blocks)
    if (!scan_blocks) counted.reserve(runs.size());
    const auto reach = static_cast<Count>(min_shared);
    // The first entry of the next block: the smallest posting not counted
    // yet, or the next entry in turn where blocks are scanned anyway.
    Entry base = 0;
    if (!scan_blocks) {
        base = kNoList;
        for (const Run& r : runs) base = std::min(base, *r.next);
    }
    while (base < entries) {
        const std::uint64_t limit = std::uint64_t{base} + kBlock;
        const std::size_t span = std::min<std::size_t>(kBlock, entries - base);
        Count* const at = counts.data();  // at[e - base] counts entry e
        reached.clear();
        counted.clear();
        Entry next_base = kNoList;
        // Moves `r` to its first posting at or past `limit` and returns the
        // postings passed over, which fall in this block.
        const auto take = [&](Run& r) -> Run {
            const Entry* e = r.next;
            const Entry* stop = r.end;
            if (e != stop && stop[-1] >= limit) {
                stop = *e >= limit ? e : std::lower_bound(e, stop, static_cast<Entry>(limit));
                next_base = std::min(next_base, *stop);
            }
            r.next = stop;
            return {e, stop};
        };
        if (!scan_blocks) {
            Count* const by_entry = biased(at, base);
            for (Run& r : runs) {
                const Run part = take(r);
                if (part.next == part.end) continue;
                counted.push_back(part);
                // A count passes `reach` once, so each hit is recorded once.
                for (const Entry* e = part.next; e != part.end; ++e) {
                    if (++by_entry[*e] == reach) reached.push_back(*e);
                }
            }
            for (const Entry e : reached) {
                keys.push_back(rank_key(static_cast<float>(at[e - base]) / query_size, e));
            }
            // Few counters were touched: clear just those.
            for (const Run& part : counted) {
                for (const Entry* e = part.next; e != part.end; ++e) by_entry[*e] = 0;
            }
            base = next_base;
            continue;
        }

        if constexpr (kWiden) {
            std::uint8_t* const small = biased(narrow.data(), base);
            for (std::size_t from = 0; from < runs.size(); from += 255) {
                const std::size_t to = std::min(runs.size(), from + 255);
                for (std::size_t k = from; k < to; ++k) {
                    prefetch_run(runs, k);
                    const Run part = take(runs[k]);
                    count_postings(small, part.next, part.end);
                }
                for (std::size_t i = 0; i < span; ++i) at[i] = static_cast<Count>(at[i] + narrow[i]);
                std::fill(narrow.begin(), narrow.begin() + static_cast<std::ptrdiff_t>(span), std::uint8_t{0});
            }
        } else {
            Count* const by_entry = biased(at, base);
            for (std::size_t k = 0; k < runs.size(); ++k) {
                prefetch_run(runs, k);
                const Run part = take(runs[k]);
                count_postings(by_entry, part.next, part.end);
            }
        }
        // Whole chunks are tested at once; the rare chunk holding a hit is
        // then walked.
        std::size_t i = 0;
        for (; i + kChunk <= span; i += kChunk) {
            if (!any_reaches(at + i, reach)) continue;
            for (std::size_t j = i; j < i + kChunk; ++j) {
                if (at[j] >= reach) reached.push_back(static_cast<Entry>(base + j));
            }
        }
        for (; i < span; ++i) {
            if (at[i] >= reach) reached.push_back(static_cast<Entry>(base + i));
        }
        for (const Entry e : reached) keys.push_back(rank_key(static_cast<float>(at[e - base]) / query_size, e));
        std::fill(counts.begin(), counts.end(), Count{0});
        base = static_cast<Entry>(std::min<std::uint64_t>(limit, kNoList));
    }
}

void ScalableSDRMemory::clear() {
    ids_.clear();
    postings_.clear();
    more_.clear();
}

Index ScalableSDRMemory::memory_count() const { return ids_.size(); }

}  // namespace orvela::sdr
