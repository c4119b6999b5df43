// Fuzz target: SpikeWTARouter.
//
// route, update_weights, decay_weights, set_weights and set_thresholds run in
// any order beside an ordered model of the weights and thresholds, compared
// through get_weights and get_thresholds after every call. Winners are
// distinct experts below num_experts, min(top_k, num_experts) of them; while
// no adjusted score is NaN they must be exactly the stable ranking's prefix
// (ties in ascending expert order), whichever selection the router uses. With
// fewer thresholds than experts, route must fail with the out-of-bounds
// KernelError for the first missing one and change nothing. Huge input_dim or
// num_experts values must be refused at construction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "model.hpp"
#include "routing/spike_wta_router.hpp"

namespace {

using orvela::FloatList;
using orvela::Index;
using orvela::IndexList;
using orvela::WeightMaps;
using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::ModelMap;
using orvela::fuzz::ModelMaps;
using orvela::fuzz::require;
using orvela::fuzz::show;
using orvela::fuzz::same;
using orvela::routing::SpikeWTARouter;

constexpr Index kMax = std::numeric_limits<Index>::max();

/// The router beside its ordered model.
class RouterCheck {
public:
    // The model starts with empty lines and zero thresholds, so the first state check also tests
    // what a new router holds. Later setters may resize the lines and thresholds, while the expert
    // count and top_k stay fixed.
    RouterCheck(Index input_dim, Index num_experts, Index top_k)
        : router_(input_dim, num_experts, top_k),
          weights_(input_dim),
          thresholds_(num_experts, 0.0f),
          num_experts_(num_experts),
          top_k_(top_k) {}

    Index num_experts() const { return num_experts_; }

    void route(const IndexList& inputs, bool learning) {
        // A shorter threshold list comes from set_thresholds. The first missing index equals the
        // list's length, so 3 thresholds for 5 experts must report length 3 and index 3.
        if (thresholds_.size() < num_experts_) {
            const std::string n = std::to_string(thresholds_.size());
            orvela::fuzz::require_kernel_error([&] { (void)router_.route(inputs, learning); },
                                               "index out of bounds: the len is " + n +
                                                   " but the index is " + n,
                                               "route with too few thresholds");
            return;  // the state comparison that follows shows nothing changed
        }
        // Scores and ranking are computed before the router is called, because a learning call
        // changes the thresholds they depend on. An input listed twice adds its line twice.
        std::vector<float> scores(num_experts_, 0.0f);
        for (const Index i : inputs) {
            if (i >= weights_.size()) continue;
            for (const auto& [expert, w] : weights_[i]) {
                // Lines may hold experts at or above num_experts_, put there by update_weights or
                // set_weights. They stay stored but never score.
                if (expert < num_experts_) scores[expert] = w + scores[expert];
            }
        }
        // One NaN breaks the strict weak ordering that std::stable_sort requires, so the exact
        // ranking is then skipped and only the winners' count, range and distinctness are checked.
        bool ordered = true;
        std::vector<std::pair<Index, float>> ranking;
        for (Index j = 0; j < num_experts_; ++j) {
            const float adjusted = scores[j] - thresholds_[j];
            ordered = ordered && !std::isnan(adjusted);
            ranking.emplace_back(j, adjusted);
        }

        const IndexList winners = router_.route(inputs, learning);
        const std::size_t count = std::min<Index>(top_k_, num_experts_);
        require(winners.size() == count, "route returns min(top_k, num_experts) winners");
        std::set<Index> distinct;
        for (const Index w : winners) {
            require(w < num_experts_, "winners are experts");
            require(distinct.insert(w).second, "winners are distinct");
        }
        if (ordered) {
            // Descending by adjusted score. Pairs were added in expert order, so stability puts
            // the lower expert first on a tie: scores 0.5, 1.0, 0.5 rank as experts 1, 0, 2.
            std::stable_sort(ranking.begin(), ranking.end(),
                             [](const auto& a, const auto& b) { return b.second < a.second; });
            for (std::size_t r = 0; r < count; ++r) {
                if (winners[r] != ranking[r].first) {
                    fail("winner " + std::to_string(r) + " is expert " + std::to_string(winners[r]) +
                         ", the stable ranking has " + std::to_string(ranking[r].first));
                }
            }
        }
        // Learning follows the router's own winners, so the model stays in step even when NaN
        // scores left the ranking unchecked. Decay comes before the increase: a winner at 2.0 goes
        // to about 1.9, then 3.9. Thresholds past num_experts_ are left alone.
        if (learning) {
            for (Index j = 0; j < num_experts_; ++j) thresholds_[j] = thresholds_[j] * 0.95f;
            for (const Index w : winners) thresholds_[w] = thresholds_[w] + 2.0f;
        }
    }

    void update_weights(const IndexList& inputs, const IndexList& winners, float lr) {
        router_.update_weights(inputs, winners, lr);
        // The set makes a repeated winner count once per line, whereas a repeated input runs the
        // whole update on its line again.
        const std::set<Index> winner_set(winners.begin(), winners.end());
        const float d = lr * 0.1f;
        for (const Index i : inputs) {
            if (i >= weights_.size()) continue;
            ModelMap& line = weights_[i];
            for (auto it = line.begin(); it != line.end();) {
                float& w = it->second;
                if (winner_set.contains(it->first)) {
                    const float sum = lr + w;
                    // std::min would return a NaN first argument unchanged, so NaN is mapped to
                    // the cap explicitly. There is no lower bound here, and a winner's weight is
                    // never pruned, even when a negative rate pushes it below 0.05.
                    w = std::isnan(sum) ? 3.0f : std::min(sum, 3.0f);
                    ++it;
                    continue;
                }
                const float diff = w - d;
                // NaN becomes 0 and is therefore erased on the next line. With lr 1.0 a losing
                // weight of 0.1 also drops to 0 and goes.
                w = std::isnan(diff) ? 0.0f : std::max(diff, 0.0f);
                it = w < 0.05f ? line.erase(it) : std::next(it);
            }
            // Inserting after the loop keeps new entries at 0.1 for this pass, and existing
            // weights are untouched. If the same input comes again with lr 0.5, the new entry then
            // rises to about 0.6.
            for (const Index e : winner_set) line.try_emplace(e, 0.1f);
        }
    }

    void decay_weights(float rate) {
        router_.decay_weights(rate);
        for (ModelMap& line : weights_) {
            for (auto it = line.begin(); it != line.end();) {
                it->second = rate * it->second;
                // The comparison is false for NaN, so a NaN weight stays on the line. Unlike
                // update_weights, nothing is capped here.
                it = it->second < 0.05f ? line.erase(it) : std::next(it);
            }
        }
    }

    void set_weights(Input& in) {
        // The row count, 0 to 6, is drawn independently of input_dim, which is why the other
        // methods test inputs against weights_.size().
        WeightMaps rows(in.below(7));
        weights_.assign(rows.size(), ModelMap{});
        for (std::size_t r = 0; r < rows.size(); ++r) {
            orvela::fuzz::fill_map(in.entries(5, num_experts_ + 3), rows[r], weights_[r]);
        }
        router_.set_weights(std::move(rows));
    }

    void set_thresholds(Input& in) {
        // Lengths run from 0 to num_experts_ + 2, giving both lists too short for route and lists
        // with unused extra entries.
        FloatList values(in.below(num_experts_ + 3));
        // Half of the values are whole numbers from 0 to 4, which makes tied scores likely.
        for (float& v : values) v = in.one_in(2) ? static_cast<float>(in.below(5)) : in.real();
        thresholds_ = values;
        router_.set_thresholds(std::move(values));
    }

    void check_state() const {
        const auto& lines = router_.get_weights();
        require(lines.size() == weights_.size(), "one weight line per input line");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ModelMap entries;
            std::size_t visited = 0;
            lines[i].for_each_entry([&](Index expert, float w) {
                ++visited;
                // Collecting into a map would silently hide an expert visited twice, so the result
                // of each insertion is checked.
                require(entries.emplace(expert, w).second, "each expert once on a line");
            });
            require(lines[i].entry_count() == visited, "entry_count counts the visited weights");
            orvela::fuzz::require_same_map(entries, weights_[i], "router line " + std::to_string(i));
        }
        const FloatList& got = router_.get_thresholds();
        require(got.size() == thresholds_.size(), "one threshold per entry set");
        for (std::size_t j = 0; j < got.size(); ++j) {
            if (!same(got[j], thresholds_[j])) {
                fail("threshold " + std::to_string(j) + " is " + show(got[j]) + ", expected " +
                     show(thresholds_[j]));
            }
        }
    }

private:
    SpikeWTARouter router_;
    ModelMaps weights_;
    FloatList thresholds_;
    Index num_experts_;
    Index top_k_;
};

/// num_experts: few (one-pass selection of winners), more than that
/// selection keeps (full ranking), or around 64, where lines stop keeping
/// their experts densely.
Index decode_experts(Input& in) {
    switch (in.below(8)) {
        case 0: return 17 + in.below(16);
        case 1: return 60 + in.below(10);
        default: return in.below(9);
    }
}

/// top_k: small, past the selection limit, or unbounded.
Index decode_top_k(Input& in) {
    const std::uint8_t b = in.byte();
    // Bytes below 0xC0 give 0 to 5, the next 48 values give 0 to 23, and the last 16 give the
    // unbounded case.
    if (b < 0xC0) return b % 6;
    if (b < 0xF0) return b % 24;
    return kMax;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // An empty input reads as zero and so takes this branch. Just one dimension is huge at a time;
    // the other is at most 3.
    if (in.one_in(32)) {
        static constexpr Index huge[] = {kMax, Index{1} << 63};
        const bool wide_input = in.one_in(2);
        const Index input_dim = wide_input ? huge[in.below(2)] : in.below(4);
        const Index num_experts = wide_input ? in.below(4) : huge[in.below(2)];
        orvela::fuzz::require_kernel_error([&] { SpikeWTARouter refused(input_dim, num_experts, 2); }, "",
                                           "router dimensions beyond the addressable vectors");
        return 0;
    }
    const Index input_dim = in.below(6);
    const Index num_experts = decode_experts(in);
    RouterCheck router(input_dim, num_experts, decode_top_k(in));

    while (!in.empty()) {
        switch (in.below(7)) {
            case 0:
            case 1: {
                // The range reaches two past input_dim, so inputs without a line occur and must be
                // ignored.
                const IndexList inputs = in.indices(6, input_dim + 2);
                router.route(inputs, in.one_in(2));
                break;
            }
            case 2: {
                const IndexList inputs = in.indices(6, input_dim + 2);
                const IndexList winners = in.indices(4, router.num_experts() + 2);
                router.update_weights(inputs, winners, in.real());
                break;
            }
            case 3:
                router.decay_weights(in.real());
                break;
            case 4:
                router.set_weights(in);
                break;
            case 5:
                router.set_thresholds(in);
                break;
            default: {  // repeated routing with learning: thresholds climb and decay
                const IndexList inputs = in.indices(6, input_dim + 2);
                // The count, 1 to 8, is read once. Winners are checked on every call, but the
                // stored state is compared only after the whole burst.
                for (std::size_t k = 1 + in.below(8); k > 0; --k) router.route(inputs, true);
                break;
            }
        }
        router.check_state();
    }
    return 0;
}
