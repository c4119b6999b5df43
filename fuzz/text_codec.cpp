// Fuzz target: the text model's codec (TextEncoder, TextDecoder).
//
// The first byte picks a mode:
// - round trip: the next bytes pick a level, a table budget (the minimum or
//   a little above it, so that both layouts near the minimum come up and a
//   run stays fast), the lengths of the encoder's chunks and of the
//   decoder's calls; the rest is the data. The data is coded in one call and
//   again in chunks (empty ones too): both must give the same bytes and the
//   same cost. Decoding the coded bytes in calls of decode(n) (n = 0 too)
//   must give the data back (a whole stream is never cut short); decoding
//   past its end gives at most the bytes asked for.
// - payload: the next bytes pick a level, a budget and a length; the whole
//   input is a payload handed to a decoder, which decodes up to that many
//   bytes (garbage in: any bytes come out, nothing may crash or read out of
//   bounds; once the payload holds no more bits, decoding gives nothing).
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "model/text_codec.hpp"

namespace {

using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::require;
namespace model = orvela::model;

constexpr std::size_t kMaxData = 8192;

const model::LevelConfig& pick_level(Input& in) {
    const auto& all = model::levels();
    return all[in.below(all.size())];
}

/// The minimum budget, or up to about 1 MiB above it: past 8 MiB + 321 kB
/// the history and match tables double, below it they do not.
std::uint64_t pick_memory(Input& in) {
    const std::uint8_t b = in.byte();
    if (b < 0x80) return model::kMinMemory;
    if (b < 0xC0) return model::kMinMemory + (b - 0x80) * 12345u;  // odd sizes, first layout and across
    return model::kMinMemory + (std::uint64_t{1} << 20) - (b - 0xC0) * 64u;
}

/// Up to 8 call lengths, taken in turn; zeros are empty calls. At least one
/// is nonzero, so cutting always moves on.
std::vector<std::size_t> pick_lengths(Input& in) {
    std::vector<std::size_t> out(in.below(9));
    for (std::size_t& n : out) {
        const std::uint8_t b = in.byte();
        n = b < 0xF0 ? b % 48 : (b & 0x0F) * 512;
    }
    if (std::all_of(out.begin(), out.end(), [](std::size_t n) { return n == 0; })) out.push_back(kMaxData);
    return out;
}

/// Calls `call(at, n)` for consecutive pieces of [0, size) cut by `lengths`.
template <class Call>
void cut(std::size_t size, const std::vector<std::size_t>& lengths, Call&& call) {
    std::size_t at = 0;
    for (std::size_t k = 0; at < size; ++k) {
        const std::size_t n = std::min(lengths[k % lengths.size()], size - at);
        call(at, n);
        at += n;
    }
}

std::string describe(const model::LevelConfig& level, std::uint64_t memory, std::size_t size) {
    return "level " + std::to_string(level.level) + ", memory " + std::to_string(memory) + ", " +
           std::to_string(size) + " bytes";
}

void round_trip(Input& in) {
    const model::LevelConfig& level = pick_level(in);
    const std::uint64_t memory = pick_memory(in);
    const std::vector<std::size_t> encode_lengths = pick_lengths(in);
    const std::vector<std::size_t> decode_lengths = pick_lengths(in);
    std::vector<std::uint8_t> data;
    while (!in.empty() && data.size() < kMaxData) data.push_back(in.byte());
    const std::span<const std::uint8_t> bytes(data);
    const std::string what = describe(level, memory, data.size());

    model::TextEncoder whole(level, memory);
    std::string coded = whole.encode(bytes);
    coded += whole.finish();
    require(whole.finished(), "finish() leaves the encoder finished");
    require(!coded.empty(), "the flush writes at least one byte");
    require(whole.bits() >= 0.0, "the cost is not negative");

    model::TextEncoder chunked(level, memory);
    std::string pieces;
    cut(data.size(), encode_lengths, [&](std::size_t at, std::size_t n) {
        pieces += chunked.encode(bytes.subspan(at, n));
    });
    pieces += chunked.encode({});
    pieces += chunked.finish();
    if (pieces != coded) fail("chunked encoding differs from one call: " + what);
    if (chunked.bits() != whole.bits()) fail("chunked encoding has another cost: " + what);

    model::TextDecoder decoder(level, memory, std::vector<std::uint8_t>(coded.begin(), coded.end()));
    std::string decoded;
    require(decoder.decode(0).empty(), "decode(0) gives nothing");
    cut(data.size(), decode_lengths, [&](std::size_t, std::size_t n) {
        const std::string part = decoder.decode(n);
        require(part.size() == n, "decode(n) gives n bytes");
        decoded += part;
    });
    std::size_t first = 0;
    while (first < data.size() && data[first] == static_cast<std::uint8_t>(decoded[first])) ++first;
    if (first != data.size()) fail("round trip differs from byte " + std::to_string(first) + ": " + what);
    // Past the end: any bytes until the coded bits run out, no fault.
    require(decoder.decode(17).size() <= 17, "decode(n) past the end gives at most n bytes");
}

void payload(Input& in, const std::uint8_t* data, std::size_t size) {
    const model::LevelConfig& level = pick_level(in);
    const std::uint64_t memory = pick_memory(in);
    const std::size_t n = std::min<std::size_t>(size * 2 + in.byte(), 2 * kMaxData);
    model::TextDecoder decoder(level, memory, std::vector<std::uint8_t>(data, data + size));
    std::size_t done = 0;
    bool ended = false;
    while (done < n) {
        const std::size_t step = std::min<std::size_t>(n - done, 1 + in.byte() * 16u);
        const std::size_t got = decoder.decode(step).size();
        require(got <= step, "decode(n) gives at most n bytes");
        require(!ended || got == 0, "nothing is decoded once the coded bits ran out");
        ended = got < step;
        done += step;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.byte() % 4 == 3) {
        payload(in, data, size);
    } else {
        round_trip(in);
    }
    return 0;
}
