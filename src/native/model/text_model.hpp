// TextModel: a bitwise online model of bytes, the predictor of the codec.
//
// For every bit of the input it gives the probability that the bit is 1,
// then learns the bit that came. What it is made of, per bit:
// - context neurons: hashed contexts (the last 1..8 bytes, the current word,
//   the word pair, the column), each firing one slot of a shared table at
//   every half byte; a slot holds the bit histories ("synapses": bounded
//   counts of the zeros and ones that followed that context) of the 15 bit
//   positions of the half byte, with a check byte and replacement of the
//   least used slot of its cache line;
// - per context an adaptive map from bit history to probability;
// - a match model: the last position where the last few bytes occurred,
//   predicting the byte that followed them, with a strength learned per
//   match length;
// - three logistic mixers (weight sets chosen by small contexts: the partial
//   byte, how many contexts know the bit, the match state, the kinds of the
//   last bytes), a final mixer over their outputs, and an adaptive
//   probability map (secondary estimation) after it.
// All arithmetic deciding a probability is integer; hashes use a fixed key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/seeded_hash.hpp"
#include "model/binary_coder.hpp"
#include "model/model_tables.hpp"

namespace orvela::model {

/// The context kinds a level may fire.
enum class ContextKind : std::uint8_t {
    order1, order2, order3, order4, order5, order6, order7, order8,
    word,        ///< letters of the current word, and the last byte
    word_pair,   ///< the current and the previous word
    column,      ///< the byte above (same column, previous line), the last byte, the column
    sparse,      ///< the second and third last bytes
};

/// Components that can be switched off to measure what they give.
enum Component : std::uint32_t {
    kOrder0 = 1u << 0,
    kMatch = 1u << 1,
    kMixer2 = 1u << 2,   ///< the second and third mixers (and the final mixer)
    kApm = 1u << 3,      ///< the secondary estimation
    kContext0 = 1u << 8,  ///< bit 8 + i: hashed context i of the level
};

inline constexpr int kMaxContexts = 12;
inline constexpr int kMaxInputs = 16;

struct LevelConfig {
    int level;
    std::vector<ContextKind> contexts;
    int match_min;  ///< bytes hashed to find a match
};

/// The components of a level that can be switched off, with their bits.
std::vector<std::pair<std::string, std::uint32_t>> components(const LevelConfig& config);

/// The levels, in order; DEFAULT is the first.
const std::vector<LevelConfig>& levels();
const LevelConfig* find_level(std::uint64_t level) noexcept;

/// Table sizes for a level and a memory budget.
struct Layout {
    std::uint64_t context_lines;  ///< 64-byte lines of the context table
    int history_bits;             ///< history buffer of 2^bits bytes
    int match_bits;               ///< match index of 2^bits entries
    std::uint64_t fixed_bytes;
    std::uint64_t total_bytes() const noexcept;
};

inline constexpr std::uint64_t kMinMemory = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kMaxMemory = std::uint64_t{64} << 30;
inline constexpr std::uint64_t kDefaultMemory = std::uint64_t{256} << 20;
/// Bumped whenever any prediction changes.
inline constexpr int kModelVersion = 4;

Layout layout_for(const LevelConfig& config, std::uint64_t memory);

/// A budget for an input of `size` bytes: `memory`, or less where the tables
/// would mostly stay empty (128 bytes of table per input byte, a power of
/// two, at least kMinMemory). Zeroing unused table costs time, not bits.
std::uint64_t memory_for(std::uint64_t size, std::uint64_t memory) noexcept;

/// The fixed-key mix of the engine's hashing.
inline std::uint64_t mix(std::uint64_t x) noexcept {
    static const SeededHash hash(0x243F6A8885A308D3ull, 0x13198A2E03707345ull);
    return hash(x);
}

/// Zeroed memory for a big table, mapped from the system and given back whole.
class TableBuffer {
public:
    TableBuffer() noexcept = default;
    explicit TableBuffer(std::uint64_t bytes);
    TableBuffer(TableBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    TableBuffer& operator=(TableBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~TableBuffer();
    std::uint8_t* get() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class TextModel {
public:
    TextModel(const LevelConfig& config, std::uint64_t memory, std::uint32_t disabled = 0);

    /// Codes `data` into `out`; returns `bits` plus the cost of every coded bit.
    double encode(std::span<const std::uint8_t> data, BinaryEncoder& coder, std::string& out, double bits);
    /// Decodes into `out`, stopping early once the coder is exhausted;
    /// returns the number of bytes decoded.
    std::size_t decode(BinaryDecoder& coder, std::span<std::uint8_t> out);
    /// The cost in bits of `data`, learning it; the probability of every
    /// bit goes to `probabilities` unless it is null.
    double cost(std::span<const std::uint8_t> data, std::uint16_t* probabilities);

    /// Every table and register, little-endian, in a fixed order (for tests).
    std::string dump() const;
    const Layout& layout() const noexcept { return layout_; }

private:
    // N: the level's context count when known at compile time (every component
    // on), else 0.
    template <int N>
    double encode_bytes(std::span<const std::uint8_t> data, BinaryEncoder& coder, std::string& out, double bits);
    template <int N>
    std::size_t decode_bytes(BinaryDecoder& coder, std::span<std::uint8_t> out);
    template <int N>
    double cost_bytes(std::span<const std::uint8_t> data, std::uint16_t* probabilities);
    /// P(next bit = 1), 12-bit, in 1..4095.
    template <int N>
    int predict() noexcept;
    /// Learns `bit`, the bit whose probability predict() just gave.
    template <int N>
    void update(int bit) noexcept;
    template <int N>
    void end_of_byte() noexcept;
    /// The context hashes for the registers given.
    template <int N>
    void hash_contexts(std::uint64_t c8, std::uint64_t word0, std::uint64_t word1, std::uint64_t above,
                       std::uint64_t column, std::uint64_t* out) const noexcept;
    /// Fetches the first lines of both bytes the last bit can complete,
    /// keeping their hashes in next_hashes_ and next_slots_.
    template <int N>
    void prefetch_next_byte() noexcept;
    template <int N>
    void select_slots(std::uint64_t nibble) noexcept;
    /// Finds (or takes over) the slot of each context in the line its mixed hash `h` picks.
    template <int N>
    void choose_slots(const std::uint64_t* h) noexcept;
    /// Fetches the lines of the contexts for half byte `nibble`; their mixed hashes to `out`.
    template <int N>
    void prefetch_slots(std::uint64_t nibble, std::uint64_t* out) const noexcept;
    int match_bucket() const noexcept;
    /// The parts of the mixer set numbers fixed for a whole byte (the kinds
    /// of the last two bytes), worked out once per byte.
    void set_byte_sets() noexcept;

    LevelConfig config_;
    Layout layout_;
    std::uint32_t disabled_;
    int n_contexts_;
    int n_inputs_;
    int loop_;  ///< the specialised coding loop to run: 8 or 11 contexts, or 0 (generic)

    // The big tables.
    TableBuffer slots_;        ///< context_lines x 64 bytes
    TableBuffer history_;      ///< 2^history_bits bytes
    TableBuffer match_index_;  ///< 2^match_bits x uint32
    std::uint64_t history_mask_;

    // Fixed tables.
    std::vector<std::uint32_t> state_maps_;   ///< n_contexts x 256
    std::vector<std::uint32_t> order0_;       ///< 256
    std::vector<std::uint32_t> match_map_;    ///< 64
    std::vector<std::int32_t> mixer1_;        ///< 2048 x kMaxInputs
    std::vector<std::int32_t> mixer2_;        ///< 256 x kMaxInputs
    std::vector<std::int32_t> mixer3_;        ///< 512 x kMaxInputs
    std::vector<std::int32_t> final_;         ///< 16 x 3
    std::vector<std::uint16_t> apm_;          ///< 65536 x 33

    // Registers.
    std::uint32_t c0_ = 1;     ///< bits of the current byte with a leading 1
    int bit_pos_ = 0;
    std::uint64_t c8_ = 0;     ///< last 8 bytes, newest lowest
    std::uint64_t pos_ = 0;    ///< bytes seen
    std::uint64_t word0_ = 0, word1_ = 0;
    std::uint64_t line_start_ = 0, prev_line_start_ = 0;
    std::uint64_t match_ptr_ = 0;
    std::uint32_t match_len_ = 0;
    std::array<std::uint64_t, kMaxContexts> hashes_{};
    std::array<std::uint8_t*, kMaxContexts> slot_{};
    std::array<std::uint8_t*, kMaxContexts> cell_{};  ///< the firing bit history: slot_ + node 1..15
    // Work done ahead for both values of the coming bit (derived from the
    // registers above, so not part of the state): the context hashes of the
    // next byte, and the mixed hashes that pick the next half byte's lines.
    std::array<std::array<std::uint64_t, kMaxContexts>, 2> next_hashes_{};
    std::array<std::array<std::uint64_t, kMaxContexts>, 2> next_slots_{};

    // What predict() left for update().
    std::array<std::int32_t, kMaxInputs> inputs_{};  ///< zero past the level's inputs
    int mixer1_set_ = 0, mixer2_set_ = 0;
    int p1_ = 2048, p2_ = 2048, p3_ = 2048, pf_ = 2048, s1_ = 0, s2_ = 0, s3_ = 0;
    int mixer3_set_ = 0, final_set_ = 0;
    int mixer1_base_ = 0, mixer3_base_ = 0;  ///< from set_byte_sets()
    int apm_index_ = 0, apm_weight_ = 0;
    int match_slot_ = -1;  ///< match map entry used, or -1
    int expected_bit_ = 0;
};

}  // namespace orvela::model
