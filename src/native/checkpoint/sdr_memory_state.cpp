// ScalableSDRMemory: threshold; u64 entry count and the entries' identifiers
// in insertion order (ties in search follow it); then the stored SDRs as the
// memory keeps them, by bit: u64 bit count, and per bit its u64 index, a u32
// count and the positions (u32, strictly ascending) of the entries holding it.
// An SDR position costs 4 bytes, each distinct bit 12 more.
#include "checkpoint/state_codec.hpp"
#include "common/map_walk.hpp"

namespace orvela::checkpoint {

using sdr::ScalableSDRMemory;

namespace {

constexpr std::uint64_t bit_bytes(std::uint64_t postings) noexcept { return 8 + 4 + 4 * postings; }

}  // namespace

template <>
std::uint64_t StateCodec<ScalableSDRMemory>::body_size(const ScalableSDRMemory& state) {
    std::uint64_t bytes = 4 + 8 + 8 * std::uint64_t{state.ids_.size()} + 8;
    visit_entries(state.postings_, [&](Index, const ScalableSDRMemory::Postings& p) {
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
    visit_entries(state.postings_, [&](Index bit, const ScalableSDRMemory::Postings& p) {
        const std::vector<ScalableSDRMemory::Entry>* more =
            p.rest == ScalableSDRMemory::kNoList ? nullptr : &state.more_[p.rest];
        const std::size_t count = 1 + (more ? more->size() : 0);
        out.put(std::uint64_t{bit});
        out.put(static_cast<std::uint32_t>(count));
        const auto entries = out.array<std::uint32_t>(count);
        entries.set(0, p.first);
        if (more) entries.set_all(more->data(), more->size(), 1);
    });
}

template <>
ScalableSDRMemory StateCodec<ScalableSDRMemory>::read(Reader& in) {
    using Entry = ScalableSDRMemory::Entry;
    ScalableSDRMemory state(in.get<float>("threshold"));
    const auto n = in.get<std::uint64_t>("the entry count");
    // add_memory refuses to number an entry kNoList or above.
    if (n > ScalableSDRMemory::kNoList) in.fail(std::to_string(n) + " entries are more than a memory holds");
    const auto ids = in.array<std::uint64_t>(n, "the entry identifiers");
    state.ids_.resize(static_cast<std::size_t>(n));
    ids.copy_to(state.ids_.data(), static_cast<std::size_t>(n));

    const auto bits = in.get<std::uint64_t>("the bit count");
    in.require(bits, bit_bytes(1), "the stored bits");
    state.postings_.reserve(static_cast<std::size_t>(bits));
    for (std::uint64_t b = 0; b < bits; ++b) {
        const auto bit = in.get<std::uint64_t>("a bit");
        const auto count = in.get<std::uint32_t>("a bit's entry count");
        if (count == 0) in.fail("bit " + std::to_string(bit) + " is held by no entry");
        const auto entries = in.array<std::uint32_t>(count, "a bit's entries");
        ScalableSDRMemory::Postings postings{entries[0], ScalableSDRMemory::kNoList};
        if (postings.first >= n) {
            in.fail("bit " + std::to_string(bit) + " names entry " + std::to_string(postings.first) + " of " +
                    std::to_string(n));
        }
        if (count > 1) {
            std::vector<Entry> rest(count - 1);
            entries.copy_to(rest.data(), count - 1, 1);
            Entry previous = postings.first;
            for (const Entry e : rest) {
                if (e <= previous) in.fail("the entries of bit " + std::to_string(bit) + " are not strictly ascending");
                previous = e;
            }
            if (previous >= n) {
                in.fail("bit " + std::to_string(bit) + " names entry " + std::to_string(previous) + " of " +
                        std::to_string(n));
            }
            postings.rest = static_cast<std::uint32_t>(state.more_.size());
            state.more_.push_back(std::move(rest));
        }
        if (!state.postings_.emplace(bit, postings).second) in.fail("bit " + std::to_string(bit) + " is stored twice");
    }
    return state;
}

}  // namespace orvela::checkpoint
