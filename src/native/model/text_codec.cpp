#include "model/text_codec.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace orvela::model {

namespace {
struct CostTable {
    std::array<double, 4096> cost{};
    CostTable() {
        cost[0] = 12.0;
        for (int p = 1; p < 4096; ++p) cost[p] = -std::log2(p / 4096.0);
    }
};
const CostTable kCosts;
}  // namespace

double bit_cost(int p) noexcept { return kCosts.cost[p]; }

TextEncoder::TextEncoder(const LevelConfig& config, std::uint64_t memory, std::uint32_t disabled)
    : model_(std::make_unique<TextModel>(config, memory, disabled)) {}

std::string TextEncoder::encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() / 2 + 16);
    TextModel& m = *model_;
    double bits = bits_;  // one running sum, so chunking cannot change it
    for (const std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            const int bit = (byte >> i) & 1;
            const int p = m.predict();
            bits += bit_cost(bit ? p : 4096 - p);
            coder_.encode(bit, p, out);
            m.update(bit);
        }
    }
    bits_ = bits;
    return out;
}

std::string TextEncoder::finish() {
    std::string out;
    coder_.flush(out);
    finished_ = true;
    return out;
}

TextDecoder::TextDecoder(const LevelConfig& config, std::uint64_t memory, std::vector<std::uint8_t> payload)
    : model_(std::make_unique<TextModel>(config, memory)),
      payload_(std::move(payload)),
      coder_(payload_.data(), payload_.size()) {}

std::string TextDecoder::decode(std::uint64_t n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    TextModel& m = *model_;
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::uint32_t c = 0;
        for (int i = 0; i < 8; ++i) {
            const int bit = coder_.decode(m.predict());
            m.update(bit);
            c = c * 2 + static_cast<std::uint32_t>(bit);
        }
        out[k] = static_cast<char>(c);
    }
    return out;
}

Trace trace(std::span<const std::uint8_t> data, const LevelConfig& config, std::uint64_t memory) {
    Trace t;
    TextModel m(config, memory);
    t.probabilities.reserve(data.size() * 8);
    for (const std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            const int bit = (byte >> i) & 1;
            t.probabilities.push_back(static_cast<std::uint16_t>(m.predict()));
            m.update(bit);
        }
    }
    t.state = m.dump();
    return t;
}

double cost_without(std::span<const std::uint8_t> data, const LevelConfig& config, std::uint64_t memory,
                    std::uint32_t disabled) {
    TextModel m(config, memory, disabled);
    double bits = 0.0;
    for (const std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            const int bit = (byte >> i) & 1;
            const int p = m.predict();
            bits += bit_cost(bit ? p : 4096 - p);
            m.update(bit);
        }
    }
    return bits;
}

}  // namespace orvela::model
