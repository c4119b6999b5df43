// Fuzz target: the spiking kernels (SpikeEngine, LIFNetwork, homeostatic
// scaling, threshold propagation).
//
// SpikeEngine runs set_weights, propagate, apply_stdp, normalize_weights,
// reset_potentials and get_weights in any order beside an ordered model of
// its rows and potentials. The synapse table must equal the model after every
// operation. A propagate result must hold distinct neurons at or above the
// threshold, strongest first, min(candidates, max_spikes) of them, and no
// candidate left out may be stronger than the last one kept (which of equal
// potentials wins at the cut follows the map's order and is not checked).
// LIFNetwork must fire exactly the model's set of neurons, each once.
// Homeostatic scaling and threshold propagation are compared whole with
// computations by hand.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "model.hpp"
#include "spiking/homeostatic_scaling.hpp"
#include "spiking/lif_network.hpp"
#include "spiking/sparse_propagate.hpp"
#include "spiking/spike_engine.hpp"

namespace {

using orvela::FloatList;
using orvela::Index;
using orvela::IndexList;
using orvela::WeightMap;
using orvela::WeightMaps;
using orvela::fuzz::fail;
using orvela::fuzz::fill_map;
using orvela::fuzz::Input;
using orvela::fuzz::ModelMap;
using orvela::fuzz::ModelMaps;
using orvela::fuzz::require;
using orvela::fuzz::require_same_maps;

constexpr Index kNeurons = 10;  // targets mostly below this, so rows overlap

/// Decodes a weight table into kernel rows and their model.
void decode_rows(Input& in, std::size_t max_rows, WeightMaps& rows, ModelMaps& model) {
    // The count runs from 0 to max_rows, so an empty table is a valid result.
    const std::size_t count = in.below(max_rows + 1);
    // Both assigns discard whatever the caller's tables held, which set_weights relies on when it
    // passes its live weights_ as the model.
    rows.assign(count, WeightMap{});
    model.assign(count, ModelMap{});
    for (std::size_t r = 0; r < count; ++r) fill_map(in.entries(5, kNeurons), rows[r], model[r]);
}

/// SpikeEngine beside an ordered model of its rows and potentials.
class EngineCheck {
public:
    explicit EngineCheck(float decay_rate) : engine_(decay_rate), decay_rate_(decay_rate) {}

    void set_weights(Input& in) {
        WeightMaps rows;
        decode_rows(in, 5, rows, weights_);
        // Only the table changes hands here. The model's potentials stay as they were, so charge
        // built up under the old weights still counts in the next propagate.
        engine_.set_weights(std::move(rows));
    }

    // The model decays and charges its own potentials first, then uses them to judge the engine's
    // answer, and only then resets the fired neurons. With decay 0.5, a potential of 2.0 falls to
    // 1.0, an active row adding 0.75 lifts it to 1.75, and at threshold 1.5 the neuron is a
    // candidate.
    void propagate(const IndexList& active, float threshold, Index max_spikes) {
        for (auto& [neuron, p] : potentials_) p = decay_rate_ * p;
        // Sources count once per occurrence, so an index listed twice adds its row twice, and
        // indices past the table are ignored. A target occurs once per row, so the order of float
        // additions to one potential depends only on the order of `active`.
        for (const Index s : active) {
            if (s >= weights_.size()) continue;
            for (const auto& [target, w] : weights_[s]) {
                float& p = potentials_.try_emplace(target, 0.0f).first->second;
                p = p + w;
            }
        }
        std::size_t candidates = 0;
        // An entry at exactly 0.0 is a candidate once the threshold is 0.0 or lower. A NaN on
        // either side compares false and is never one.
        for (const auto& [neuron, p] : potentials_) candidates += p >= threshold ? 1 : 0;

        const IndexList fired = engine_.propagate(active, threshold, max_spikes);
        // With 4 candidates and max_spikes 2 the engine must return 2 neurons; max_spikes 0 must
        // give an empty list.
        const std::size_t expected = max_spikes < candidates ? max_spikes : candidates;
        if (fired.size() != expected) {
            fail("propagate fired " + std::to_string(fired.size()) + " neurons, expected min(" +
                 std::to_string(candidates) + ", max_spikes) = " + std::to_string(expected));
        }
        std::set<Index> kept;
        for (std::size_t i = 0; i < fired.size(); ++i) {
            const auto found = potentials_.find(fired[i]);
            require(found != potentials_.end(), "a fired neuron has a potential");
            require(found->second >= threshold, "a fired neuron is at or above the threshold");
            require(kept.insert(fired[i]).second, "fired neurons are distinct");
            // The negated comparison lets equal potentials stand in either order. The previous
            // neuron was already found in the map, so operator[] cannot insert an entry here.
            if (i > 0) require(!(potentials_[fired[i - 1]] < found->second), "strongest first");
        }
        if (!fired.empty()) {
            // The loop above has established descending order, so the last neuron fired is the
            // weakest one kept.
            const float weakest = potentials_[fired.back()];
            for (const auto& [neuron, p] : potentials_) {
                if (p >= threshold && !kept.contains(neuron)) {
                    require(!(weakest < p), "no stronger candidate left out by the cut");
                }
            }
        }
        // The reset follows the engine's own list, so the model stays in step whichever of several
        // tied neurons was kept. It has to come after the checks, which read the potentials before
        // reset. Candidates lost to the cut keep their charge, and fired neurons stay in the map
        // at 0.0.
        for (const Index neuron : fired) potentials_[neuron] = 0.0f;
    }

    void apply_stdp(const IndexList& pre, const IndexList& post, float lr) {
        engine_.apply_stdp(pre, post, lr);
        // The set removes repeats from `post`, so a target is strengthened once per entry of
        // `pre`. Repeats in `pre` are kept and update the row again.
        const std::set<Index> post_set(post.begin(), post.end());
        // With lr 0.1 the decrement is about 0.005: a weight of 0.5 rises to 0.6 if its target is
        // in `post`, and otherwise drops to 0.495.
        const float d = lr * 0.05f;
        for (const Index p : pre) {
            if (p >= weights_.size()) continue;
            ModelMap& row = weights_[p];
            for (auto it = row.begin(); it != row.end();) {
                float& w = it->second;
                if (post_set.contains(it->first)) {
                    const float sum = w + lr;
                    // std::min would return a NaN first argument unchanged, so NaN is mapped to
                    // the cap explicitly. There is no lower bound on this branch: a negative lr
                    // can push the weight below zero and the entry still stays.
                    w = std::isnan(sum) ? 3.0f : std::min(sum, 3.0f);
                    ++it;
                    continue;
                }
                const float diff = w - d;
                // NaN becomes 0.0 here and is therefore pruned on the next line. The upper cap of
                // 3.0 is not applied on this branch.
                w = std::isnan(diff) ? 0.0f : std::max(diff, 0.0f);
                // A weight of 0.012 less 0.005 is 0.007, below 0.01, so the synapse is removed.
                // Taking the iterator from erase keeps the walk valid.
                it = w < 0.01f ? row.erase(it) : std::next(it);
            }
            // New synapses are added after the walk, so they start at 0.2 without being
            // strengthened in the same pass; existing weights are left alone. If the source
            // appears again in `pre`, its next pass raises them to 0.2 + lr.
            for (const Index t : post_set) row.try_emplace(t, 0.2f);
        }
    }

    void normalize_weights(float max_weight) {
        engine_.normalize_weights(max_weight);
        for (ModelMap& row : weights_) {
            for (auto& [target, w] : row) {
                // Only an upper limit is applied: a negative max_weight pulls down everything
                // above it, while a NaN weight or a NaN limit changes nothing.
                if (w > max_weight) w = max_weight;
            }
        }
    }

    void reset_potentials() {
        engine_.reset_potentials();
        // Entries are dropped, not zeroed. The difference shows at thresholds of 0.0 or lower,
        // where a stored zero would be a candidate and an absent neuron is not.
        potentials_.clear();
    }

    void check_weights() const {
        ModelMaps rows;
        for (const auto& row : engine_.get_weights()) {
            ModelMap& copy = rows.emplace_back();
            // Copying into an ordered map makes the comparison independent of the engine's
            // iteration order. A failed emplace exposes a repeated target, which the copy would
            // otherwise silently merge.
            row.for_each_entry([&copy](Index target, float w) {
                if (!copy.emplace(target, w).second) fail("SpikeEngine weights: target twice in a row");
            });
        }
        require_same_maps(rows, weights_, "SpikeEngine weights");
    }

private:
    orvela::spiking::SpikeEngine engine_;
    float decay_rate_;
    ModelMaps weights_;
    std::map<Index, float> potentials_;
};

/// LIFNetwork beside an ordered model of its potentials.
class LayerCheck {
public:
    LayerCheck(float decay_rate, float threshold)
        : layer_(decay_rate, threshold), decay_rate_(decay_rate), threshold_(threshold) {}

    // Each occurrence in `input` adds 1.0, so repeats add up. With decay 0.5 and threshold 1.5,
    // one input leaves 1.0 and no spike; the same input on the next call gives 0.5 + 1.0 = 1.5,
    // which fires and resets to 0.0.
    void forward(const IndexList& input) {
        for (auto& [neuron, p] : potentials_) p = decay_rate_ * p;
        for (const Index i : input) {
            float& p = potentials_.try_emplace(i, 0.0f).first->second;
            p = p + 1.0f;
        }
        std::set<Index> expected;
        for (auto& [neuron, p] : potentials_) {
            // No spike limit applies, so the fired set is fully determined and the model can reset
            // before the layer is called.
            if (p >= threshold_) {
                expected.insert(neuron);
                p = 0.0f;
            }
        }
        const IndexList fired = layer_.forward(input);
        // Comparing sizes catches repeats that the set would hide; the order of the fired list is
        // not checked.
        const std::set<Index> got(fired.begin(), fired.end());
        require(got.size() == fired.size(), "LIFNetwork fires each neuron at most once");
        require(got == expected, "LIFNetwork fires every neuron at or above the threshold, only those");
    }

    void reset() {
        layer_.reset();
        potentials_.clear();
    }

private:
    orvela::spiking::LIFNetwork layer_;
    float decay_rate_;
    float threshold_;
    std::map<Index, float> potentials_;
};

/// apply_homeostatic_scaling against the factor and clamps by hand.
void check_homeostatic(Input& in) {
    WeightMaps rows;
    ModelMaps model;
    decode_rows(in, 4, rows, model);
    const FloatList rates = in.reals(5);
    const float target_rate = in.real();
    const float learning_rate = in.real();

    // The rows are moved away, so the model is the only remaining record of the weights before
    // scaling.
    const WeightMaps scaled =
        orvela::spiking::apply_homeostatic_scaling(std::move(rows), rates, target_rate, learning_rate);
    // Rows without a matching rate must come back unchanged, and surplus rates are ignored.
    for (std::size_t i = 0; i < model.size() && i < rates.size(); ++i) {
        const float d = target_rate - rates[i];
        const float p = learning_rate * d;
        // With target 0.5, rate 0.25 and learning rate 2.0 the factor is 0.25 * 2.0 + 1.0 = 1.5,
        // so a weight of 4.0 becomes 6.0 and is clamped to 5.0.
        const float factor = p + 1.0f;
        for (auto& [target, w] : model[i]) {
            float v = factor * w;
            // NaN fails both comparisons and passes through unclamped, which is why the range
            // check below admits it.
            if (v < 0.0f) v = 0.0f;
            if (v > 5.0f) v = 5.0f;
            w = v;
            require(std::isnan(v) || (v >= 0.0f && v <= 5.0f), "scaled weights within [0, 5]");
        }
    }
    require_same_maps(scaled, model, "apply_homeostatic_scaling");
}

/// Native rows of (target, weight) entries, fed in list order.
struct ListRows {
    // Not owned: the pointed-to rows must outlive this adapter.
    const std::vector<std::vector<std::pair<Index, float>>>* rows;

    std::size_t size() const { return rows->size(); }

    template <class Sink>
    void feed(std::size_t row, Sink& sink) {
        // Repeated targets are passed on one by one, not merged. The row index is not checked, so
        // it must be below size().
        for (const auto& [target, weight] : (*rows)[row]) sink(target, weight);
    }
};

/// ThresholdPropagation against a dense sum by hand.
void check_threshold_propagation(Input& in) {
    const IndexList active = in.indices(6, 7);
    std::vector<std::vector<std::pair<Index, float>>> rows(in.below(6));
    for (auto& row : rows) row = in.entries(5, 18);
    const float threshold = in.real();
    if (in.one_in(16)) {
        static constexpr Index huge[] = {Index{1} << 62, Index{1} << 63,
                                         std::numeric_limits<Index>::max()};
        const Index out_size = huge[in.below(3)];
        orvela::fuzz::require_kernel_error(
            [&] { orvela::spiking::ThresholdPropagation propagation(out_size); }, "",
            "out_size of 2^62 or more");
        return;
    }
    // Sizes 0 to 16 include an output with no slots at all, where nothing can pass.
    const Index out_size = in.below(17);

    orvela::spiking::ThresholdPropagation propagation(out_size);
    ListRows source{&rows};
    propagation.accumulate(active, source);
    const IndexList passed = propagation.collect(threshold);

    std::vector<float> potentials(out_size, 0.0f);
    for (const Index s : active) {
        if (s >= rows.size()) continue;
        for (const auto& [target, weight] : rows[s]) {
            // Targets at or beyond out_size are dropped, while repeated sources and repeated
            // targets all add to the sum.
            if (target < out_size) potentials[target] = potentials[target] + weight;
        }
    }
    IndexList expected;
    for (std::size_t j = 0; j < potentials.size(); ++j) {
        // Untouched slots hold 0.0 and take part too: with out_size 4, no active sources and
        // threshold 0.0, the result is 0, 1, 2, 3.
        if (potentials[j] >= threshold) expected.push_back(j);
    }
    require(passed == expected, "threshold propagation: targets at or above the threshold, ascending");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    EngineCheck engine(in.real());
    // Read into a local first because C++ leaves the evaluation order of function arguments
    // unspecified; two reads inside one call could assign the input bytes differently between
    // compilers.
    const float layer_decay = in.real();
    LayerCheck layer(layer_decay, in.real());

    // Engine and layer live for the whole input, so potentials and weights carry over from one
    // operation to the next. The homeostatic and threshold propagation checks build their own data
    // each time.
    while (!in.empty()) {
        switch (in.below(10)) {
            case 0:
                engine.set_weights(in);
                break;
            case 1:
            case 2: {
                const IndexList active = in.indices(6, 7);
                const float threshold = in.real();
                // The largest Index value stands for no cut at all; the other draws, 0 to 6,
                // include a limit that allows no spikes.
                const Index max_spikes = in.one_in(8) ? std::numeric_limits<Index>::max() : in.below(7);
                engine.propagate(active, threshold, max_spikes);
                break;
            }
            case 3: {
                const IndexList pre = in.indices(5, 7);
                const IndexList post = in.indices(5, kNeurons);
                engine.apply_stdp(pre, post, in.real());
                break;
            }
            case 4:
                engine.normalize_weights(in.real());
                break;
            case 5:
                engine.reset_potentials();
                break;
            case 6:
                layer.forward(in.indices(6, 8));
                break;
            case 7:
                if (in.one_in(4)) {
                    layer.reset();
                } else {
                    layer.forward(in.indices(6, 8));
                }
                break;
            case 8:
                check_homeostatic(in);
                break;
            default:
                check_threshold_propagation(in);
                break;
        }
        // Running this after operations that should leave the weights alone, such as propagate or
        // reset_potentials, also catches unintended changes to the table.
        engine.check_weights();
    }
    return 0;
}
