// The text model's lookup limit: how long the dependent reads of one byte
// take on this machine, beside the model's whole time per byte.
//
// Per byte the model makes two waves of table lookups (one per half byte),
// each wave one 64-byte line per context, the lines of a wave independent of
// each other but known only once the previous half byte is: the byte's
// dependent chain is two memory latencies deep, eight lines wide. This
// program times (1) a chain of dependent random reads in a table as large as
// the model's context table, (2) waves of 8 independent reads, each wave's
// addresses derived from the previous wave's data, and (3) the model coding
// a text, and prints the lookup floor (2 waves per byte) as a share of it.
//
//   build/.../model_lookups [FILE] [MEMORY_MIB]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/text_codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orvela::model;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint64_t next_random(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint8_t> text;
    if (argc > 1) {
        FILE* f = std::fopen(argv[1], "rb");
        if (f == nullptr) {
            std::perror(argv[1]);
            return 1;
        }
        std::uint8_t buf[1 << 16];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.insert(text.end(), buf, buf + n);
        std::fclose(f);
    } else {
        const std::string line = "def parse(text):\n    return [word.lower() for word in text.split()]\n";
        while (text.size() < 400000) text.insert(text.end(), line.begin(), line.end());
    }
    const std::uint64_t memory =
        argc > 2 ? std::stoull(argv[2]) << 20 : memory_for(text.size(), kDefaultMemory);
    const LevelConfig& config = levels().front();
    const Layout layout = layout_for(config, memory);
    const std::uint64_t lines = layout.context_lines;

    // A random cycle through the table's lines: each read gives the next.
    TableBuffer table(lines * 64);
    auto* base = table.get();
    {
        std::vector<std::uint32_t> order(lines);
        for (std::uint64_t i = 0; i < lines; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::uint64_t s = 88172645463325252ull;
        for (std::uint64_t i = lines - 1; i > 0; --i) std::swap(order[i], order[next_random(s) % (i + 1)]);
        for (std::uint64_t i = 0; i < lines; ++i) {
            const std::uint64_t to = order[(i + 1) % lines];
            std::memcpy(base + order[i] * 64, &to, sizeof to);
        }
    }
    constexpr int kReads = 2000000;
    std::uint64_t at = 0;
    auto t = Clock::now();
    for (int i = 0; i < kReads; ++i) std::memcpy(&at, base + at * 64, sizeof at);
    const double chain_ns = seconds_since(t) * 1e9 / kReads;

    // Waves of 8 independent reads; the next wave's addresses come from the data.
    constexpr int kWaves = 500000;
    std::uint64_t seed = at + 1;
    t = Clock::now();
    for (int w = 0; w < kWaves; ++w) {
        std::uint64_t sum = 0;
        for (int k = 0; k < 8; ++k) {
            std::uint64_t v;
            std::memcpy(&v, base + ((seed * (2 * k + 1) * 0x9E3779B97F4A7C15ull) >> 32) % lines * 64, sizeof v);
            sum += v;
        }
        seed = ((seed ^ sum) * 0x9E3779B97F4A7C15ull) ^ (seed >> 29);
    }
    const double wave_ns = seconds_since(t) * 1e9 / kWaves;

    t = Clock::now();
    TextEncoder encoder(config, memory);
    const std::string out = encoder.encode(text) + encoder.finish();
    const double byte_ns = seconds_since(t) * 1e9 / static_cast<double>(text.size());

    std::printf("context table %.0f MiB (%llu lines); checksum %llu\n", static_cast<double>(lines * 64) / (1 << 20),
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(seed % 1000));
    std::printf("dependent random read:          %6.1f ns\n", chain_ns);
    std::printf("wave of 8 independent reads:    %6.1f ns\n", wave_ns);
    std::printf("lookup floor (2 waves per byte): %6.1f ns per byte = %.2f MB/s at most\n", 2 * wave_ns,
                1e3 / (2 * wave_ns));
    std::printf("model, level %d: %6.1f ns per byte (%.2f MB/s, %.3f bits per byte); lookups' floor is %.0f%% of it\n",
                config.level, byte_ns, 1e3 / byte_ns, 8.0 * static_cast<double>(out.size()) / text.size(),
                100.0 * 2 * wave_ns / byte_ns);
    return 0;
}
