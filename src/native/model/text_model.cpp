#include "model/text_model.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/kernel_error.hpp"

namespace orvela::model {

namespace {

constexpr int kApmCells = 33;
constexpr int kMixer1Sets = 2048;
constexpr int kMixer2Sets = 256;
constexpr std::uint64_t kPhi = 0x9E3779B97F4A7C15ull;
constexpr int kMixerRate = 6;         ///< error scale of the two mixers
constexpr int kFinalRate = 3;         ///< error scale of the final mixer
constexpr int kMixerShift = 14;       ///< weight step = input * error >> shift
constexpr int kInitWeight = 1 << 14;  ///< initial mixer weight (1 << 16 is 1.0)
constexpr int kTrainFloor = 96 * kMixerRate;  ///< errors this small leave the weights alone
constexpr int kWeightLimit = (1 << 19) - 1;  ///< +-8.0: products stay within 32 bits
constexpr std::uint32_t kStateMapLimit = 1023;
constexpr std::uint32_t kOrder0Limit = 255;
constexpr std::uint32_t kMatchLimit = 1023;

constexpr std::uint64_t floor_pow2(std::uint64_t x) noexcept {
    std::uint64_t p = 1;
    while (p <= x / 2) p *= 2;
    return p;
}
constexpr int log2_of(std::uint64_t pow2) noexcept {
    int b = 0;
    while ((std::uint64_t{1} << b) < pow2) ++b;
    return b;
}

/// The initial map entry of bit history `s`: its counts' estimate, count 0.
std::uint32_t initial_entry(int s) noexcept {
    const std::uint64_t n0 = kBitHistories.n0[s], n1 = kBitHistories.n1[s];
    const std::uint64_t p = ((2 * n1 + 1) << 22) / (2 * n0 + 2 * n1 + 2);
    return static_cast<std::uint32_t>(p << 10);
}

/// Moves map entry `t` (22-bit probability, 10-bit count) toward `bit`.
inline void learn(std::uint32_t& t, int bit, std::uint32_t limit) noexcept {
    const std::uint32_t n = t & 1023u;
    const std::int64_t p = t >> 10;
    const std::int64_t target = static_cast<std::int64_t>(bit) << 22;
    const std::int64_t next = p + (((target - p) * kRates.rate[n]) >> 16);
    t = static_cast<std::uint32_t>(next << 10) | (n < limit ? n + 1 : n);
}

inline int map_p(std::uint32_t t) noexcept { return static_cast<int>(t >> 20); }

/// Eight kinds of byte: lower, upper, digit, space, newline, punctuation
/// that ends a clause, non-ASCII, anything else.
inline int byte_class(std::uint32_t c) noexcept {
    return (c >= 'a' && c <= 'z') ? 0 : (c >= 'A' && c <= 'Z') ? 1 : (c >= '0' && c <= '9') ? 2
           : c == ' ' ? 3 : c == '\n' ? 4 : (c == '.' || c == ',' || c == ':' || c == ';') ? 5
           : c >= 128 ? 6 : 7;
}

inline bool is_letter(std::uint32_t c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 128;
}

/// Replacement priority of a slot: how much its first bit history has seen.
inline int priority(std::uint8_t state) noexcept {
    return kBitHistories.n0[state] + kBitHistories.n1[state];
}

// The mixers' lanes as GCC vectors of eight: one AVX2 register in the AVX2
// build of the coding loops, two SSE registers in the baseline one, with the
// same integer results lane by lane as the scalar formulas in the comments.
// (Written out because the compiler unrolls the plain loops fully before it
// would vectorise them.)
// The helpers below are always inlined, so no vector crosses a call: the
// note on the calling convention of 32-byte vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes = std::int32_t __attribute__((vector_size(32)));
static_assert(kMaxInputs == 16, "two vectors of eight lanes");

[[gnu::always_inline]] inline Lanes load_lanes(const std::int32_t* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store_lanes(std::int32_t* p, const Lanes& v) noexcept { std::memcpy(p, &v, sizeof v); }

/// One step of a weight set along the gradient: w += x * err >> shift, bounded.
[[gnu::always_inline]] inline void train(std::int32_t* __restrict w, const std::int32_t* __restrict x,
                                         std::int32_t err) noexcept {
    if (err > -kTrainFloor && err < kTrainFloor) return;
    for (int h = 0; h < kMaxInputs; h += 8) {
        Lanes v = load_lanes(w + h) + ((load_lanes(x + h) * err) >> kMixerShift);
        v = v < -kWeightLimit ? -kWeightLimit : v;
        v = v > kWeightLimit ? kWeightLimit : v;
        store_lanes(w + h, v);
    }
}

/// The dot product of a weight set and the inputs, in the logistic domain:
/// the sum of (x[j] * w[j]) >> 8, then >> 8.
[[gnu::always_inline]] inline std::int32_t dot(const std::int32_t* __restrict w,
                                               const std::int32_t* __restrict x) noexcept {
    const Lanes s = ((load_lanes(x) * load_lanes(w)) >> 8) + ((load_lanes(x + 8) * load_lanes(w + 8)) >> 8);
    using Half = std::int32_t __attribute__((vector_size(16)));
    Half q = __builtin_shufflevector(s, s, 0, 1, 2, 3) + __builtin_shufflevector(s, s, 4, 5, 6, 7);
    q += __builtin_shufflevector(q, q, 2, 3, 0, 1);
    q += __builtin_shufflevector(q, q, 1, 0, 3, 2);
    return q[0] >> 8;
}

/// The secondary estimation before any bit: in every row, each cell the
/// squash of its point. Built once; a model copies it (4 MiB in one move
/// instead of two million stores).
const std::vector<std::uint16_t>& initial_apm() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> row(kApmCells);
        for (int j = 0; j < kApmCells; ++j) row[j] = static_cast<std::uint16_t>(squash((j - 16) * 128) * 16);
        std::vector<std::uint16_t> t;
        t.reserve(std::size_t{65536} * kApmCells);
        for (int c = 0; c < 65536; ++c) t.insert(t.end(), row.begin(), row.end());
        return t;
    }();
    return table;
}

/// The error scale of a weight set after n updates: kMixerRate + 48 * 256 / (256 + n),
/// read from a table instead of divided out at every bit.
struct YoungRates {
    std::array<std::int32_t, 4097> rate{};
};
constexpr YoungRates build_young_rates() noexcept {
    YoungRates t;
    for (int n = 0; n <= 4096; ++n) t.rate[n] = kMixerRate + 48 * 256 / (256 + n);
    return t;
}
constexpr YoungRates kYoungRates = build_young_rates();

int clamp_stretch(std::int64_t d) noexcept {
    return static_cast<int>(std::clamp<std::int64_t>(d, -kStretchLimit, kStretchLimit));
}


using K = ContextKind;
constexpr std::array<ContextKind, 8> kLevel1Contexts = {K::order1, K::order2, K::order3, K::order4,
                                                        K::order6, K::word,   K::word_pair, K::column};
constexpr std::array<ContextKind, 11> kLevel2Contexts = {K::order1, K::order2,    K::order3, K::order4,
                                                         K::order5, K::order6,    K::order8, K::word,
                                                         K::word_pair, K::column, K::sparse};

/// The contexts the specialised loops for N contexts fire (N = 0: none fixed).
template <int N>
constexpr const ContextKind* fixed_contexts() noexcept {
    if constexpr (N == 8) return kLevel1Contexts.data();
    else if constexpr (N == 11) return kLevel2Contexts.data();
    else return nullptr;
}

}  // namespace

const std::vector<LevelConfig>& levels() {
    static const std::vector<LevelConfig> table{
        {1, {kLevel1Contexts.begin(), kLevel1Contexts.end()}, 5},
        {2, {kLevel2Contexts.begin(), kLevel2Contexts.end()}, 5},
    };
    return table;
}

std::vector<std::pair<std::string, std::uint32_t>> components(const LevelConfig& config) {
    static constexpr const char* names[] = {"order 1", "order 2", "order 3", "order 4", "order 5", "order 6",
                                            "order 7", "order 8", "word", "word pair", "column", "sparse"};
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (std::size_t i = 0; i < config.contexts.size(); ++i) {
        out.emplace_back(names[static_cast<int>(config.contexts[i])], kContext0 << i);
    }
    out.emplace_back("order 0", kOrder0);
    out.emplace_back("match model", kMatch);
    out.emplace_back("mixers 2 and 3", kMixer2);
    out.emplace_back("secondary estimation", kApm);
    return out;
}

const LevelConfig* find_level(std::uint64_t level) noexcept {
    for (const LevelConfig& c : levels()) {
        if (static_cast<std::uint64_t>(c.level) == level) return &c;
    }
    return nullptr;
}

std::uint64_t Layout::total_bytes() const noexcept {
    return fixed_bytes + context_lines * 64 + (std::uint64_t{1} << history_bits) +
           (std::uint64_t{4} << match_bits);
}

Layout layout_for(const LevelConfig& config, std::uint64_t memory) {
    Layout l{};
    const std::uint64_t n = config.contexts.size();
    l.fixed_bytes = 4 * (n * 256 + 256 + 64) + 4 * kMaxInputs * (kMixer1Sets + kMixer2Sets + 512) + 4 * 48 +
                    2 * kApmCells * 65536;
    const std::uint64_t free_bytes = memory - l.fixed_bytes;
    const std::uint64_t history = floor_pow2(free_bytes / 8);
    const std::uint64_t match = floor_pow2(free_bytes / 16);
    l.history_bits = log2_of(history);
    l.match_bits = log2_of(match / 4);
    l.context_lines = (free_bytes - history - match) / 64;
    return l;
}

std::uint64_t memory_for(std::uint64_t size, std::uint64_t memory) noexcept {
    std::uint64_t want = kMinMemory;
    while (want < memory && want / 128 < size) want *= 2;
    return want < memory ? want : memory;
}

TableBuffer::TableBuffer(std::uint64_t bytes) {
    check_capacity<std::uint8_t>(bytes);
    size_ = static_cast<std::size_t>(bytes);
    // Anonymous pages arrive zeroed as they are first touched, so the budget
    // bounds what the tables take, and a small input costs little of it.
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, size_, MADV_HUGEPAGE);
#endif
    data_ = static_cast<std::uint8_t*>(p);
}

TableBuffer::~TableBuffer() {
    if (data_ != nullptr) munmap(data_, size_);
}

TextModel::TextModel(const LevelConfig& config, std::uint64_t memory, std::uint32_t disabled)
    : config_(config),
      layout_(layout_for(config, memory)),
      disabled_(disabled),
      n_contexts_(static_cast<int>(config.contexts.size())),
      n_inputs_(n_contexts_ + 3) {
    // The specialised loops fire a fixed list of contexts with every component on.
    const auto fixed = [&](const auto& kinds) {
        return std::equal(kinds.begin(), kinds.end(), config.contexts.begin(), config.contexts.end());
    };
    loop_ = disabled != 0 ? 0 : fixed(kLevel1Contexts) ? 8 : fixed(kLevel2Contexts) ? 11 : 0;
    slots_ = TableBuffer(layout_.context_lines * 64);
    history_ = TableBuffer(std::uint64_t{1} << layout_.history_bits);
    match_index_ = TableBuffer(std::uint64_t{4} << layout_.match_bits);
    history_mask_ = (std::uint64_t{1} << layout_.history_bits) - 1;
    state_maps_.resize(static_cast<std::size_t>(n_contexts_) * 256);
    for (int i = 0; i < n_contexts_; ++i) {
        for (int s = 0; s < 256; ++s) state_maps_[i * 256 + s] = initial_entry(s);
    }
    order0_.assign(256, std::uint32_t{1} << 31);
    match_map_.resize(64);
    for (int b = 0; b < 32; ++b) {
        // A longer match starts out more trusted.
        const int len = b < 16 ? b : 16 + (b - 16) * 16;
        const std::uint32_t sure = static_cast<std::uint32_t>(squash(std::min(2047, 64 + len * 32)));
        match_map_[2 * b] = ((4096 - sure) << 20);
        match_map_[2 * b + 1] = (sure << 20);
    }
    mixer1_.assign(static_cast<std::size_t>(kMixer1Sets) * kMaxInputs, kInitWeight);
    for (std::size_t j = kMaxInputs - 1; j < mixer1_.size(); j += kMaxInputs) mixer1_[j] = 0;
    mixer2_.assign(static_cast<std::size_t>(kMixer2Sets) * kMaxInputs, kInitWeight);
    for (std::size_t j = kMaxInputs - 1; j < mixer2_.size(); j += kMaxInputs) mixer2_[j] = 0;
    final_.assign(3 * 16, 22000);
    mixer3_.assign(static_cast<std::size_t>(512) * kMaxInputs, kInitWeight);
    for (std::size_t j = kMaxInputs - 1; j < mixer3_.size(); j += kMaxInputs) mixer3_[j] = 0;
    apm_ = initial_apm();
    hash_contexts<0>(0, 0, 0, 0, 0, hashes_.data());
    select_slots<0>(0);
    set_byte_sets();
}

void TextModel::set_byte_sets() noexcept {
    const int class1 = byte_class(static_cast<std::uint32_t>(c8_ & 255u));
    const int class2 = byte_class(static_cast<std::uint32_t>((c8_ >> 8) & 255u));
    mixer1_base_ = 256 * class1;
    mixer3_base_ = (class2 * 8 + class1) * 8;
}

int TextModel::match_bucket() const noexcept {
    const std::uint32_t len = match_len_;
    return len < 16 ? static_cast<int>(len) : 16 + static_cast<int>(std::min<std::uint32_t>((len - 16) >> 4, 15));
}

template <int N>
void TextModel::prefetch_slots(std::uint64_t nibble, std::uint64_t* out) const noexcept {
    std::uint8_t* const base = slots_.get();
    const int n = N > 0 ? N : n_contexts_;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t h = mix(hashes_[i] + nibble * kPhi);
        __builtin_prefetch(base + (((h >> 32) * layout_.context_lines) >> 32) * 64);
        out[i] = h;
    }
}

template <int N>
void TextModel::select_slots(std::uint64_t nibble) noexcept {
    std::array<std::uint64_t, kMaxContexts> h;
    const int n = N > 0 ? N : n_contexts_;
    for (int i = 0; i < n; ++i) h[i] = mix(hashes_[i] + nibble * kPhi);
    choose_slots<N>(h.data());
}

template <int N>
void TextModel::choose_slots(const std::uint64_t* h) noexcept {
    std::uint8_t* const base = slots_.get();
    const int n = N > 0 ? N : n_contexts_;
    for (int i = 0; i < n; ++i) {
        std::uint8_t* line = base + (((h[i] >> 32) * layout_.context_lines) >> 32) * 64;
        __builtin_prefetch(line);
        slot_[i] = line;
    }
    for (int i = 0; i < n; ++i) {
        std::uint8_t* line = slot_[i];
        const auto check = static_cast<std::uint8_t>(h[i]);
        std::uint8_t* found = nullptr;
        for (int k = 0; k < 4; ++k) {
            if (line[k * 16] == check) {
                found = line + k * 16;
                break;
            }
        }
        if (found == nullptr) {
            int best = 0, best_priority = priority(line[1]);
            for (int k = 1; k < 4; ++k) {
                const int p = priority(line[k * 16 + 1]);
                if (p < best_priority) {
                    best = k;
                    best_priority = p;
                }
            }
            found = line + best * 16;
            std::memset(found, 0, 16);
            found[0] = check;
        }
        slot_[i] = found;
        cell_[i] = found + 1;
    }
}

// predict() and update() run once per bit: they are inlined into the coding
// loops below, which are compiled twice by GCC on x86-64 (AVX2 and baseline) and
// picked at load time. The integer results are the same either way.
template <int N>
[[gnu::always_inline]] inline int TextModel::predict() noexcept {
    // The secondary estimation rows the next bit can use, fetched while
    // this bit is worked out.
    if (bit_pos_ < 7) {
        const char* row = reinterpret_cast<const char*>(&apm_[((c0_ * 2) | ((c8_ & 255u) << 8)) * kApmCells]);
        __builtin_prefetch(row);
        __builtin_prefetch(row + 64);
        __builtin_prefetch(row + 128);
    } else {
        const std::uint32_t next = (c0_ * 2) & 255u;
        const char* row0 = reinterpret_cast<const char*>(&apm_[(1u | (next << 8)) * kApmCells]);
        const char* row1 = reinterpret_cast<const char*>(&apm_[(1u | ((next + 1) << 8)) * kApmCells]);
        __builtin_prefetch(row0);
        __builtin_prefetch(row0 + 64);
        __builtin_prefetch(row1);
        __builtin_prefetch(row1 + 64);
    }
    const int n = N > 0 ? N : n_contexts_;
    const std::uint32_t* __restrict maps = state_maps_.data();
    std::int32_t* __restrict in = inputs_.data();
    // The specialised loops (N > 0) run with every component on.
    const std::uint32_t disabled = N > 0 ? 0u : disabled_;
    const std::uint32_t context_off = disabled >> 8;
    int seen = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t s = *cell_[i];
        seen += s != 0;
        const std::int32_t x = stretch(map_p(maps[i * 256 + s]));
        in[i] = ((context_off >> i) & 1u) ? 0 : x;
    }
    int k = n;
    inputs_[k++] = (disabled & kOrder0) ? 0 : stretch(map_p(order0_[c0_]));
    // Match: the expected bit while the byte so far agrees with the match.
    match_slot_ = -1;
    int match_state = 0;
    if (match_len_ > 0 && !(disabled & kMatch)) {
        const std::uint32_t expected = history_.get()[match_ptr_ & history_mask_] | 256u;
        if ((expected >> (8 - bit_pos_)) == c0_) {
            expected_bit_ = static_cast<int>((expected >> (7 - bit_pos_)) & 1u);
            const int b = match_bucket();
            match_slot_ = 2 * b + expected_bit_;
            match_state = 1 + std::min(b, 14);
        }
    }
    inputs_[k++] = match_slot_ < 0 ? 0 : stretch(map_p(match_map_[match_slot_]));
    inputs_[k++] = 256;

    // Three weight sets, chosen by: the partial byte and the kind of the last
    // byte; how many contexts have seen this bit before and the match state;
    // the kinds of the last two bytes and the bit position. A final mixer,
    // its weights chosen by the match state, combines the three.
    mixer1_set_ = static_cast<int>(c0_) + mixer1_base_;
    mixer3_set_ = mixer3_base_ + bit_pos_;
    mixer2_set_ = std::min(seen, 15) * 16 + match_state;
    final_set_ = match_state * 3;
    s1_ = clamp_stretch(dot(&mixer1_[mixer1_set_ * kMaxInputs], inputs_.data()));
    p1_ = squash(s1_);
    if (disabled & kMixer2) {
        s2_ = s3_ = 0;
        p2_ = p3_ = 2048;
        pf_ = p1_;
    } else {
        s2_ = clamp_stretch(dot(&mixer2_[mixer2_set_ * kMaxInputs], inputs_.data()));
        p2_ = squash(s2_);
        s3_ = clamp_stretch(dot(&mixer3_[mixer3_set_ * kMaxInputs], inputs_.data()));
        p3_ = squash(s3_);
        const std::int32_t* f = &final_[final_set_];
        pf_ = squash(clamp_stretch((((s1_ * f[0]) >> 8) + ((s2_ * f[1]) >> 8) + ((s3_ * f[2]) >> 8)) >> 8));
    }
    // Secondary estimation: a map from (partial byte, last byte, probability).
    const int s = stretch(pf_) + 2048;
    apm_weight_ = s & 127;
    apm_index_ = static_cast<int>(c0_ | ((c8_ & 255u) << 8)) * kApmCells + (s >> 7);
    const int a = (apm_[apm_index_] * (128 - apm_weight_) + apm_[apm_index_ + 1] * apm_weight_) >> 11;
    const int p = (disabled & kApm) ? pf_ : (pf_ + 3 * a + 2) >> 2;
    return std::clamp(p, 1, 4095);
}

template <int N>
[[gnu::always_inline]] inline void TextModel::update(int bit) noexcept {
    // Mixers: weights follow the gradient of the coding cost.
    // A weight set learns faster while young: its last lane (whose input is
    // always zero) counts its updates.
    auto young = [](std::int32_t* w) {
        const std::int32_t n = w[kMaxInputs - 1];
        if (n < 4096) w[kMaxInputs - 1] = n + 1;
        return kYoungRates.rate[n];
    };
    {
        std::int32_t* w1 = &mixer1_[mixer1_set_ * kMaxInputs];
        std::int32_t* w2 = &mixer2_[mixer2_set_ * kMaxInputs];
        std::int32_t* w3 = &mixer3_[mixer3_set_ * kMaxInputs];
        const int r1 = young(w1), r2 = young(w2), r3 = young(w3);
        train(w1, inputs_.data(), ((bit << 12) - p1_) * r1);
        train(w2, inputs_.data(), ((bit << 12) - p2_) * r2);
        train(w3, inputs_.data(), ((bit << 12) - p3_) * r3);
    }
    {
        const int errf = ((bit << 12) - pf_) * kFinalRate;
        std::int32_t* f = &final_[final_set_];
        f[0] = std::clamp(f[0] + ((s1_ * errf) >> kMixerShift), -kWeightLimit, kWeightLimit);
        f[1] = std::clamp(f[1] + ((s2_ * errf) >> kMixerShift), -kWeightLimit, kWeightLimit);
        f[2] = std::clamp(f[2] + ((s3_ * errf) >> kMixerShift), -kWeightLimit, kWeightLimit);
    }
    // Secondary estimation: the nearer cell moves toward the bit.
    {
        std::uint16_t& t = apm_[apm_index_ + (apm_weight_ >> 6)];
        t = static_cast<std::uint16_t>(t + (((bit ? 65535 : 0) - t) >> 7));
    }
    // Context synapses: the bit history of each firing context, and its map.
    {
        const int n = N > 0 ? N : n_contexts_;
        std::uint32_t* __restrict maps = state_maps_.data();
        std::uint8_t** __restrict cells = cell_.data();
        std::uint8_t* const* __restrict slots = slot_.data();
        for (int i = 0; i < n; ++i) {
            std::uint8_t* cell = cells[i];
            const std::uint8_t s = *cell;
            learn(maps[i * 256 + s], bit, kStateMapLimit);
            *cell = kBitHistories.next[s][bit];
            // The next node of the half byte's tree: 1, 2-3, 4-7, 8-15.
            cells[i] = cell + (cell - slots[i]) + bit;
        }
    }
    learn(order0_[c0_], bit, kOrder0Limit);
    if (match_slot_ >= 0) {
        learn(match_map_[match_slot_], bit, kMatchLimit);
        if (bit != expected_bit_) match_len_ = 0;
    }

    c0_ = c0_ * 2 + static_cast<std::uint32_t>(bit);
    ++bit_pos_;
    if (bit_pos_ == 3) {
        // The slots of the second half byte: both candidates, fetched a bit early.
        prefetch_slots<N>(c0_ * 2, next_slots_[0].data());
        prefetch_slots<N>(c0_ * 2 + 1, next_slots_[1].data());
    } else if (bit_pos_ == 4) {
        choose_slots<N>(next_slots_[c0_ & 1u].data());
    } else if (bit_pos_ == 7) {
        prefetch_next_byte<N>();
    } else if (bit_pos_ == 8) {
        end_of_byte<N>();
    }
}

// GCC only: clang 14 names the dispatcher of a clone "<symbol>.ifunc", so a
// call from another file finds no definition.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define ORVELA_MODEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define ORVELA_MODEL_LOOP
#endif

// The coding loops, specialised for the context counts of the levels (the
// loops over the contexts unrolled) with every component on; N = 0 reads the
// count at run time and honours the components switched off.
template <int N>
[[gnu::always_inline]] inline double TextModel::encode_bytes(std::span<const std::uint8_t> data,
                                                             BinaryEncoder& coder, std::string& out,
                                                             double bits) {
    for (const std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            const int bit = (byte >> i) & 1;
            const int p = predict<N>();
            bits += bit_cost(bit ? p : 4096 - p);
            coder.encode(bit, p, out);
            update<N>(bit);
        }
    }
    return bits;
}

template <int N>
[[gnu::always_inline]] inline std::size_t TextModel::decode_bytes(BinaryDecoder& coder, std::span<std::uint8_t> out) {
    for (std::size_t at = 0; at < out.size(); ++at) {
        if (coder.exhausted()) return at;
        for (int i = 0; i < 8; ++i) update<N>(coder.decode(predict<N>()));
        // update() has moved the byte into the last-bytes register.
        out[at] = static_cast<std::uint8_t>(c8_);
    }
    return out.size();
}

template <int N>
[[gnu::always_inline]] inline double TextModel::cost_bytes(std::span<const std::uint8_t> data,
                                                           std::uint16_t* probabilities) {
    double bits = 0.0;
    for (const std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            const int bit = (byte >> i) & 1;
            const int p = predict<N>();
            if (probabilities != nullptr) *probabilities++ = static_cast<std::uint16_t>(p);
            bits += bit_cost(bit ? p : 4096 - p);
            update<N>(bit);
        }
    }
    return bits;
}

ORVELA_MODEL_LOOP double TextModel::encode(std::span<const std::uint8_t> data, BinaryEncoder& coder,
                                           std::string& out, double bits) {
    switch (loop_) {
        case 8: return encode_bytes<8>(data, coder, out, bits);
        case 11: return encode_bytes<11>(data, coder, out, bits);
        default: return encode_bytes<0>(data, coder, out, bits);
    }
}

ORVELA_MODEL_LOOP std::size_t TextModel::decode(BinaryDecoder& coder, std::span<std::uint8_t> out) {
    switch (loop_) {
        case 8: return decode_bytes<8>(coder, out);
        case 11: return decode_bytes<11>(coder, out);
        default: return decode_bytes<0>(coder, out);
    }
}

ORVELA_MODEL_LOOP double TextModel::cost(std::span<const std::uint8_t> data, std::uint16_t* probabilities) {
    switch (loop_) {
        case 8: return cost_bytes<8>(data, probabilities);
        case 11: return cost_bytes<11>(data, probabilities);
        default: return cost_bytes<0>(data, probabilities);
    }
}

template <int N>
void TextModel::hash_contexts(std::uint64_t c8, std::uint64_t word0, std::uint64_t word1, std::uint64_t above,
                              std::uint64_t column, std::uint64_t* out) const noexcept {
    const std::uint64_t c1 = c8 & 255u;
    const int n = N > 0 ? N : n_contexts_;
#pragma GCC unroll 12
    for (int i = 0; i < n; ++i) {
        std::uint64_t v = 0;
        switch (N > 0 ? fixed_contexts<N>()[i] : config_.contexts[i]) {
            case ContextKind::order1: v = c8 & 0xFFull; break;
            case ContextKind::order2: v = c8 & 0xFFFFull; break;
            case ContextKind::order3: v = c8 & 0xFFFFFFull; break;
            case ContextKind::order4: v = c8 & 0xFFFFFFFFull; break;
            case ContextKind::order5: v = c8 & 0xFFFFFFFFFFull; break;
            case ContextKind::order6: v = c8 & 0xFFFFFFFFFFFFull; break;
            case ContextKind::order7: v = c8 & 0xFFFFFFFFFFFFFFull; break;
            case ContextKind::order8: v = c8; break;
            case ContextKind::word: v = word0 ^ (c1 << 56); break;
            case ContextKind::word_pair: v = word0 ^ mix(word1); break;
            case ContextKind::column: v = above | (c1 << 8) | (std::min<std::uint64_t>(column, 255) << 16) | ((c8 & 0xFF00u) << 16); break;
            case ContextKind::sparse: v = c8 & 0xFFFF00ull; break;
        }
        out[i] = mix(v + static_cast<std::uint64_t>(i + 1) * kPhi);
    }
}

namespace {
/// The words after byte `c`: letters extend the current word's hash, the
/// first other byte ends it.
inline void next_words(std::uint32_t c, std::uint64_t& word0, std::uint64_t& word1) noexcept {
    if (is_letter(c)) {
        const std::uint32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        word0 = (word0 + lower + 1) * 0x2F0F3B1D7A6C5E4Bull;
    } else if (word0 != 0) {
        word1 = word0;
        word0 = 0;
    }
}
}  // namespace

template <int N>
void TextModel::prefetch_next_byte() noexcept {
    // Both bytes the last bit can complete: their contexts' first lines.
    std::uint8_t* const base = slots_.get();
    const std::uint64_t pos = pos_ + 1;
    for (std::uint32_t bit = 0; bit < 2; ++bit) {
        const std::uint32_t c = (c0_ * 2 + bit) & 255u;
        std::uint64_t word0 = word0_, word1 = word1_;
        next_words(c, word0, word1);
        std::uint64_t line_start = line_start_, prev_line_start = prev_line_start_;
        if (c == '\n') {
            prev_line_start = line_start;
            line_start = pos;
        }
        const std::uint64_t column = pos - line_start;
        std::uint32_t above = 0;
        if (prev_line_start + column < line_start && pos - prev_line_start <= history_mask_) {
            const std::uint64_t at = prev_line_start + column;
            above = at == pos - 1 ? c : history_.get()[at & history_mask_];
        }
        // Kept for end_of_byte(): the same hashes it would work out for c.
        std::uint64_t* h = next_hashes_[bit].data();
        std::uint64_t* slot_hash = next_slots_[bit].data();
        hash_contexts<N>((c8_ << 8) | c, word0, word1, above, column, h);
        for (int i = 0; i < (N > 0 ? N : n_contexts_); ++i) {
            slot_hash[i] = mix(h[i]);
            __builtin_prefetch(base + (((slot_hash[i] >> 32) * layout_.context_lines) >> 32) * 64);
        }
    }
}

template <int N>
void TextModel::end_of_byte() noexcept {
    const std::uint32_t c = c0_ & 255u;
    std::uint8_t* hist = history_.get();
    hist[pos_ & history_mask_] = static_cast<std::uint8_t>(c);
    ++pos_;
    c8_ = (c8_ << 8) | c;
    c0_ = 1;
    bit_pos_ = 0;

    next_words(c, word0_, word1_);
    if (c == '\n') {
        prev_line_start_ = line_start_;
        line_start_ = pos_;
    }
    // (The contexts' hashes, the column and the byte above included, were
    // worked out for this byte by prefetch_next_byte().)

    // Match model: follow the match, or look for a new one.
    if (match_len_ > 0) {
        if (hist[match_ptr_ & history_mask_] == c) {
            if (match_len_ < 65535) ++match_len_;
            ++match_ptr_;
        } else {
            match_len_ = 0;
        }
    }
    const int min_len = config_.match_min;
    if (pos_ >= static_cast<std::uint64_t>(min_len)) {
        const std::uint64_t key = c8_ & ((std::uint64_t{1} << (8 * min_len)) - 1);
        auto* index = reinterpret_cast<std::uint32_t*>(match_index_.get());
        const std::uint64_t slot = mix(key ^ 0x5BD1E9955BD1E995ull) >> (64 - layout_.match_bits);
        if (match_len_ == 0) {
            const std::uint32_t candidate = index[slot];
            const std::uint64_t distance = static_cast<std::uint32_t>(static_cast<std::uint32_t>(pos_) - candidate);
            if (candidate != 0 && distance > 0 && distance <= history_mask_) {
                const std::uint64_t start = pos_ - distance;
                std::uint32_t len = 0;
                while (len < 32 && len < start &&
                       hist[(start - 1 - len) & history_mask_] == hist[(pos_ - 1 - len) & history_mask_]) {
                    ++len;
                }
                if (len >= static_cast<std::uint32_t>(min_len)) {
                    match_len_ = len;
                    match_ptr_ = start;
                }
            }
        }
        index[slot] = static_cast<std::uint32_t>(pos_);
    }

    set_byte_sets();
    // prefetch_next_byte() has hashed the contexts of both bytes the last
    // bit could complete, and mixed them for the first half byte.
    hashes_ = next_hashes_[c & 1u];
    choose_slots<N>(next_slots_[c & 1u].data());
}

namespace {
template <class T>
void put(std::string& out, const T* data, std::size_t count) {
    // Little-endian hosts only (the build targets them); bytes as stored.
    out.append(reinterpret_cast<const char*>(data), count * sizeof(T));
}
}  // namespace

std::string TextModel::dump() const {
    std::string out;
    put(out, slots_.get(), layout_.context_lines * 64);
    put(out, history_.get(), std::size_t{1} << layout_.history_bits);
    put(out, match_index_.get(), std::size_t{4} << layout_.match_bits);
    put(out, state_maps_.data(), state_maps_.size());
    put(out, order0_.data(), order0_.size());
    put(out, match_map_.data(), match_map_.size());
    put(out, mixer1_.data(), mixer1_.size());
    put(out, mixer2_.data(), mixer2_.size());
    put(out, mixer3_.data(), mixer3_.size());
    put(out, final_.data(), final_.size());
    put(out, apm_.data(), apm_.size());
    const std::uint64_t regs[] = {c0_, static_cast<std::uint64_t>(bit_pos_), c8_, pos_, word0_, word1_,
                                  line_start_, prev_line_start_, match_ptr_, match_len_};
    put(out, regs, std::size(regs));
    return out;
}

}  // namespace orvela::model
