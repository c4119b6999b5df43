/*
 * Seals checkpoint records and opens them again. A Writer lays down the header, hands out body
 * space front to back, and in finish() stores a checksum over header and body, so finish() must
 * come last. On the way back check_record has to accept the record before a Reader walks its body,
 * because the Reader takes the header and trailer for granted. The checksum may come from tables,
 * a processor instruction or pieces summed on several threads, and all of these must agree bit for
 * bit, or a record sealed on one machine would fail on another.
 */
#include "common/checkpoint_format.hpp"

#include <algorithm>
#include <vector>

#include "common/thread_pool.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace orvela::checkpoint {
namespace {

/// Reflected CRC-32C polynomial.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

/// Slicing tables: table[0] is the classic byte table, table[k][b] the CRC of
/// byte b followed by k zero bytes, so eight bytes are folded per step.
struct CrcTables {
    std::uint32_t t[8][256];
};

// Byte 0x80 shows the bit loop: seven shifts bring it to 1, and the eighth drops that bit and
// leaves the polynomial itself, 0x82F63B78.
constexpr CrcTables make_tables() {
    CrcTables tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
        tables.t[0][b] = crc;
    }
    for (std::uint32_t b = 0; b < 256; ++b) {
        // One more zero byte moves the previous table's value through table 0. Table 0 must be
        // complete first, as prev & 0xFF can select any of its entries.
        for (int k = 1; k < 8; ++k) {
            const std::uint32_t prev = tables.t[k - 1][b];
            tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
        }
    }
    return tables;
}

constexpr CrcTables kTables = make_tables();

// Works on the raw register; the callers invert the checksum before and after.
std::uint32_t update_portable(std::uint32_t state, const std::byte* p, std::size_t n) noexcept {
    const auto& t = kTables.t;
    while (n >= 8) {
        const std::uint32_t lo = load_le<std::uint32_t>(p) ^ state;
        const std::uint32_t hi = load_le<std::uint32_t>(p + 4);
        // The first byte has seven more behind it in this step and so uses t[7]; the last has none
        // and uses t[0].
        state = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    for (; n != 0; --n, ++p) state = (state >> 8) ^ t[0][(state ^ static_cast<std::uint8_t>(*p)) & 0xFF];
    return state;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVELA_CRC_INSTRUCTION 1
// The attribute enables SSE4.2 for this function alone, so the rest of the build needs no such
// flag. Call it only after has_crc_instruction() returned true; elsewhere the instruction is
// illegal.
__attribute__((target("sse4.2")))
std::uint32_t update_instruction(std::uint32_t state, const std::byte* p, std::size_t n) noexcept {
    std::uint64_t s = state;
    for (; n >= 8; n -= 8, p += 8) s = _mm_crc32_u64(s, load_le<std::uint64_t>(p));
    // The 64-bit instruction leaves the CRC in the low half and zeros above, so narrowing loses
    // nothing.
    auto s32 = static_cast<std::uint32_t>(s);
    for (; n != 0; --n, ++p) s32 = _mm_crc32_u8(s32, static_cast<std::uint8_t>(*p));
    return s32;
}

bool has_crc_instruction() noexcept {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

// ---- combining checksums of consecutive pieces (as zlib's crc32_combine)
//
// CRC(A || B) = CRC(A) * x^(8 |B|) + CRC(B) in GF(2)[x] modulo the
// polynomial, so pieces can be summed on different threads and combined.

/// a * b modulo the polynomial, both in the reflected bit order.
std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) noexcept {
    // In reflected order bit 31 stands for x^0 and bit 0 for x^31. The mask therefore starts at
    // the top and moves down while b is multiplied by x each round, reduced whenever a term would
    // pass x^31. With a = 1u << 31, which is one, the result is b.
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

/// x^(8 n) modulo the polynomial.
std::uint32_t shift_bytes(std::size_t n) noexcept {
    std::uint32_t power = 1u << 30;  // x^1, reflected
    std::uint32_t result = 1u << 31;  // x^0
    for (int k = 0; k < 3; ++k) power = multiply_mod(power, power);  // x^8
    // Square and multiply: power runs through x^8, x^16, x^32 and so on, and the set bits of n
    // select factors. For n = 5 the result is x^8 * x^32 = x^40. For n = 0 it stays at one.
    for (; n != 0; n >>= 1) {
        if (n & 1) result = multiply_mod(power, result);
        power = multiply_mod(power, power);
    }
    return result;
}

/// Pieces of a large checksum: their cuts depend on the length alone.
constexpr std::size_t kPiece = std::size_t{1} << 20;

}  // namespace

const char* class_name(ClassTag tag) noexcept {
    switch (tag) {
        case ClassTag::SpikeEngine: return "SpikeEngine";
        case ClassTag::SpikeWTARouter: return "SpikeWTARouter";
        case ClassTag::LIFNetwork: return "LIFNetwork";
        case ClassTag::CausalSynapses: return "CausalSynapses";
        case ClassTag::ScalableSDRMemory: return "ScalableSDRMemory";
        case ClassTag::RewardModulatedSTDP: return "RewardModulatedSTDP";
    }
    return "unknown class";
}

std::uint64_t decode_memory_bound(ClassTag tag, std::size_t size) noexcept {
    // A tag outside the six keeps 40, the largest of the factors.
    std::uint64_t factor = 40;
    switch (tag) {
        case ClassTag::SpikeEngine: factor = 16; break;          // empty rows: 14x
        case ClassTag::SpikeWTARouter: factor = 40; break;       // lines of one expert beyond the dense part: 38x
        case ClassTag::LIFNetwork: factor = 8; break;            // neurons spread over the slot table: 7x
        case ClassTag::CausalSynapses: factor = 32; break;       // one pre token per delay table: 28x
        case ClassTag::ScalableSDRMemory: factor = 4; break;     // bits held by two entries: 3.8x
        case ClassTag::RewardModulatedSTDP: factor = 4; break;   // rows of one synapse: 3.2x
    }
    constexpr std::uint64_t kFixed = std::uint64_t{1} << 20;
    // Divides instead of multiplying, so the test itself cannot overflow; a bound too large for 64
    // bits becomes UINT64_MAX. A LIFNetwork record of 1000 bytes gets 8 * 1000 + 1048576 =
    // 1056576.
    if (size > (UINT64_MAX - kFixed) / factor) return UINT64_MAX;
    return size * factor + kFixed;
}

std::uint32_t crc32c_portable(std::span<const std::byte> data, std::uint32_t crc) noexcept {
    // The inner inversion undoes the final one of an earlier call, which lets checksums be
    // chained; a crc of 0 becomes the all-ones start value.
    return ~update_portable(~crc, data.data(), data.size());
}

namespace {

std::uint32_t crc32c_serial(std::span<const std::byte> data, std::uint32_t crc) noexcept {
#if defined(ORVELA_CRC_INSTRUCTION)
    if (has_crc_instruction()) return ~update_instruction(~crc, data.data(), data.size());
#endif
    return crc32c_portable(data, crc);
}

}  // namespace

std::uint32_t crc32c_combine(std::uint32_t first, std::uint32_t second, std::size_t second_length) noexcept {
    // Takes finished checksums as they are, since the inversions cancel out. An empty second piece
    // has checksum 0 and shifts by nothing, so first comes back unchanged.
    return multiply_mod(shift_bytes(second_length), first) ^ second;
}

std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t crc) noexcept {
    const std::size_t pieces = task_count(data.size(), kPiece);
    const std::size_t workers = thread_count();
    if (pieces < 4 || workers < 2) return crc32c_serial(data, crc);
    // Sums of the pieces on the pool (a failure to start it, or a loop
    // already running elsewhere, computes them here), then combined.
    std::vector<std::uint32_t> sums;
    // The function is noexcept, so a failed allocation or pool start must end here. Nothing has
    // touched crc yet, so the serial path can start over from it.
    try {
        sums.resize(pieces);
        parallel_for(pieces, workers, [&](std::size_t i, std::size_t) {
            // Each piece starts from 0 and writes its own slot, so the tasks need neither an order
            // nor a lock. The last piece may be short: of 4.5 MiB, piece 4 covers the final half.
            sums[i] = crc32c_serial(data.subspan(i * kPiece, std::min(kPiece, data.size() - i * kPiece)), 0);
        });
    } catch (...) {
        return crc32c_serial(data, crc);
    }
    // Must run front to back, because combining depends on which piece comes first. Starting from
    // the caller's crc continues an earlier checksum just as the serial path does.
    for (std::size_t i = 0; i < pieces; ++i) {
        crc = crc32c_combine(crc, sums[i], std::min(kPiece, data.size() - i * kPiece));
    }
    return crc;
}

// ---------------------------------------------------------------- writer

std::size_t Writer::record_size(std::uint64_t body_size) {
    constexpr std::uint64_t envelope = kHeaderSize + kTrailerSize;
    check_capacity<std::byte>(body_size);
    // Subtracting the envelope from the limit avoids an overflow in the sum. A body of 100 bytes
    // makes a record of 24 + 100 + 4 = 128.
    if (body_size > static_cast<std::uint64_t>(PTRDIFF_MAX) - envelope) throw KernelError("capacity overflow");
    return static_cast<std::size_t>(body_size + envelope);
}

Writer::Writer(std::span<std::byte> out, ClassTag tag, std::uint64_t body_size)
    : out_(out), at_(0), body_end_(kHeaderSize + static_cast<std::size_t>(body_size)) {
    // Comes before the first store, as the header writes below have no bounds check of their own.
    if (out.size() != record_size(body_size)) throw KernelError("checkpoint buffer has the wrong size");
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    store_le(out.data() + 8, kFormatVersion);
    store_le(out.data() + 10, static_cast<std::uint16_t>(tag));
    store_le(out.data() + 12, std::uint32_t{0});
    store_le(out.data() + 16, body_size);
    at_ = kHeaderSize;
}

std::byte* Writer::take(std::size_t bytes) {
    // at_ never passes body_end_, so the difference cannot wrap, and the four trailer bytes are
    // never handed out.
    if (bytes > body_end_ - at_) throw KernelError("checkpoint body larger than its computed size");
    std::byte* at = out_.data() + at_;
    at_ += bytes;
    return at;
}

void Writer::finish() {
    // A short body would leave bytes that no codec wrote, and the checksum would seal them in.
    if (at_ != body_end_) throw KernelError("checkpoint body smaller than its computed size");
    // Values set through an Array after this point are not covered by the checksum, and
    // check_record would then reject the record.
    store_le(out_.data() + body_end_, crc32c(out_.first(body_end_)));
}

// ---------------------------------------------------------------- reader

RecordHeader check_record(std::span<const std::byte> record) {
    const std::size_t size = record.size();
    // Compares only as many bytes as are present. A file cut after three correct magic bytes is
    // therefore reported as truncated, and one that starts differently as not a checkpoint.
    const std::size_t magic_bytes = std::min(size, kMagic.size());
    if (!std::equal(record.begin(), record.begin() + magic_bytes, kMagic.begin())) {
        throw CheckpointFormatError("wrong magic number: not a checkpoint record");
    }
    // From here on at least 28 bytes exist, so the fixed offsets below are in range and the
    // subtraction for present cannot wrap.
    if (size < kHeaderSize + kTrailerSize) {
        throw CheckpointFormatError("truncated: " + std::to_string(size) + " bytes, a record has at least " +
                                    std::to_string(kHeaderSize + kTrailerSize));
    }
    const std::byte* p = record.data();
    const auto version = load_le<std::uint16_t>(p + 8);
    if (version == 0) throw CheckpointFormatError("invalid format version 0");
    // Tested ahead of the checksum, so a record from a newer format is named as such even if its
    // checksum would not match here.
    if (version > kFormatVersion) {
        throw CheckpointFormatError("format version " + std::to_string(version) +
                                    " is newer than this build reads (up to " +
                                    std::to_string(kFormatVersion) + ")");
    }
    const auto tag = load_le<std::uint16_t>(p + 10);
    if (tag < static_cast<std::uint16_t>(ClassTag::SpikeEngine) ||
        tag > static_cast<std::uint16_t>(ClassTag::RewardModulatedSTDP)) {
        throw CheckpointFormatError("unknown class tag " + std::to_string(tag));
    }
    if (load_le<std::uint32_t>(p + 12) != 0) throw CheckpointFormatError("reserved header field is not zero");
    const auto body = load_le<std::uint64_t>(p + 16);
    const std::size_t present = size - kHeaderSize - kTrailerSize;
    // The announced length is compared and never added to, so a huge value cannot wrap. A record
    // of 100 bytes has 72 present: a header saying 80 is truncated, one saying 60 leaves 12
    // unexpected bytes.
    if (body > present) {
        throw CheckpointFormatError("truncated: the header announces " + std::to_string(body) +
                                    " body bytes, " + std::to_string(present) + " are present");
    }
    if (body < present) {
        throw CheckpointFormatError(std::to_string(present - body) + " unexpected bytes after the record");
    }
    const std::size_t sealed = size - kTrailerSize;
    const auto stored = load_le<std::uint32_t>(p + sealed);
    const std::uint32_t computed = crc32c(record.first(sealed));
    if (stored != computed) throw CheckpointFormatError("checksum mismatch: the record is corrupted");
    return {version, static_cast<ClassTag>(tag)};
}

// Copies neither the record nor the name, so both must outlive the Reader. A record shorter than
// the envelope would make end_ wrap or fall before at_.
Reader::Reader(std::span<const std::byte> record, const char* class_name)
    : base_(record.data()),
      at_(kHeaderSize),
      end_(record.size() - kTrailerSize),
      class_name_(class_name) {}

void Reader::require(std::uint64_t count, std::size_t min_bytes, const char* what) const {
    // Dividing avoids the product, which could wrap: 2^61 entries of 8 bytes would come out as 0.
    // With 100 bytes left, 12 entries of 8 pass and 13 fail. A min_bytes of 0 skips the check.
    if (min_bytes != 0 && count > remaining() / min_bytes) {
        fail(std::string("truncated: ") + what + " claims " + std::to_string(count) + " entries of " +
             std::to_string(min_bytes) + " or more bytes, " + std::to_string(remaining()) +
             " bytes remain");
    }
}

const std::byte* Reader::take(std::uint64_t count, std::size_t size, const char* what) {
    require(count, size, what);
    const std::byte* at = base_ + at_;
    // For a nonzero size, require() has shown that the product fits in what remains, so neither
    // the cast nor the addition can overflow. On failure the position stays where it was.
    at_ += static_cast<std::size_t>(count) * size;
    return at;
}

void Reader::finish() const {
    // Leftover bytes mean that the counts in the body do not account for all of it, so the state
    // is refused even though the checksum matched.
    if (at_ != end_) fail(std::to_string(end_ - at_) + " unread bytes at the end of the body");
}

void Reader::fail(const std::string& what) const {
    throw CheckpointFormatError(std::string(class_name_) + ": " + what);
}

}  // namespace orvela::checkpoint
