// The checkpoint record: a versioned, checksummed, little-endian envelope
// around one instance's state, and the writer and reader that fill and read it.
//
// A record is
//
//   magic "\x89ORV\r\n\x1a\n" | u16 version | u16 class tag | u32 reserved (0)
//   | u64 body length | body | u32 CRC-32C of everything before it
//
// with every field little-endian. The body is written by the state codec of
// the class (checkpoint/state_codec.hpp): fixed-width fields, every count
// before the items it counts. docs/checkpoint-format.md describes each body.
//
// The reader checks every count against the bytes that remain before anything
// is sized by it, so a record claiming 2^60 entries fails at once instead of
// allocating; each failure throws CheckpointFormatError naming the problem.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/kernel_error.hpp"

namespace orvela::checkpoint {

/// An unreadable record: truncated, corrupted, from a newer format, or holding
/// a state no instance could be in. The message names the problem.
struct CheckpointFormatError : KernelError {
    explicit CheckpointFormatError(const std::string& what) : KernelError("checkpoint: " + what) {}
};

inline constexpr std::array<std::byte, 8> kMagic = {
    std::byte{0x89}, std::byte{'O'}, std::byte{'R'}, std::byte{'V'},
    std::byte{'\r'}, std::byte{'\n'}, std::byte{0x1a}, std::byte{'\n'}};
/// The version this build writes; it reads every version from 1 up to it.
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kTrailerSize = 4;

/// The class a record holds, in the order the core registers its classes.
enum class ClassTag : std::uint16_t {
    SpikeEngine = 1,
    SpikeWTARouter = 2,
    LIFNetwork = 3,
    CausalSynapses = 4,
    ScalableSDRMemory = 5,
    RewardModulatedSTDP = 6,
};

/// The class name of a known tag, for messages.
const char* class_name(ClassTag tag) noexcept;

/// CRC-32C (Castagnoli, reflected, initial and final value ~0) of `data`,
/// continuing from `crc` (0 for a fresh checksum). Uses the SSE4.2
/// instruction where the processor has it, and the thread pool for large
/// data (pieces of 1 MiB, combined); the result is the same either way.
std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t crc = 0) noexcept;
/// The checksum of A followed by B from crc32c(A), crc32c(B) and B's length.
std::uint32_t crc32c_combine(std::uint32_t first, std::uint32_t second, std::size_t second_length) noexcept;
/// The table-driven computation alone, for tests of the fast path.
std::uint32_t crc32c_portable(std::span<const std::byte> data, std::uint32_t crc = 0) noexcept;

/// The most memory, in bytes, that building the instance of a record of
/// `size` bytes holding class `tag` takes: the record's size times the
/// class's factor (the worst record shapes known, measured by
/// bench/bench_state.py and listed in docs/checkpoint-format.md, with a
/// margin), plus 1 MiB.
std::uint64_t decode_memory_bound(ClassTag tag, std::size_t size) noexcept;

// ---------------------------------------------------------------- byte order

template <class T>
concept Scalar = std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                 std::is_same_v<T, std::uint64_t> || std::is_same_v<T, float>;

/// The unsigned integer of T's width.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;

template <Scalar T>
void store_le(std::byte* at, T value) noexcept {
    auto bits = std::bit_cast<Bits<T>>(value);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits) >> (64 - 8 * sizeof(T));
    std::memcpy(at, &bits, sizeof bits);
}

template <Scalar T>
T load_le(const std::byte* at) noexcept {
    Bits<T> bits;
    std::memcpy(&bits, at, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) {
        bits = static_cast<Bits<T>>(__builtin_bswap64(bits) >> (64 - 8 * sizeof(T)));
    }
    return std::bit_cast<T>(bits);
}

// ---------------------------------------------------------------- writer

/// Fills a record of a size computed beforehand; the codec's size function and
/// its write function must agree, which finish() checks.
class Writer {
public:
    /// `out` must hold exactly record_size(body_size) bytes.
    Writer(std::span<std::byte> out, ClassTag tag, std::uint64_t body_size);

    static std::size_t record_size(std::uint64_t body_size);

    template <Scalar T>
    void put(T value) {
        store_le(take(sizeof(T)), value);
    }

    /// Room for `count` values of T, filled in any order through set().
    template <Scalar T>
    class Array {
    public:
        void set(std::size_t i, T value) const noexcept { store_le(at_ + i * sizeof(T), value); }
        /// Copies `count` native values at once, to positions first, first + 1, ...
        void set_all(const T* values, std::size_t count, std::size_t first = 0) const noexcept {
            if constexpr (std::endian::native == std::endian::little) {
                if (count != 0) std::memcpy(at_ + first * sizeof(T), values, count * sizeof(T));
            } else {
                for (std::size_t i = 0; i < count; ++i) set(first + i, values[i]);
            }
        }

    private:
        friend class Writer;
        explicit Array(std::byte* at) noexcept : at_(at) {}
        std::byte* at_;
    };

    template <Scalar T>
    Array<T> array(std::size_t count) {
        return Array<T>(take(count * sizeof(T)));
    }

    /// Checks that the body was filled exactly, then seals the record with its checksum.
    void finish();

private:
    std::byte* take(std::size_t bytes);

    std::span<std::byte> out_;
    std::size_t at_;
    std::size_t body_end_;
};

// ---------------------------------------------------------------- reader

/// The header fields of a record whose envelope has been checked.
struct RecordHeader {
    std::uint16_t version;
    ClassTag tag;
};

/// Checks the envelope of `record` (magic, version, class tag, reserved field,
/// length, checksum) and returns its header; throws CheckpointFormatError.
RecordHeader check_record(std::span<const std::byte> record);

/// Reads a body front to back. Every read is checked against what remains.
class Reader {
public:
    /// Reads the body of `record`, whose envelope check_record() accepted.
    Reader(std::span<const std::byte> record, const char* class_name);

    template <Scalar T>
    T get(const char* what) {
        if (remaining() < sizeof(T)) fail(std::string("truncated: ") + what + " is missing");
        const T value = load_le<T>(base_ + at_);
        at_ += sizeof(T);
        return value;
    }

    /// A run of `count` values of T; checked against the remaining bytes
    /// before the caller sizes anything by `count`.
    template <Scalar T>
    class Array {
    public:
        T operator[](std::size_t i) const noexcept { return load_le<T>(at_ + i * sizeof(T)); }
        /// Copies `count` values from position `first` on into `out`.
        void copy_to(T* out, std::size_t count, std::size_t first = 0) const noexcept {
            if constexpr (std::endian::native == std::endian::little) {
                if (count != 0) std::memcpy(out, at_ + first * sizeof(T), count * sizeof(T));
            } else {
                for (std::size_t i = 0; i < count; ++i) out[i] = (*this)[first + i];
            }
        }

    private:
        friend class Reader;
        explicit Array(const std::byte* at) noexcept : at_(at) {}
        const std::byte* at_;
    };

    template <Scalar T>
    Array<T> array(std::uint64_t count, const char* what) {
        return Array<T>(take(count, sizeof(T), what));
    }

    /// Throws unless the remaining bytes hold `count` items of at least
    /// `min_bytes` each; call it before reserving room for `count` items.
    void require(std::uint64_t count, std::size_t min_bytes, const char* what) const;

    std::size_t remaining() const noexcept { return end_ - at_; }
    /// Throws unless the body has been read to its end.
    void finish() const;

    /// Throws CheckpointFormatError "<class>: <what>".
    [[noreturn]] void fail(const std::string& what) const;

private:
    const std::byte* take(std::uint64_t count, std::size_t size, const char* what);

    const std::byte* base_;
    std::size_t at_;
    std::size_t end_;
    const char* class_name_;
};

}  // namespace orvela::checkpoint
