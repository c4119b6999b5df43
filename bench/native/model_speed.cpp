// The text model's coding loops alone, for instruction counts and A/B timing.
//
// Encodes FILE at level 1 with the memory memory_for() gives it, decodes the
// result, checks the round trip, and prints the sizes, a hash of the coded
// bytes (equal hashes: equal output) and the speeds. Under
// `valgrind --tool=callgrind` the totals count the model alone (no
// interpreter); MODE 1 encodes only, so encode = MODE 1, decode = MODE 3 -
// MODE 1.
//
//   build/.../model_speed FILE [MODE]     # MODE: 1 encode, 3 encode and decode (default)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/text_codec.hpp"

int main(int argc, char** argv) {
    using namespace orvela::model;
    using Clock = std::chrono::steady_clock;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [MODE]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int mode = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::vector<std::uint8_t> data(text.begin(), text.end());
    const LevelConfig& config = levels().front();
    const std::uint64_t memory = memory_for(data.size(), kDefaultMemory);

    const auto t0 = Clock::now();
    TextEncoder encoder(config, memory);
    std::string coded = encoder.encode(data);
    coded += encoder.finish();
    const double encode_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : coded) hash = (hash ^ c) * 1099511628211ull;

    double decode_s = 0.0;
    if (mode & 2) {
        const auto t1 = Clock::now();
        TextDecoder decoder(config, memory, std::vector<std::uint8_t>(coded.begin(), coded.end()));
        const std::string back = decoder.decode(data.size());
        decode_s = std::chrono::duration<double>(Clock::now() - t1).count();
        if (back != text) {
            std::printf("round trip FAILED\n");
            return 1;
        }
    }
    std::printf("%zu -> %zu bytes, hash %016llx, encode %.3f MB/s, decode %.3f MB/s\n", data.size(),
                coded.size(), static_cast<unsigned long long>(hash), data.size() / encode_s / 1e6,
                decode_s > 0 ? data.size() / decode_s / 1e6 : 0.0);
    return 0;
}
