// WinnerSet: the deduplicated winners of one weight update, with a cheap
// membership test.
//
// The update asks "is this expert a winner?" once per weight it visits.
// Winners are almost always expert indices below a few thousand, so those are
// tested with a bitset; if any winner is larger, the test falls back to a
// binary search over the sorted winners. The buffers are kept between calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace orvela::routing {

class WinnerSet {
public:
    /// Replaces the set with the distinct values of `winners`.
    void assign(const IndexList& winners) {
        members_.assign(winners.begin(), winners.end());
        std::sort(members_.begin(), members_.end());
        members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
        bits_.clear();
        if (members_.empty() || members_.back() >= kBitsetLimit) return;
        bits_.assign(static_cast<std::size_t>(members_.back() / 64 + 1), 0);
        for (const Index e : members_) bits_[e / 64] |= std::uint64_t{1} << (e % 64);
    }

    /// Whether `e` is one of the winners.
    bool contains(Index e) const {
        if (!bits_.empty()) return e / 64 < bits_.size() && ((bits_[e / 64] >> (e % 64)) & 1) != 0;
        return std::binary_search(members_.begin(), members_.end(), e);
    }

    /// The winners in ascending order.
    const IndexList& members() const noexcept { return members_; }

private:
    static constexpr Index kBitsetLimit = 4096;

    IndexList members_;
    std::vector<std::uint64_t> bits_;  // empty: use binary search
};

}  // namespace orvela::routing
