// Fuzz target: CausalSynapses.
//
// train_step, calculate_potentials, get_token_fan_in and predict_and_learn
// run in any order beside an ordered model of the delay tables. Potentials
// must equal the model's to the bit (per post token the contributions come in
// history order, whatever the maps' order). predict_and_learn must miss
// exactly the actual tokens the model does not predict, each once, with the
// miss rate missed / distinct actual tokens in float. Fan-in totals are
// summed in the maps' unspecified order, so they must have the model's keys
// and agree with its sums up to rounding. At the end every delay table is
// probed through calculate_potentials. Huge max_delay values must be refused.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "model.hpp"
#include "synapses/causal_synapses.hpp"

namespace {

using orvela::Index;
using orvela::IndexList;
using orvela::IndexLists;
using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::ModelMap;
using orvela::fuzz::require;
using orvela::fuzz::show;
using orvela::fuzz::require_same_map;
using orvela::synapses::CausalSynapses;

constexpr Index kTokens = 8;

/// d * -0.08 + 1.0 in float.
float delay_scale(std::size_t d) { return static_cast<float>(d) * -0.08f + 1.0f; }

/// The ordered model: table d maps a pre token to its post map.
class Model {
public:
    explicit Model(Index max_delay) : tables_(max_delay + 1) {}

    std::size_t walk(const IndexLists& history) const { return std::min(history.size(), tables_.size()); }

    void train_step(const IndexLists& history, Index next, float lr) {
        for (std::size_t d = 0; d < walk(history); ++d) {
            const float eff = lr * delay_scale(d);
            if (eff <= 0.0f) continue;
            const float keep = eff * -0.01f + 1.0f;
            for (const Index pre : history[d]) {
                ModelMap& posts = tables_[d][pre];
                for (auto& [post, w] : posts) {
                    if (post != next) w = w * keep;
                }
                strengthen(posts[next], eff);
            }
        }
    }

    ModelMap potentials(const IndexLists& history) const {
        ModelMap out;
        for (std::size_t d = 0; d < walk(history); ++d) {
            const float s = delay_scale(d);
            const float factor = s > 0.1f ? s : 0.1f;
            for (const Index pre : history[d]) {
                const auto found = tables_[d].find(pre);
                if (found == tables_[d].end()) continue;
                for (const auto& [post, w] : found->second) {
                    float& p = out[post];
                    p = p + factor * w;
                }
            }
        }
        return out;
    }

    /// Totals per post token, and the sum of magnitudes behind each.
    std::pair<ModelMap, ModelMap> fan_in() const {
        ModelMap totals, magnitudes;
        for (const auto& table : tables_) {
            for (const auto& [pre, posts] : table) {
                for (const auto& [post, w] : posts) {
                    totals[post] += w;
                    magnitudes[post] += std::fabs(w);
                }
            }
        }
        return {totals, magnitudes};
    }

    void learn_missed(const IndexLists& history, const IndexList& missed, float lr) {
        for (std::size_t d = 0; d < walk(history); ++d) {
            const float eff = lr * delay_scale(d);
            if (eff <= 0.0f) continue;
            for (const Index pre : history[d]) {
                ModelMap& posts = tables_[d][pre];
                for (const Index m : missed) strengthen(posts[m], eff);
            }
        }
    }

    /// A history that reads table d alone: d empty steps, then its pre tokens.
    IndexLists probe(std::size_t d) const {
        IndexLists history(d + 1);
        for (const auto& [pre, posts] : tables_[d]) history[d].push_back(pre);
        history[d].push_back(kTokens + 1);  // a token without synapses
        return history;
    }

    std::size_t delays() const { return tables_.size(); }

private:
    static void strengthen(float& w, float eff) { w = w + eff * (1.0f - w); }

    std::vector<std::map<Index, ModelMap>> tables_;
};

void check_potentials(const CausalSynapses& synapses, const Model& model, const IndexLists& history) {
    const orvela::WeightMap got = synapses.calculate_potentials(history);
    require_same_map(got, model.potentials(history), "calculate_potentials");
}

void check_fan_in(const CausalSynapses& synapses, const Model& model) {
    const orvela::WeightMap got = synapses.get_token_fan_in();
    const auto [totals, magnitudes] = model.fan_in();
    require(got.size() == totals.size(), "fan-in has one total per post token");
    for (const auto& [post, total] : totals) {
        const auto found = got.find(post);
        if (found == got.end()) fail("fan-in misses post token " + std::to_string(post));
        // Summation order is unspecified: compare finite sums up to rounding.
        const float magnitude = magnitudes.at(post);
        if (std::isfinite(magnitude) && std::isfinite(total)) {
            const float tolerance = magnitude * 1e-4f + 1e-30f;
            if (!(std::fabs(found->second - total) <= tolerance)) {
                fail("fan-in of " + std::to_string(post) + " is " + show(found->second) +
                     ", expected about " + show(total));
            }
        }
    }
}

void check_predict_and_learn(CausalSynapses& synapses, Model& model, const IndexLists& history,
                             const IndexList& actual, float lr, float threshold) {
    const ModelMap potentials = model.potentials(history);
    const std::set<Index> actual_set(actual.begin(), actual.end());
    std::set<Index> expected_missed;
    for (const Index token : actual_set) {
        const auto found = potentials.find(token);
        if (found == potentials.end() || !(found->second >= threshold)) expected_missed.insert(token);
    }

    const auto [missed, miss_rate] = synapses.predict_and_learn(history, actual, lr, threshold);
    const std::set<Index> missed_set(missed.begin(), missed.end());
    require(missed_set.size() == missed.size(), "missed tokens are distinct");
    for (const Index token : missed) require(actual_set.contains(token), "missed tokens are actual tokens");
    require(missed_set == expected_missed, "missed = actual tokens not predicted");
    const float expected_rate =
        actual_set.empty() ? 0.0f
                           : static_cast<float>(missed.size()) / static_cast<float>(actual_set.size());
    require(miss_rate >= 0.0f && miss_rate <= 1.0f, "miss rate within [0, 1]");
    require(miss_rate == expected_rate, "miss rate = missed / distinct actual tokens");
    if (!missed.empty()) model.learn_missed(history, missed, lr);
}

/// A max_delay: the delays around the end of training (12, 13) are the
/// interesting ones; huge values must be refused.
Index decode_max_delay(Input& in) {
    static constexpr Index choices[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};
    return choices[in.below(std::size(choices))];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.one_in(32)) {
        // Table headers beyond the addressable size must be refused; for
        // 2^64 - 1, where max_delay + 1 wraps, running out of memory is fine too.
        static constexpr Index huge[] = {Index{1} << 63, Index{1} << 62};
        if (in.one_in(3)) {
            try {
                CausalSynapses refused(std::numeric_limits<Index>::max());
            } catch (const orvela::KernelError&) {
            } catch (const std::bad_alloc&) {
            }
            return 0;
        }
        const Index max_delay = huge[in.below(2)];
        orvela::fuzz::require_kernel_error([&] { CausalSynapses refused(max_delay); }, "",
                                           "max_delay beyond the addressable tables");
        return 0;
    }
    const Index max_delay = decode_max_delay(in);
    CausalSynapses synapses(max_delay);
    Model model(max_delay);
    const auto history = [&] { return in.index_lists(max_delay + 3, 4, kTokens); };

    while (!in.empty()) {
        switch (in.below(6)) {
            case 0:
            case 1: {
                const IndexLists h = history();
                const Index next = in.index(kTokens);
                const float lr = in.real();
                synapses.train_step(h, next, lr);
                model.train_step(h, next, lr);
                break;
            }
            case 2:
                check_potentials(synapses, model, history());
                break;
            case 3:
                check_fan_in(synapses, model);
                break;
            default: {
                const IndexLists h = history();
                const IndexList actual = in.indices(5, kTokens);
                const float lr = in.real();
                check_predict_and_learn(synapses, model, h, actual, lr, in.real());
                break;
            }
        }
    }
    for (std::size_t d = 0; d < model.delays(); ++d) check_potentials(synapses, model, model.probe(d));
    check_fan_in(synapses, model);
    return 0;
}
