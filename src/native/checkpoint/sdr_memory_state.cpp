// ScalableSDRMemory: threshold; u64 entry count and the entries' identifiers
// in insertion order (ties in search follow it); then the stored SDRs as the
// memory keeps them, by bit: u64 bit count, and per bit its u64 index, a u32
// count and the positions (u32, strictly ascending) of the entries holding it.
// Bits are written ascending; the reader takes any order of bits.
// An SDR position costs 4 bytes, each distinct bit 12 more.
//
// Arrays: threshold (0-d float32); ids (uint64) in insertion order; the
// SDRs by entry: offsets (uint64, entries + 1) and positions (uint64 bits,
// ascending within an entry): entry i holds positions[offsets[i]:offsets[i+1]].
#include <algorithm>

#include "checkpoint/state_codec.hpp"
#include "common/map_walk.hpp"

namespace orvela::checkpoint {

using sdr::ScalableSDRMemory;

namespace {

// Turns an SDR memory into a byte record or named arrays and rebuilds it from either. The memory
// files entries by bit: a posting holds its first entry inline and, unless `rest` is kNoList, the
// later ones in the list more_[rest]. The record keeps that by-bit shape, so write and read follow
// the postings directly, while to_arrays transposes them to one span per entry and from_arrays
// transposes back. Both ways in leave the entries of a bit strictly ascending, and body_size adds
// up the bytes that write puts out.
constexpr Field kLayout[] = {
    field<float>("threshold", true),
    field<std::uint64_t>("ids"),
    field<std::uint64_t>("offsets"),
    field<std::uint64_t>("positions"),
};

// Eight bytes of bit index, four of count, four per entry: a bit held by one entry takes 16 bytes,
// by three entries 24.
constexpr std::uint64_t bit_bytes(std::uint64_t postings) noexcept { return 8 + 4 + 4 * postings; }

}  // namespace

/// add_memory refuses to number an entry kNoList or above.
static void check_entry_count(std::uint64_t n) {
    // Exactly 0xFFFFFFFF entries still pass, since numbering starts at 0 and the last is then
    // 0xFFFFFFFE. The bound also lets an entry number fit the u32 positions of the record.
    if (n > 0xFFFFFFFFu) throw StateRuleError{"ids", std::to_string(n) + " entries are more than a memory holds"};
}

template <>
std::span<const Field> StateCodec<ScalableSDRMemory>::layout() {
    return kLayout;
}

/// The bits of `state` with their postings, bits ascending.
template <class Postings>
static auto sorted_bits(const Postings& postings) {
    // The pairs copy the posting itself, not the list it points to: `rest` still indexes more_ of
    // the same state, so callers need that state beside the result.
    std::vector<std::pair<Index, typename Postings::mapped_type>> out;
    out.reserve(postings.size());
    visit_entries(postings, [&out](Index bit, const auto& p) { out.emplace_back(bit, p); });
    // Bits are map keys and therefore distinct, so comparing them alone fixes the order. Without
    // the sort the output would follow the table's iteration order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

template <>
std::uint64_t StateCodec<ScalableSDRMemory>::body_size(const ScalableSDRMemory& state) {
    // Threshold 4, entry count 8, identifiers 8 each, bit count 8. Two entries sharing one bit
    // give 4 + 8 + 16 + 8 = 36 here, and the loop adds 20 for the bit, 56 in all.
    std::uint64_t bytes = 4 + 8 + 8 * std::uint64_t{state.ids_.size()} + 8;
    visit_entries(state.postings_, [&](Index, const ScalableSDRMemory::Postings& p) {
        // The 1 stands for the inline entry, which is not in the list.
        bytes += bit_bytes(1 + (p.rest == ScalableSDRMemory::kNoList ? 0 : state.more_[p.rest].size()));
    });
    return bytes;
}

template <>
void StateCodec<ScalableSDRMemory>::write(const ScalableSDRMemory& state, Writer& out) {
    out.put(state.threshold_);
    const std::size_t n = state.ids_.size();
    out.put(std::uint64_t{n});
    out.array<std::uint64_t>(n).set_all(state.ids_.data(), n);
    out.put(std::uint64_t{state.postings_.size()});
    for (const auto& [bit, p] : sorted_bits(state.postings_)) {
        const std::vector<ScalableSDRMemory::Entry>* more =
            p.rest == ScalableSDRMemory::kNoList ? nullptr : &state.more_[p.rest];
        const std::size_t count = 1 + (more ? more->size() : 0);
        out.put(std::uint64_t{bit});
        out.put(static_cast<std::uint32_t>(count));
        const auto entries = out.array<std::uint32_t>(count);
        // The inline entry goes to place 0 and the list follows from place 1: first 2 with list
        // {5, 9} is written as 2, 5, 9, which keeps the ascending order read insists on.
        entries.set(0, p.first);
        if (more) entries.set_all(more->data(), more->size(), 1);
    }
}

template <>
ScalableSDRMemory StateCodec<ScalableSDRMemory>::read(Reader& in) {
    using Entry = ScalableSDRMemory::Entry;
    ScalableSDRMemory state(in.get<float>("threshold"));
    const auto n = in.get<std::uint64_t>("the entry count");
    check_entry_count(n);
    const auto ids = in.array<std::uint64_t>(n, "the entry identifiers");
    state.ids_.resize(static_cast<std::size_t>(n));
    ids.copy_to(state.ids_.data(), static_cast<std::size_t>(n));

    const auto bits = in.get<std::uint64_t>("the bit count");
    // No bit takes less than 16 bytes, so the claimed count is tested against that minimum before
    // the table is reserved by it.
    in.require(bits, bit_bytes(1), "the stored bits");
    state.postings_.reserve(static_cast<std::size_t>(bits));
    for (std::uint64_t b = 0; b < bits; ++b) {
        const auto bit = in.get<std::uint64_t>("a bit");
        const auto count = in.get<std::uint32_t>("a bit's entry count");
        // Has to come before entries[0] is read. A posting could not express an empty list anyway,
        // as its first entry is inline.
        if (count == 0) in.fail("bit " + std::to_string(bit) + " is held by no entry");
        const auto entries = in.array<std::uint32_t>(count, "a bit's entries");
        ScalableSDRMemory::Postings postings{entries[0], ScalableSDRMemory::kNoList};
        // For a bit with a single entry this is the only range test; longer lists are tested again
        // at their largest entry.
        if (postings.first >= n) {
            in.fail("bit " + std::to_string(bit) + " names entry " + std::to_string(postings.first) + " of " +
                    std::to_string(n));
        }
        if (count > 1) {
            std::vector<Entry> rest(count - 1);
            entries.copy_to(rest.data(), count - 1, 1);
            // Starting from the inline entry makes the comparison span the seam between it and the
            // list: first 4 followed by 4 or 3 is refused at the first step.
            Entry previous = postings.first;
            for (const Entry e : rest) {
                if (e <= previous) in.fail("the entries of bit " + std::to_string(bit) + " are not strictly ascending");
                previous = e;
            }
            // In an ascending list the last entry is the largest, so one test bounds them all.
            // With n = 3, the list 0, 1, 3 fails on entry 3.
            if (previous >= n) {
                in.fail("bit " + std::to_string(bit) + " names entry " + std::to_string(previous) + " of " +
                        std::to_string(n));
            }
            // Taken before the push, the size is the index the new list is about to get.
            postings.rest = static_cast<std::uint32_t>(state.more_.size());
            state.more_.push_back(std::move(rest));
        }
        // emplace leaves an existing key alone and reports false, which is how a repeated bit is
        // noticed whatever order the bits come in.
        if (!state.postings_.emplace(bit, postings).second) in.fail("bit " + std::to_string(bit) + " is stored twice");
    }
    return state;
}

// Transposes by counting: one pass over the postings counts the bits of each entry, a running sum
// turns the counts into offsets, and a second pass drops each bit into its entry's span.
template <>
NamedArrays StateCodec<ScalableSDRMemory>::to_arrays(const ScalableSDRMemory& state) {
    NamedArrays out = start_arrays(ClassTag::ScalableSDRMemory);
    out.push_back(scalar_array("threshold", state.threshold_));
    const std::size_t n = state.ids_.size();
    // Positions per entry, then each entry's bits in ascending bit order.
    ArrayBuffer<std::uint64_t> offsets(n + 1);
    std::fill(offsets.begin(), offsets.end(), 0);
    const auto bits = sorted_bits(state.postings_);
    auto for_each_entry = [&state](const ScalableSDRMemory::Postings& p, auto&& f) {
        f(p.first);
        if (p.rest != ScalableSDRMemory::kNoList) {
            for (const auto e : state.more_[p.rest]) f(e);
        }
    };
    // Counting one place to the right makes the running sum yield starts. Entries with 2, 0 and 1
    // bits count as 0, 2, 0, 1 and sum to 0, 2, 2, 3, so entry 1 has an empty span.
    for (const auto& [bit, p] : bits) for_each_entry(p, [&offsets](std::uint32_t e) { ++offsets[e + 1]; });
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    ArrayBuffer<std::uint64_t> positions(offsets[n]);
    // The next free place of each entry, without the final offset, which is the total. The offsets
    // themselves must stay unchanged because they are exported. With no entries, offsets is just
    // {0} and the cursor is empty.
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const auto& [bit, p] : bits) {
        // Bits are visited in ascending order, so each entry's span comes out ascending without a
        // sort of its own.
        for_each_entry(p, [&, b = bit](std::uint32_t e) { positions[cursor[e]++] = b; });
    }
    out.push_back({"ids", false, identifiers(state)});
    out.push_back({"offsets", false, std::move(offsets)});
    out.push_back({"positions", false, std::move(positions)});
    return out;
}

template <>
ArrayBuffer<std::uint64_t> StateCodec<ScalableSDRMemory>::identifiers(const ScalableSDRMemory& state) {
    return ArrayBuffer<std::uint64_t>(state.ids_.begin(), state.ids_.end());
}

template <>
ScalableSDRMemory StateCodec<ScalableSDRMemory>::from_arrays(const ArrayInput& in) {
    using Entry = ScalableSDRMemory::Entry;
    const auto ids = in.array<std::uint64_t>("ids");
    const auto offsets = in.array<std::uint64_t>("offsets");
    const auto positions = in.array<std::uint64_t>("positions");
    check_entry_count(ids.size());
    check_same_length(ids.size() + 1, "ids (plus one)", offsets.size(), "offsets");
    // Makes the loops below stay in bounds: offsets never decrease and end at positions.size(), so
    // `k` needs no further test.
    check_indptr(offsets, positions.size(), "offsets", "positions");

    ScalableSDRMemory state(in.scalar<float>("threshold"));
    state.ids_.assign(ids.begin(), ids.end());
    // An upper bound on the distinct bits, reached when no two entries share one.
    state.postings_.reserve(positions.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto entry = static_cast<Entry>(i);
        for (auto k = static_cast<std::size_t>(offsets[i]); k < offsets[i + 1]; ++k) {
            const Index bit = positions[k];
            // A bit seen for the first time stores this entry inline and is done; otherwise the
            // existing posting is returned for extension.
            const auto [it, inserted] = state.postings_.try_emplace(bit, ScalableSDRMemory::Postings{entry, ScalableSDRMemory::kNoList});
            if (inserted) continue;
            ScalableSDRMemory::Postings& p = it->second;
            // Entries arrive in ascending order: a bit repeated in this entry
            // finds it at the end of its postings.
            const Entry last = p.rest == ScalableSDRMemory::kNoList ? p.first : state.more_[p.rest].back();
            if (last == entry) {
                throw StateRuleError{"positions", "entry " + std::to_string(i) + " holds bit " + std::to_string(bit) +
                                                      " twice"};
            }
            // The second holder of a bit opens its list and later ones append. Bit 7 in entries 0,
            // 2 and 5 becomes first 0, then list {2}, then {2, 5}.
            if (p.rest == ScalableSDRMemory::kNoList) {
                state.more_.emplace_back(1, entry);
                p.rest = static_cast<std::uint32_t>(state.more_.size() - 1);
            } else {
                state.more_[p.rest].push_back(entry);
            }
        }
    }
    return state;
}

}  // namespace orvela::checkpoint
