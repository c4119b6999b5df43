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
    std::size_t total = 0;
    for (const Index bit : query) {
        const auto it = postings_.find(bit);
        if (it == postings_.end()) continue;
        lists.push_back(&it->second);
        total += 1 + (it->second.rest == kNoList ? 0 : more_[it->second.rest].size());
    }

    // Hits as rank keys, in no particular order: the keys order them fully.
    const std::size_t entries = ids_.size();
    std::vector<std::uint64_t> keys;
    if (total < entries / 16) {
        sparse_hits(lists, total, min_shared, query_size, keys);
    } else if (query.size() <= 0xFFFF) {
        dense_hits<std::uint16_t>(lists, min_shared, query_size, keys);
    } else {
        dense_hits<std::uint32_t>(lists, min_shared, query_size, keys);
    }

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

void ScalableSDRMemory::sparse_hits(const std::vector<const Postings*>& lists, std::size_t total,
                                    std::uint64_t min_shared, float query_size,
                                    std::vector<std::uint64_t>& keys) const {
    // Few entries are touched: the multiset of their positions, sorted, gives
    // each one's shared count as the length of its run.
    std::vector<Entry> touched;
    touched.reserve(total);
    for (const Postings* p : lists) {
        touched.push_back(p->first);
        if (p->rest != kNoList) {
            const std::vector<Entry>& more = more_[p->rest];
            touched.insert(touched.end(), more.begin(), more.end());
        }
    }
    std::sort(touched.begin(), touched.end());
    for (std::size_t i = 0; i < touched.size();) {
        std::size_t j = i + 1;
        while (j < touched.size() && touched[j] == touched[i]) ++j;
        if (j - i >= min_shared) {
            keys.push_back(rank_key(static_cast<float>(j - i) / query_size, touched[i]));
        }
        i = j;
    }
}

template <class Count>
void ScalableSDRMemory::dense_hits(const std::vector<const Postings*>& lists,
                                   std::uint64_t min_shared, float query_size,
                                   std::vector<std::uint64_t>& keys) const {
    // One counter per entry; a count type no wider than the query needs keeps
    // the counters in cache.
    std::vector<Count> counts(ids_.size(), 0);
    const auto reach = static_cast<Count>(min_shared);
    std::vector<Entry> reached;
    const auto add = [&](Entry e) {
        // A count passes `reach` once, so each hit is recorded once.
        if (++counts[e] == reach) reached.push_back(e);
    };
    for (const Postings* p : lists) {
        add(p->first);
        if (p->rest != kNoList) {
            for (const Entry e : more_[p->rest]) add(e);
        }
    }
    keys.reserve(reached.size());
    for (const Entry e : reached) {
        keys.push_back(rank_key(static_cast<float>(counts[e]) / query_size, e));
    }
}

void ScalableSDRMemory::clear() {
    ids_.clear();
    postings_.clear();
    more_.clear();
}

Index ScalableSDRMemory::memory_count() const { return ids_.size(); }

}  // namespace orvela::sdr
