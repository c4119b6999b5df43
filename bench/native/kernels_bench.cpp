// Google Benchmark suite for the native kernels, with no interpreter involved.
//
// It measures what the kernels cost on their own, so that a slow Python call
// can be attributed to the boundary or to the kernel. Every workload is built
// once, deterministically, from a local splitmix64 stream (never from the
// generator under test), and only when a benchmark that needs it runs.
// Stateful kernels either run at a steady state (the router, propagate) or
// replay a fixed episode from a fresh state per iteration (STDP steps, causal
// training), so successive iterations measure the same work.
//
//   meson setup build/native -Dextension=false
//   ninja -C build/native kernels_bench
//   build/native/kernels_bench --benchmark_filter=SpikeEngine
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/map_walk.hpp"
#include "common/types.hpp"
#include "routing/spike_wta_router.hpp"
#include "sdr/sdr_memory.hpp"
#include "sdr/seeded_generator.hpp"
#include "sdr/token_batch.hpp"
#include "spiking/spike_engine.hpp"
#include "synapses/causal_synapses.hpp"
#include "synapses/direct_synapses.hpp"

namespace {

using namespace orvela;

// ------------------------------------------------------------------ workloads

/// Deterministic workload stream (splitmix64); the same inputs on every run.
class Workload {
public:
    explicit Workload(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    /// Value in [0, n); the tiny modulo bias is irrelevant for workloads.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

    /// Uniform double in [0, 1) from the top 53 bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    /// 32-bit weight in [lo, hi).
    float uniform(float lo, float hi) {
        return lo + static_cast<float>(unit()) * (hi - lo);
    }

    /// `count` distinct values below `n` (count <= n), by partial shuffle.
    IndexList distinct_below(std::uint64_t n, std::size_t count) {
        IndexList pool(n);
        for (std::uint64_t i = 0; i < n; ++i) pool[i] = i;
        for (std::size_t i = 0; i < count; ++i) {
            std::swap(pool[i], pool[i + below(n - i)]);
        }
        pool.resize(count);
        return pool;
    }

private:
    std::uint64_t state_;
};

/// Tokens below `vocab` with rank r (from 0) drawn with weight 1 / (r + 1)^exponent.
IndexList zipf_tokens(std::size_t count, Index vocab, double exponent, std::uint64_t seed) {
    std::vector<double> cdf(vocab);
    double total = 0.0;
    for (Index r = 0; r < vocab; ++r) {
        total += 1.0 / std::pow(static_cast<double>(r + 1), exponent);
        cdf[r] = total;
    }
    Workload rng(seed);
    IndexList tokens(count);
    for (auto& t : tokens) {
        const double u = rng.unit() * total;
        const auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
        t = static_cast<Index>(std::min<std::ptrdiff_t>(it - cdf.begin(), vocab - 1));
    }
    return tokens;
}

/// Rows of `fanout` distinct targets below `targets`, weights in [0.05, 1.0).
WeightMaps random_rows(Workload& rng, std::size_t rows, std::size_t fanout, Index targets) {
    WeightMaps out(rows);
    for (auto& row : out) {
        row.reserve(fanout);
        for (Index t : rng.distinct_below(targets, fanout)) row.emplace(t, rng.uniform(0.05f, 1.0f));
    }
    return out;
}

// ------------------------------------------------------------ seeded generator

void BM_Generator_draw_u64(benchmark::State& state) {
    constexpr std::size_t kWords = 4096;
    sdr::SeededGenerator generator(2024);
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < kWords; ++i) acc ^= generator.draw_u64();
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWords));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWords * 8));
}
BENCHMARK(BM_Generator_draw_u64);

/// Bounds worth telling apart: small; the encoding vocabulary, a power of
/// two, so half of its draws are rejected; the largest, which almost never
/// rejects; and 2^63 + 1, which rejects almost half.
constexpr std::uint64_t kBounds[] = {100, 32768, ~std::uint64_t{0}, (std::uint64_t{1} << 63) + 1};

void BM_Generator_draw_below(benchmark::State& state) {
    constexpr std::size_t kDraws = 4096;
    const std::uint64_t bound = kBounds[state.range(0)];
    sdr::SeededGenerator generator(2024);
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < kDraws; ++i) acc += generator.draw_below(bound);
        benchmark::DoNotOptimize(acc);
    }
    state.SetLabel("bound " + std::to_string(bound));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDraws));
}
BENCHMARK(BM_Generator_draw_below)->DenseRange(0, 3);

/// The batch encoder's path: one fill of 656 values (vocabulary 32768, density 0.02).
void BM_Generator_fill_below(benchmark::State& state) {
    constexpr std::size_t kDraws = 656;
    const std::uint64_t bound = kBounds[state.range(0)];
    sdr::SeededGenerator generator(2024);
    std::vector<std::uint64_t> out(kDraws);
    for (auto _ : state) {
        generator.fill_below(bound, out.data(), kDraws);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("bound " + std::to_string(bound));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDraws));
}
BENCHMARK(BM_Generator_fill_below)->DenseRange(0, 3);

// -------------------------------------------------------- token batch encoding

void BM_batch_tokens_to_sdr(benchmark::State& state) {
    constexpr std::size_t kRows = 64, kCols = 128;
    constexpr Index kVocab = 32768;
    const IndexList flat = zipf_tokens(kRows * kCols, kVocab, 1.2, 11);
    IndexLists batch(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        batch[r].assign(flat.begin() + static_cast<std::ptrdiff_t>(r * kCols),
                        flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * kCols));
    }
    std::size_t distinct = 0;
    for (auto _ : state) {
        sdr::EncodedBatch encoded = sdr::batch_tokens_to_sdr(batch, kVocab, 0.02f, 2024);
        distinct = encoded.sdrs.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kCols));
    state.counters["distinct"] = static_cast<double>(distinct);
    state.counters["sdrs/s"] = benchmark::Counter(
        static_cast<double>(distinct) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_batch_tokens_to_sdr)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ hash maps
//
// The kernels' one map type at a small (a synapse row) and a large (a
// potentials map) size; whole-map passes compare the iterator loop with the
// group-mask walk of map_walk.hpp that the kernels use.

/// `n` random 64-bit keys and as many absent ones.
struct MapKeys {
    IndexList present;
    IndexList absent;
};

const MapKeys& map_keys(std::size_t n) {
    static std::map<std::size_t, MapKeys> cache;  // node-based: references stay valid
    auto [it, inserted] = cache.try_emplace(n);
    if (inserted) {
        Workload rng(n);
        HashSet<Index> seen;
        while (it->second.present.size() < n) {
            const Index k = rng.next();
            if (seen.insert(k).second) it->second.present.push_back(k);
        }
        while (it->second.absent.size() < n) {
            const Index k = rng.next();
            if (seen.insert(k).second) it->second.absent.push_back(k);
        }
    }
    return it->second;
}

WeightMap filled_map(const IndexList& keys) {
    WeightMap map;
    map.reserve(keys.size());
    float v = 0.0f;
    for (Index k : keys) map.emplace(k, v += 1.0f);
    return map;
}

void BM_HashMap_insert(benchmark::State& state) {
    const IndexList& keys = map_keys(static_cast<std::size_t>(state.range(0))).present;
    const bool reserve = state.range(1) != 0;
    for (auto _ : state) {
        WeightMap map;
        if (reserve) map.reserve(keys.size());
        for (Index k : keys) map.try_emplace(k, 0.0f).first->second += 1.0f;
        benchmark::DoNotOptimize(map);
    }
    state.SetLabel(reserve ? "reserved" : "growing");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_HashMap_insert)->ArgsProduct({{100, 100000}, {0, 1}});

void BM_HashMap_find(benchmark::State& state) {
    const MapKeys& keys = map_keys(static_cast<std::size_t>(state.range(0)));
    const bool hits = state.range(1) != 0;
    const WeightMap map = filled_map(keys.present);
    const IndexList& probes = hits ? keys.present : keys.absent;
    for (auto _ : state) {
        float sum = 0.0f;
        for (Index k : probes) {
            const auto it = map.find(k);
            if (it != map.end()) sum = sum + it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(hits ? "hits" : "misses");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_HashMap_find)->ArgsProduct({{100, 100000}, {1, 0}});

/// Read pass: sum of the values, by iterator loop (0) or group-mask walk (1).
void BM_HashMap_iterate(benchmark::State& state) {
    const WeightMap map = filled_map(map_keys(static_cast<std::size_t>(state.range(0))).present);
    const bool walk = state.range(1) != 0;
    for (auto _ : state) {
        float sum = 0.0f;
        if (walk) {
            visit_entries(map, [&sum](Index, float w) { sum = sum + w; });
        } else {
            for (const auto& [k, w] : map) sum = sum + w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(walk ? "visit_entries" : "iterator loop");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * map.size()));
}
BENCHMARK(BM_HashMap_iterate)->ArgsProduct({{100, 100000}, {0, 1}});

/// Write pass, a leak toward a fixed point (no denormals however long it runs).
void BM_HashMap_update(benchmark::State& state) {
    WeightMap map = filled_map(map_keys(static_cast<std::size_t>(state.range(0))).present);
    const bool walk = state.range(1) != 0;
    for (auto _ : state) {
        if (walk) {
            visit_entries(map, [](Index, float& w) { w = w * 0.5f + 1.0f; });
        } else {
            for (auto& [k, w] : map) w = w * 0.5f + 1.0f;
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(walk ? "visit_entries" : "iterator loop");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * map.size()));
}
BENCHMARK(BM_HashMap_update)->ArgsProduct({{100, 100000}, {0, 1}});

// ------------------------------------------------------------------ SDR memory

constexpr std::size_t kMemoryEntries = 20000;
constexpr Index kMemoryWidth = 32768;
constexpr float kMemoryDensity = 0.02f;  // 656 draws, about 650 distinct positions

/// The stored SDRs (tokens 0..19999 encoded) and their identifiers.
const std::vector<IndexList>& memory_sdrs() {
    static const std::vector<IndexList> sdrs = [] {
        IndexList tokens(kMemoryEntries);
        for (std::size_t i = 0; i < kMemoryEntries; ++i) tokens[i] = i;
        sdr::EncodedBatch encoded =
            sdr::batch_tokens_to_sdr(IndexLists{tokens}, kMemoryWidth, kMemoryDensity, 5);
        std::vector<IndexList> out;
        out.reserve(kMemoryEntries);
        for (std::size_t slot : encoded.rows[0]) out.push_back(encoded.sdrs[slot]);
        return out;
    }();
    return sdrs;
}

sdr::ScalableSDRMemory filled_memory() {
    sdr::ScalableSDRMemory memory(0.1f);
    const auto& sdrs = memory_sdrs();
    for (std::size_t i = 0; i < sdrs.size(); ++i) memory.add_memory(i % 5000, sdrs[i]);
    return memory;
}

void BM_SDRMemory_add(benchmark::State& state) {
    const auto& sdrs = memory_sdrs();
    std::size_t positions = 0;
    for (const auto& s : sdrs) positions += s.size();
    for (auto _ : state) {
        sdr::ScalableSDRMemory memory(0.1f);
        for (std::size_t i = 0; i < sdrs.size(); ++i) memory.add_memory(i % 5000, sdrs[i]);
        benchmark::DoNotOptimize(memory);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sdrs.size()));
    state.counters["positions/entry"] = static_cast<double>(positions) / static_cast<double>(sdrs.size());
}
BENCHMARK(BM_SDRMemory_add)->Unit(benchmark::kMillisecond);

/// 100 queries, each a stored SDR with about 30% of its positions dropped
/// and 12 random ones added; threshold 0.1, top 10.
void BM_SDRMemory_search(benchmark::State& state) {
    constexpr std::size_t kQueries = 100;
    const auto& sdrs = memory_sdrs();
    const sdr::ScalableSDRMemory memory = filled_memory();
    Workload rng(3);
    IndexLists queries(kQueries);
    for (auto& q : queries) {
        for (Index p : sdrs[rng.below(sdrs.size())]) {
            if (rng.unit() > 0.3) q.push_back(p);
        }
        for (int i = 0; i < 12; ++i) q.push_back(rng.below(kMemoryWidth));
    }
    std::size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const auto& q : queries) {
            auto result = memory.search(q, 10);
            hits += result.size();
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
    state.counters["hits/query"] = static_cast<double>(hits) / kQueries;
}
BENCHMARK(BM_SDRMemory_search)->Unit(benchmark::kMillisecond);

// -------------------------------------------------------------------- router

constexpr Index kRouterInputs = 1024;
constexpr Index kRouterExperts = 64;
constexpr Index kRouterTopK = 2;
constexpr std::size_t kRouterActive = 20;
constexpr std::size_t kRouterTokens = 200;

/// A loaded router (8 experts per line) and 200 tokens of 20 active lines.
struct RouterWorkload {
    routing::SpikeWTARouter router{kRouterInputs, kRouterExperts, kRouterTopK};
    IndexLists tokens;

    RouterWorkload() {
        Workload rng(1);
        router.set_weights(random_rows(rng, kRouterInputs, 8, kRouterExperts));
        tokens.reserve(kRouterTokens);
        for (std::size_t t = 0; t < kRouterTokens; ++t) {
            IndexList spikes = rng.distinct_below(kRouterInputs, kRouterActive);
            std::sort(spikes.begin(), spikes.end());
            tokens.push_back(std::move(spikes));
        }
    }
};

void BM_Router_route(benchmark::State& state) {
    RouterWorkload w;
    for (auto _ : state) {
        for (const auto& spikes : w.tokens) {
            IndexList winners = w.router.route(spikes, false);
            benchmark::DoNotOptimize(winners);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRouterTokens));
}
BENCHMARK(BM_Router_route)->Unit(benchmark::kMicrosecond);

/// Training: route with learning, then the Hebbian update toward the winners.
/// Thresholds and pruning keep the state bounded, so it runs at a steady state.
void BM_Router_route_update(benchmark::State& state) {
    RouterWorkload w;
    for (auto _ : state) {
        for (const auto& spikes : w.tokens) {
            const IndexList winners = w.router.route(spikes, true);
            w.router.update_weights(spikes, winners, 0.05f);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRouterTokens));
}
BENCHMARK(BM_Router_route_update)->Unit(benchmark::kMicrosecond);

void BM_Router_update_weights(benchmark::State& state) {
    RouterWorkload w;
    const IndexList winners{3, 17};
    for (auto _ : state) {
        for (const auto& spikes : w.tokens) w.router.update_weights(spikes, winners, 0.05f);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRouterTokens));
}
BENCHMARK(BM_Router_update_weights)->Unit(benchmark::kMicrosecond);

// -------------------------------------------------------------- spike engine

constexpr std::size_t kEngineRows = 10000;
constexpr std::size_t kEngineFanout = 100;
constexpr Index kEngineTargets = 10000;
constexpr std::size_t kEngineActive = 200;  // 2% of the sources
constexpr std::size_t kEngineSteps = 10;

struct EngineWorkload {
    WeightMaps rows;
    IndexLists steps;

    EngineWorkload() {
        Workload rng(7);
        rows = random_rows(rng, kEngineRows, kEngineFanout, kEngineTargets);
        for (std::size_t s = 0; s < kEngineSteps; ++s) {
            steps.push_back(rng.distinct_below(kEngineRows, kEngineActive));
        }
    }
};

const EngineWorkload& engine_workload() {
    static const EngineWorkload w;
    return w;
}

/// Propagation alone: the weights never change, the potentials settle.
void BM_SpikeEngine_propagate(benchmark::State& state) {
    const EngineWorkload& w = engine_workload();
    spiking::SpikeEngine engine(0.9f);
    engine.set_weights(w.rows);
    std::size_t fired = 0;
    for (auto _ : state) {
        for (const auto& active : w.steps) {
            IndexList out = engine.propagate(active, 1.5f, 100);
            fired += out.size();
            benchmark::DoNotOptimize(out);
        }
    }
    const auto steps = state.iterations() * kEngineSteps;
    state.SetItemsProcessed(static_cast<std::int64_t>(steps));
    state.counters["synapses/s"] = benchmark::Counter(
        static_cast<double>(steps * kEngineActive * kEngineFanout), benchmark::Counter::kIsRate);
    state.counters["fired/step"] = steps ? static_cast<double>(fired) / static_cast<double>(steps) : 0.0;
}
BENCHMARK(BM_SpikeEngine_propagate)->Unit(benchmark::kMillisecond);

/// A learning episode: 10 steps of propagate then apply_stdp toward the
/// fired neurons, each iteration from freshly loaded weights (loading untimed).
void BM_SpikeEngine_propagate_stdp(benchmark::State& state) {
    const EngineWorkload& w = engine_workload();
    spiking::SpikeEngine engine(0.9f);
    for (auto _ : state) {
        state.PauseTiming();
        engine.set_weights(w.rows);
        engine.reset_potentials();
        state.ResumeTiming();
        for (const auto& active : w.steps) {
            const IndexList fired = engine.propagate(active, 1.5f, 100);
            engine.apply_stdp(active, fired, 0.01f);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEngineSteps));
}
BENCHMARK(BM_SpikeEngine_propagate_stdp)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------- direct synapses

/// Zipf corpus (vocabulary 32768), window 8; the argument is the corpus size.
void BM_build_direct_synapses(benchmark::State& state) {
    constexpr Index kWindow = 8;
    const IndexList tokens = zipf_tokens(static_cast<std::size_t>(state.range(0)), 32768, 1.0, 1);
    std::size_t triples = 0;
    for (auto _ : state) {
        synapses::DirectSynapses result = synapses::build_direct_synapses(tokens, kWindow);
        state.PauseTiming();
        triples = std::visit(
            [](const auto& table) {
                std::size_t entries = 0;
                for (const auto& level : table.levels) entries += level.posts.size();
                return entries;
            },
            result);
        { auto dropped = std::move(result); }  // freeing the result is not the kernel's cost
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens.size()));
    state.counters["triples"] = static_cast<double>(triples);
}
BENCHMARK(BM_build_direct_synapses)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------- causal synapses

constexpr std::size_t kCausalDelays = 12;
constexpr std::size_t kCausalSpikes = 2;

/// Per step, a 12-delay history (delay 0 first) of 2 Zipf tokens per step
/// (vocabulary 4096) and the tokens that spiked next.
std::pair<std::vector<IndexLists>, IndexLists> causal_steps(std::size_t steps) {
    const IndexList stream = zipf_tokens((steps + kCausalDelays) * kCausalSpikes, 4096, 1.0, 2);
    IndexLists spikes;
    for (std::size_t i = 0; i < stream.size(); i += kCausalSpikes) {
        spikes.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
                            stream.begin() + static_cast<std::ptrdiff_t>(i + kCausalSpikes));
    }
    std::vector<IndexLists> histories;
    IndexLists next;
    histories.reserve(steps);
    next.reserve(steps);
    for (std::size_t t = kCausalDelays; t < kCausalDelays + steps; ++t) {
        IndexLists history(spikes.begin() + static_cast<std::ptrdiff_t>(t - kCausalDelays),
                           spikes.begin() + static_cast<std::ptrdiff_t>(t));
        std::reverse(history.begin(), history.end());
        histories.push_back(std::move(history));
        next.push_back(spikes[t]);
    }
    return {std::move(histories), std::move(next)};
}

/// An episode of train_step from a new instance (max_delay 11, rate 0.5);
/// the argument is the number of steps. Tables only grow, so longer
/// episodes pay more per step.
void BM_CausalSynapses_train_step(benchmark::State& state) {
    const auto [histories, next] = causal_steps(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        synapses::CausalSynapses syn(kCausalDelays - 1);
        for (std::size_t t = 0; t < histories.size(); ++t) syn.train_step(histories[t], next[t][0], 0.5f);
        state.PauseTiming();
        { auto dropped = std::move(syn); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * histories.size()));
}
BENCHMARK(BM_CausalSynapses_train_step)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

/// The same episode through predict_and_learn (threshold 0.5).
void BM_CausalSynapses_predict_and_learn(benchmark::State& state) {
    const auto [histories, next] = causal_steps(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        synapses::CausalSynapses syn(kCausalDelays - 1);
        for (std::size_t t = 0; t < histories.size(); ++t) {
            auto result = syn.predict_and_learn(histories[t], next[t], 0.5f, 0.5f);
            benchmark::DoNotOptimize(result);
        }
        state.PauseTiming();
        { auto dropped = std::move(syn); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * histories.size()));
}
BENCHMARK(BM_CausalSynapses_predict_and_learn)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
