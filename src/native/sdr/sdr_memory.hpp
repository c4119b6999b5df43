// ScalableSDRMemory: an associative memory of SDRs searched by query coverage.
//
// Entries are kept in insertion order as (identifier, distinct bits); a search
// scores every entry by the share of the query's distinct bits it holds and
// ranks the hits best first, ties in insertion order. The bits live only in an
// inverted index from bit to the ascending entries that hold it, so a search
// counts shared bits just for the entries holding one of the query's bits;
// entries sharing nothing are listed only when the threshold lets a score of
// 0.0 through. Results equal those of scanning every entry in turn.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/state_access.hpp"
#include "common/types.hpp"

namespace orvela::sdr {

class ScalableSDRMemory {
    friend struct checkpoint::StateCodec<ScalableSDRMemory>;

public:
    explicit ScalableSDRMemory(float threshold);

    void add_memory(Index mem_id, const IndexList& sdr);
    std::vector<std::pair<Index, float>> search(const IndexList& query_sdr, Index top_k) const;
    void clear();
    Index memory_count() const;

private:
    /// Position of an entry in insertion order.
    using Entry = std::uint32_t;
    static constexpr Entry kNoList = 0xFFFFFFFFu;

    /// Entries holding one bit, ascending: the first inline, the others (if
    /// any) in `more_[rest]`. A bit held once costs no list of its own.
    struct Postings {
        Entry first;
        std::uint32_t rest;
    };

    /// Ascending postings [next, end) of one list, or the part not counted yet.
    struct Run {
        const Entry* next;
        const Entry* end;
    };
    /// Entries counted at a time by a search: 32 KiB of 8-bit counters.
    static constexpr std::size_t kBlock = 32768;

    /// Removes `entry` from the postings of `bit` if it is the last one there.
    void drop_last_posting(Index bit, Entry entry) noexcept;
    /// Appends the rank keys of the entries sharing at least `min_shared`
    /// of the query's bits (one list of postings per bit found), counting in
    /// `Count`, which must hold the number of lists.
    template <class Count>
    void counted_hits(const std::vector<const Postings*>& lists, std::uint64_t min_shared,
                      float query_size, std::vector<std::uint64_t>& keys) const;

    float threshold_;
    std::vector<Index> ids_;
    HashMap<Index, Postings> postings_;
    std::vector<std::vector<Entry>> more_;
};

}  // namespace orvela::sdr
