// The checkpoint envelope: CRC-32C against published vectors (both the
// table-driven and the instruction path, at every alignment), and the
// reader's length checks where a count times an item size would overflow.
// Round trips and hostile records are tested from Python.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "checkpoint/state_codec.hpp"
#include "common/checkpoint_format.hpp"

namespace {

using namespace orvela::checkpoint;

// Each int is cut to its low eight bits, so callers can list values such as 0xFF without a cast
// for every element.
std::vector<std::byte> bytes_of(const std::vector<int>& values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

std::vector<std::byte> bytes_of(const std::string& text) {
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

struct Vector {
    const char* name;
    std::vector<std::byte> data;
    std::uint32_t crc;
};

/// RFC 3720 (iSCSI), appendix B.4, and the common check value.
std::vector<Vector> published_vectors() {
    std::vector<int> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
    // `up` becomes 0, 1, ... 31 and `down` 31, 30, ... 0; both are written in the one loop through
    // the comma operator.
    for (int i = 0; i < 32; ++i) up[i] = i, down[i] = 31 - i;
    const std::vector<int> read_pdu = {
        0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
        0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return {
        {"123456789", bytes_of(std::string("123456789")), 0xE3069283u},
        {"32 zeros", bytes_of(zeros), 0x8A9136AAu},
        {"32 x 0xff", bytes_of(ones), 0x62A8AB43u},
        {"0..31", bytes_of(up), 0x46DD794Eu},
        {"31..0", bytes_of(down), 0x113FDB5Cu},
        {"iSCSI read PDU", bytes_of(read_pdu), 0xD9963A56u},
        {"empty", {}, 0u},
    };
}

TEST(Crc32c, PublishedVectorsOnBothPaths) {
    for (const Vector& v : published_vectors()) {
        // Each path is held to the published constant, not just to the other path, so a mistake
        // shared by both still fails.
        EXPECT_EQ(crc32c_portable(v.data), v.crc) << v.name;
        EXPECT_EQ(crc32c(v.data), v.crc) << v.name;
    }
}

TEST(Crc32c, PathsAgreeAtEveryAlignmentAndWhenContinued) {
    std::vector<std::byte> data(300);
    // A fixed xorshift seed gives the same 300 bytes on every run, so a failure can be repeated
    // from the printed start and length.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::byte& b : data) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::byte>(x);
    }
    const std::span<const std::byte> all(data);
    // Nine consecutive starts cover every offset modulo 8, wherever the vector's own storage
    // begins. Lengths go up by 7, which shares no factor with 8, so the bytes left over after
    // whole 8-byte words take every count from 0 to 7.
    for (std::size_t start = 0; start < 9; ++start) {
        for (std::size_t length = 0; length + start <= data.size(); length += 7) {
            const auto part = all.subspan(start, length);
            ASSERT_EQ(crc32c(part), crc32c_portable(part)) << start << "+" << length;
        }
    }
    // A checksum continued over two pieces equals the one over the whole.
    for (std::size_t cut = 0; cut <= data.size(); cut += 13) {
        // The second argument is the finished checksum of the first piece. At cut 0 that piece is
        // empty and its checksum is 0, so continuing from 0 has to equal a fresh start.
        EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), crc32c(all));
        EXPECT_EQ(crc32c_portable(all.subspan(cut), crc32c_portable(all.first(cut))), crc32c(all));
    }
}

/// A sealed record of class `tag` around `body`.
std::vector<std::byte> record(ClassTag tag, const std::vector<std::byte>& body) {
    std::vector<std::byte> out(Writer::record_size(body.size()));
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    store_le(out.data() + 8, kFormatVersion);
    store_le(out.data() + 10, static_cast<std::uint16_t>(tag));
    store_le(out.data() + 12, std::uint32_t{0});
    store_le(out.data() + 16, std::uint64_t{body.size()});
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    // The checksum goes in last because it covers the header and the body as they stand. A
    // malformed body thus still carries a matching checksum, and the error under test comes from
    // reading the body.
    store_le(out.data() + kHeaderSize + body.size(), crc32c(std::span(out).first(kHeaderSize + body.size())));
    return out;
}

template <class T>
std::string decode_error(const std::vector<std::byte>& data) {
    // Only the format error is turned into text; another exception type escapes and fails the
    // calling test.
    try {
        (void)decode<T>(data);
    } catch (const CheckpointFormatError& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST(Reader, CountsWhoseByteSizeOverflowAreTruncation) {
    // An LIFNetwork whose neuron count times 8 wraps around 2^64 to a small number.
    std::vector<std::byte> body(16 + 8);
    store_le(body.data(), 0.5f);
    store_le(body.data() + 4, 1.0f);
    // (2^61 + 1) * 8 is 2^64 + 8, which wraps to 8: exactly the bytes left after the two floats
    // and this count. A check on the wrapped product would accept the record.
    store_le(body.data() + 8, (std::uint64_t{1} << 61) + 1);
    const std::string message = decode_error<orvela::spiking::LIFNetwork>(record(ClassTag::LIFNetwork, body));
    EXPECT_NE(message.find("truncated: the neurons claims 2305843009213693953 entries"), std::string::npos)
        << message;
}

TEST(Reader, RecordOfAnotherClassIsRefused) {
    const orvela::spiking::LIFNetwork layer(0.5f, 1.0f);
    const std::vector<std::byte> bytes = encode(layer);
    EXPECT_EQ(decode_error<orvela::spiking::SpikeEngine>(bytes),
              "checkpoint: the record holds a LIFNetwork, not a SpikeEngine");
    // The same bytes decode as their own class, so the refusal above is due to the class asked for
    // and not to a damaged record.
    EXPECT_EQ(decode_error<orvela::spiking::LIFNetwork>(bytes), "(decoded)");
}

TEST(Writer, SizeMismatchIsAnError) {
    std::vector<std::byte> out(Writer::record_size(4));
    Writer writer(out, ClassTag::LIFNetwork, 4);
    // Two of the four announced bytes are written, so finish has to throw. Four more would make
    // six, past the announced size, so the next put has to throw as well.
    writer.put(std::uint16_t{1});
    EXPECT_THROW(writer.finish(), orvela::KernelError);
    EXPECT_THROW(writer.put(std::uint32_t{1}), orvela::KernelError);
}

}  // namespace
