// Fuzz target: ScalableSDRMemory and calculate_sdr_overlap.
//
// A memory receives add_memory, search, clear and memory_count in any order,
// next to a plain list of (identifier, sorted distinct bits) searched by a
// linear scan: score = shared / |Q| in float, hits at or above the
// threshold, stable ranking by score (ties in insertion order), then the
// top_k cut. Every search must return the scan's list exactly. Bulk adds of
// many small SDRs reach the index's sparse path; thresholds at or below 0.0
// make every entry a hit. The overlap is checked against sets by hand.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "sdr/sdr_memory.hpp"
#include "sdr/sdr_overlap.hpp"

namespace {

using orvela::Index;
using orvela::IndexList;
using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::require;
using orvela::fuzz::show;
using orvela::sdr::ScalableSDRMemory;

using Hit = std::pair<Index, float>;

/// Distinct values of `list`, ascending.
IndexList distinct(IndexList list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

/// Number of values two ascending distinct lists share.
std::size_t shared_count(const IndexList& a, const IndexList& b) {
    std::size_t shared = 0;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++shared, ++i, ++j;
        }
    }
    return shared;
}

/// The memory as a list scanned entry by entry.
struct LinearMemory {
    float threshold;
    std::vector<std::pair<Index, IndexList>> entries;

    std::vector<Hit> search(const IndexList& query_sdr, Index top_k) const {
        const IndexList query = distinct(query_sdr);
        std::vector<Hit> hits;
        if (query.empty()) return hits;
        for (const auto& [id, bits] : entries) {
            const float score =
                static_cast<float>(shared_count(query, bits)) / static_cast<float>(query.size());
            if (score >= threshold) hits.emplace_back(id, score);
        }
        std::stable_sort(hits.begin(), hits.end(),
                         [](const Hit& a, const Hit& b) { return b.second < a.second; });
        if (top_k < hits.size()) hits.resize(top_k);
        return hits;
    }
};

void add(ScalableSDRMemory& memory, LinearMemory& model, Index id, const IndexList& sdr) {
    memory.add_memory(id, sdr);
    model.entries.emplace_back(id, distinct(sdr));
}

void check_search(const ScalableSDRMemory& memory, const LinearMemory& model, const IndexList& query,
                  Index top_k) {
    const std::vector<Hit> got = memory.search(query, top_k);
    const std::vector<Hit> expected = model.search(query, top_k);
    if (got.size() != expected.size()) {
        fail("search returned " + std::to_string(got.size()) + " hits, the scan " +
             std::to_string(expected.size()));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].first != expected[i].first || got[i].second != expected[i].second) {
            fail("search hit " + std::to_string(i) + " is (" + std::to_string(got[i].first) + ", " +
                 show(got[i].second) + "), the scan has (" +
                 std::to_string(expected[i].first) + ", " + show(expected[i].second) + ")");
        }
    }
}

/// calculate_sdr_overlap against sets by hand, in both argument orders.
void check_overlap(const IndexList& a, const IndexList& b) {
    const IndexList da = distinct(a);
    const IndexList db = distinct(b);
    float expected = 0.0f;
    if (!da.empty() && !db.empty()) {
        expected = static_cast<float>(shared_count(da, db)) /
                   static_cast<float>(std::max(da.size(), db.size()));
    }
    const float got = orvela::sdr::calculate_sdr_overlap(a, b);
    require(got >= 0.0f && got <= 1.0f, "overlap within [0, 1]");
    require(got == expected, "overlap = shared / larger distinct count");
    require(orvela::sdr::calculate_sdr_overlap(b, a) == got, "overlap symmetric");
}

/// A top_k: small, or large enough to keep every hit.
Index decode_top_k(Input& in) {
    const std::uint8_t b = in.byte();
    if (b < 0xE0) return b % 10;
    return b & 1 ? std::numeric_limits<Index>::max() : 1000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const float threshold = in.real();
    ScalableSDRMemory memory(threshold);
    LinearMemory model{threshold, {}};

    while (!in.empty()) {
        switch (in.below(7)) {
            case 0:
            case 1: {
                const Index id = in.index(6);
                const IndexList sdr = in.indices(10, 20);
                add(memory, model, id, sdr);
                break;
            }
            case 2: {  // many small SDRs over a wide range: few entries per bit
                const std::size_t count = 1 + in.below(80);
                const Index base = in.index(50);
                const std::uint64_t stride = 1 + in.below(13);
                for (std::size_t j = 0; j < count; ++j) {
                    IndexList sdr{(base + j * stride) % 211};
                    if (j % 3 != 0) sdr.push_back((base * 7 + j * 31) % 211);
                    if (j % 5 == 4) sdr.clear();
                    add(memory, model, base + j, sdr);
                }
                break;
            }
            case 3:
            case 4: {
                const IndexList query = in.one_in(3) ? in.indices(4, 211) : in.indices(10, 20);
                check_search(memory, model, query, decode_top_k(in));
                break;
            }
            case 5:
                memory.clear();
                model.entries.clear();
                require(memory.memory_count() == 0, "clear empties the memory");
                break;
            default: {
                const IndexList a = in.indices(10, 16);
                const IndexList b = in.indices(10, 16);
                check_overlap(a, b);
                break;
            }
        }
        require(memory.memory_count() == model.entries.size(), "memory_count counts every entry");
    }
    // A final look with every stored bit as the query.
    IndexList all;
    for (const auto& entry : model.entries) all.insert(all.end(), entry.second.begin(), entry.second.end());
    check_search(memory, model, all, std::numeric_limits<Index>::max());
    return 0;
}
