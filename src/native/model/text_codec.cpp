/*
 * Couples a TextModel to an arithmetic coder, one pair for each stream. Model and coder state
 * carry over between calls, so chunks must be coded in order, with finish() last to write the
 * closing byte. The free functions run a fresh model on each call and use no coder.
 */
#include "model/text_codec.hpp"

#include <utility>

namespace orvela::model {

TextEncoder::TextEncoder(const LevelConfig& config, std::uint64_t memory, std::uint32_t disabled)
    : model_(std::make_unique<TextModel>(config, memory, disabled)) {}

std::string TextEncoder::encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() / 2 + 16);
    // One running sum over every call, so chunking cannot change it.
    bits_ = model_->encode(data, coder_, out, bits_);
    return out;
}

std::string TextEncoder::finish() {
    std::string out;
    coder_.flush(out);
    finished_ = true;
    return out;
}

// payload_ is declared before coder_, so the bytes are already in place when coder_ takes its
// pointer to them.
TextDecoder::TextDecoder(const LevelConfig& config, std::uint64_t memory, std::vector<std::uint8_t> payload)
    : model_(std::make_unique<TextModel>(config, memory)),
      payload_(std::move(payload)),
      coder_(payload_.data(), payload_.size()) {}

std::string TextDecoder::decode(std::uint64_t n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    // The model returns how many bytes it decoded; the resize drops the unfilled tail.
    out.resize(model_->decode(coder_, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
    return out;
}

Trace trace(std::span<const std::uint8_t> data, const LevelConfig& config, std::uint64_t memory) {
    Trace t;
    TextModel m(config, memory);
    t.probabilities.resize(data.size() * 8);
    m.cost(data, t.probabilities.data());
    t.state = m.dump();
    return t;
}

double cost_without(std::span<const std::uint8_t> data, const LevelConfig& config, std::uint64_t memory,
                    std::uint32_t disabled) {
    TextModel m(config, memory, disabled);
    return m.cost(data, nullptr);
}

}  // namespace orvela::model
