// The codec: TextModel driving the binary arithmetic coder, byte by byte.
//
// TextEncoder codes any number of chunks (the output does not depend on how
// the input is cut), keeps the prequential cost (the sum of -log2 p over
// every coded bit), and flushes once. TextDecoder replays the same model on
// the coded bytes. trace() gives the probability of every bit and the
// model's state after, for the tests' comparison with the Python twin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/binary_coder.hpp"
#include "model/text_model.hpp"

namespace orvela::model {

class TextEncoder {
public:
    TextEncoder(const LevelConfig& config, std::uint64_t memory, std::uint32_t disabled = 0);

    /// Codes `data`; returns the coded bytes completed so far.
    std::string encode(std::span<const std::uint8_t> data);
    /// Flushes the coder; the encoder is finished afterwards.
    std::string finish();
    bool finished() const noexcept { return finished_; }
    double bits() const noexcept { return bits_; }

private:
    std::unique_ptr<TextModel> model_;
    BinaryEncoder coder_;
    double bits_ = 0.0;
    bool finished_ = false;
};

class TextDecoder {
public:
    TextDecoder(const LevelConfig& config, std::uint64_t memory, std::vector<std::uint8_t> payload);

    /// The next n bytes of the original; fewer once the coded bytes hold no
    /// more (a stream cut short, or a length beyond the original's).
    std::string decode(std::uint64_t n);

private:
    std::unique_ptr<TextModel> model_;
    std::vector<std::uint8_t> payload_;
    BinaryDecoder coder_;
};

struct Trace {
    std::vector<std::uint16_t> probabilities;  ///< P(bit = 1) of every bit, 12-bit
    std::string state;                         ///< TextModel::dump() after the last bit
};

Trace trace(std::span<const std::uint8_t> data, const LevelConfig& config, std::uint64_t memory);

/// The prequential cost in bits of `data` with the components in `disabled` off.
double cost_without(std::span<const std::uint8_t> data, const LevelConfig& config, std::uint64_t memory,
                    std::uint32_t disabled);

}  // namespace orvela::model
