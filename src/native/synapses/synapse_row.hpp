// SynapseRow: the synapses leaving one pre token or neuron, in one heap block.
//
// Learning tables hold many rows and most of them are short, so per-row
// overhead decides their memory. A row handle holds the block pointer (null
// while the row holds nothing and has no room), the size and the capacity, so a
// look-up reads the block only where the entries are. The block holds `Marks`
// 32-bit words for the owner, then the 64-bit post ids and `Columns` float
// columns as parallel arrays, so passes over one column are plain array scans.
//
// Rows up to kLinearCapacity entries are searched by a linear scan of the ids,
// which beats any hash probe at that size. Larger rows have power-of-two
// capacities and carry an open-addressing index at the end of the block:
// positions + 1 (0 = free), linear probing, twice as many slots as the
// capacity, 16-bit slots while positions fit them. The index is keyed by the
// owner's SeededHash, so crafted ids cannot force long probe chains. Growth
// moves the row to a new block, sized by the capacity schedule below so that
// small blocks fill malloc's size classes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/seeded_hash.hpp"
#include "common/types.hpp"

namespace orvela::synapses {

template <std::size_t Columns, std::size_t Marks = 0>
class SynapseRow {
public:
    static constexpr std::uint32_t npos = static_cast<std::uint32_t>(-1);
    /// Largest capacity searched without an index.
    static constexpr std::uint32_t kLinearCapacity = 32;
    /// Largest indexed capacity whose index holds 16-bit slots.
    static constexpr std::uint32_t kNarrowCapacity = 32768;
    /// A row never grows beyond this many entries (one row would already
    /// take tens of GiB); growing further throws std::bad_alloc.
    static constexpr std::uint32_t kMaxCapacity = std::uint32_t{1} << 31;

    SynapseRow() noexcept = default;
    SynapseRow(SynapseRow&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SynapseRow& operator=(SynapseRow&& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    SynapseRow(const SynapseRow&) = delete;
    SynapseRow& operator=(const SynapseRow&) = delete;
    ~SynapseRow() { ::operator delete(block_); }

    std::uint32_t size() const noexcept { return size_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    const Index* ids() const noexcept { return block_ ? ids_of(block_) : nullptr; }
    template <std::size_t C>
    float* column() noexcept {
        static_assert(C < Columns);
        return block_ ? column_of(block_, capacity_, C) : nullptr;
    }
    template <std::size_t C>
    const float* column() const noexcept {
        static_assert(C < Columns);
        return block_ ? column_of(block_, capacity_, C) : nullptr;
    }

    /// Owner's word m; 0 while the row has no block.
    std::uint32_t mark(std::size_t m) const noexcept requires(Marks != 0) {
        return block_ ? marks()[m] : 0;
    }
    /// Sets word m; the row must have a block (have held an entry).
    void set_mark(std::size_t m, std::uint32_t value) noexcept requires(Marks != 0) { marks()[m] = value; }

    /// Position of `id`, or npos.
    std::uint32_t find(Index id, const SeededHash& hash) const noexcept { return find_hashed(id, hash(id)); }

    /// find, for an id whose hash under the owner's SeededHash is `hashed`.
    std::uint32_t find_hashed(Index id, std::uint64_t hashed) const noexcept {
        if (size_ == 0) return npos;
        const Index* ids = ids_of(block_);
        if (capacity_ <= kLinearCapacity) {
            std::uint32_t found = npos;
            for (std::uint32_t i = 0; i < size_; ++i) found = ids[i] == id ? i : found;
            return found;
        }
        return with_index(block_, capacity_, [&](const auto* index) -> std::uint32_t {
            const std::size_t mask = slot_mask(capacity_);
            for (std::size_t s = hashed & mask;; s = (s + 1) & mask) {
                const std::uint32_t v = index[s];
                if (v == 0) return npos;
                if (ids[v - 1] == id) return v - 1;
            }
        });
    }

    /// Where find_hashed(id, hashed) starts reading (null in an empty row):
    /// the ids of a short row, the first index slot of a long one. For
    /// prefetching before look-ups in many rows at once.
    const void* find_start(std::uint64_t hashed) const noexcept {
        if (size_ == 0) return nullptr;
        if (capacity_ <= kLinearCapacity) return ids_of(block_);
        return with_index(block_, capacity_, [&](const auto* index) -> const void* {
            return index + (hashed & slot_mask(capacity_));
        });
    }

    /// What probe learned of an id: its position, or where to look first.
    struct Probe {
        std::uint32_t pos = npos;  // the position, or npos for absent, when settled
        bool settled = true;       // else pos is only the first candidate
    };

    /// The first step of find_hashed(id, hashed), after a prefetch of
    /// find_start: a short row is searched outright; a long row's first
    /// index slot names the candidate, whose id and columns start loading.
    /// find_from finishes the look-up.
    Probe probe(Index id, std::uint64_t hashed) const noexcept {
        if (size_ == 0) return {};
        const Index* ids = ids_of(block_);
        if (capacity_ <= kLinearCapacity) {
            // Four at a time until a block holds it, then that block.
            std::uint32_t i = 0;
            for (; i + 4 <= size_; i += 4) {
                if ((ids[i] == id) | (ids[i + 1] == id) | (ids[i + 2] == id) | (ids[i + 3] == id)) break;
            }
            for (; i < size_; ++i) {
                if (ids[i] == id) return {i};
            }
            return {};
        }
        const std::uint32_t v = with_index(block_, capacity_, [&](const auto* index) -> std::uint32_t {
            return index[hashed & slot_mask(capacity_)];
        });
        if (v == 0) return {};
        __builtin_prefetch(ids + (v - 1));
        for (std::size_t c = 0; c < Columns; ++c) __builtin_prefetch(column_of(block_, capacity_, c) + (v - 1));
        return {v - 1, false};
    }

    /// find_hashed(id, hashed), given what probe(id, hashed) found.
    std::uint32_t find_from(Index id, std::uint64_t hashed, Probe probed) const noexcept {
        if (probed.settled || ids_of(block_)[probed.pos] == id) return probed.pos;
        return find_hashed(id, hashed);
    }

    /// Appends `id` (which must be absent) with the column values `init`;
    /// returns its position. Growth allocates first, so a failed allocation
    /// leaves the row unchanged.
    std::uint32_t append(Index id, const std::array<float, Columns>& init, const SeededHash& hash) {
        if (size_ == capacity_) grow(hash);
        const std::uint32_t pos = size_;
        ids_of(block_)[pos] = id;
        for (std::size_t c = 0; c < Columns; ++c) column_of(block_, capacity_, c)[pos] = init[c];
        size_ = pos + 1;
        if (capacity_ > kLinearCapacity) {
            with_index(block_, capacity_, [&](auto* index) { index_insert(index, capacity_, hash, id, pos); });
        }
        return pos;
    }

    /// Makes room for `count` entries in all, so that appending up to that
    /// many moves the row at most once (here): the capacity becomes the
    /// first of the growth schedule that holds them. For bulk builds.
    void reserve(std::uint32_t count, const SeededHash& hash) {
        std::uint32_t capacity = capacity_;
        while (capacity < count) capacity = next_capacity(capacity);
        if (capacity != capacity_) grow_to(capacity, hash);
    }

    /// Appends `count` entries at once: their ids copied from `ids`, column
    /// c from `columns...`[c] (each with copy_to(out, count, first), from
    /// position `first`). The ids must be absent from the row and distinct.
    /// The block moves at most once; a failed allocation leaves the row
    /// unchanged. For bulk builds.
    template <class Ids, class... Cols>
        requires(sizeof...(Cols) == Columns)
    void append_copied(std::uint32_t count, std::size_t first, const SeededHash& hash, const Ids& ids,
                       const Cols&... columns) {
        if (count == 0) return;
        if (count > kMaxCapacity - size_) throw std::bad_alloc();
        reserve(size_ + count, hash);
        const std::uint32_t from = size_;
        ids.copy_to(ids_of(block_) + from, count, first);
        std::size_t c = 0;
        ((columns.copy_to(column_of(block_, capacity_, c++) + from, count, first)), ...);
        size_ = from + count;
        if (capacity_ > kLinearCapacity) {
            const Index* all = ids_of(block_);
            with_index(block_, capacity_, [&](auto* index) {
                for (std::uint32_t i = from; i < size_; ++i) index_insert(index, capacity_, hash, all[i], i);
            });
        }
    }

    /// Exchanges the entries at positions i and j (ids and every column).
    void swap_entries(std::uint32_t i, std::uint32_t j, const SeededHash& hash) noexcept {
        if (i == j) return;
        Index* ids = ids_of(block_);
        if (capacity_ > kLinearCapacity) {
            with_index(block_, capacity_, [&](auto* index) {
                using Slot = std::remove_pointer_t<decltype(index)>;
                const std::size_t si = index_slot(index, capacity_, hash, ids[i], i);
                const std::size_t sj = index_slot(index, capacity_, hash, ids[j], j);
                index[si] = static_cast<Slot>(j + 1);
                index[sj] = static_cast<Slot>(i + 1);
            });
        }
        std::swap(ids[i], ids[j]);
        for (std::size_t c = 0; c < Columns; ++c) {
            float* col = column_of(block_, capacity_, c);
            std::swap(col[i], col[j]);
        }
    }

    /// Removes the last entry; the row must not be empty. The block keeps
    /// its capacity.
    void pop_back(const SeededHash& hash) noexcept {
        const std::uint32_t last = size_ - 1;
        if (capacity_ > kLinearCapacity) {
            const Index* ids = ids_of(block_);
            with_index(block_, capacity_, [&](auto* index) { index_erase(index, capacity_, hash, ids, last); });
        }
        size_ = last;
    }

    /// Frees the block: the row costs its handle alone again.
    void clear() noexcept {
        ::operator delete(std::exchange(block_, nullptr));
        size_ = 0;
        capacity_ = 0;
    }

private:
    // The ids follow the marks and need 8-byte alignment.
    static constexpr std::size_t marks_bytes = (Marks * sizeof(std::uint32_t) + 7) / 8 * 8;

    std::uint32_t* marks() const noexcept { return static_cast<std::uint32_t*>(block_); }

    static Index* ids_of(void* block) noexcept {
        return reinterpret_cast<Index*>(static_cast<char*>(block) + marks_bytes);
    }
    static float* column_of(void* block, std::size_t capacity, std::size_t c) noexcept {
        return reinterpret_cast<float*>(static_cast<char*>(block) + marks_bytes +
                                        capacity * (sizeof(Index) + c * sizeof(float)));
    }
    /// Calls f with the index of an indexed row, as 16-bit slots while
    /// positions + 1 fit them, else as 32-bit slots.
    template <class F>
    static decltype(auto) with_index(void* block, std::size_t capacity, F&& f) {
        char* at = static_cast<char*>(block) + marks_bytes + capacity * (sizeof(Index) + Columns * sizeof(float));
        if (capacity <= kNarrowCapacity) return f(reinterpret_cast<std::uint16_t*>(at));
        return f(reinterpret_cast<std::uint32_t*>(at));
    }
    static std::size_t slot_bytes(std::size_t capacity) noexcept {
        return capacity <= kNarrowCapacity ? sizeof(std::uint16_t) : sizeof(std::uint32_t);
    }
    static std::size_t slot_mask(std::size_t capacity) noexcept { return 2 * capacity - 1; }
    static_assert((kLinearCapacity & (kLinearCapacity - 1)) == 0, "indexed capacities are powers of two");

    static std::size_t block_bytes(std::size_t capacity) noexcept {
        std::size_t bytes = marks_bytes + capacity * (sizeof(Index) + Columns * sizeof(float));
        if (capacity > kLinearCapacity) bytes += 2 * capacity * slot_bytes(capacity);
        return bytes;
    }

    /// 2, 4, 6, 8, 12, 16, 24, 32, then doubling: short rows grow by small
    /// steps that fill malloc's 16-byte size classes, indexed rows keep
    /// power-of-two sizes.
    static std::uint32_t next_capacity(std::uint32_t capacity) {
        static constexpr std::uint32_t steps[] = {2, 4, 6, 8, 12, 16, 24, kLinearCapacity};
        static_assert(steps[std::size(steps) - 1] == kLinearCapacity);
        for (const std::uint32_t step : steps) {
            if (capacity < step) return step;
        }
        if (capacity >= kMaxCapacity) throw std::bad_alloc();
        return 2 * capacity;
    }

    void grow(const SeededHash& hash) { grow_to(next_capacity(capacity_), hash); }

    void grow_to(std::uint32_t new_capacity, const SeededHash& hash) {
        void* fresh = ::operator new(block_bytes(new_capacity));
        if (block_ != nullptr) {
            std::memcpy(fresh, block_, marks_bytes + size_ * sizeof(Index));
            for (std::size_t c = 0; c < Columns; ++c) {
                std::memcpy(column_of(fresh, new_capacity, c), column_of(block_, capacity_, c),
                            size_ * sizeof(float));
            }
        } else {
            std::memset(fresh, 0, marks_bytes);
        }
        ::operator delete(std::exchange(block_, fresh));
        capacity_ = new_capacity;
        if (new_capacity > kLinearCapacity) {
            const Index* ids = ids_of(block_);
            with_index(block_, new_capacity, [&](auto* index) {
                std::memset(index, 0, 2 * std::size_t{new_capacity} * sizeof(*index));
                for (std::uint32_t i = 0; i < size_; ++i) index_insert(index, new_capacity, hash, ids[i], i);
            });
        }
    }

    template <class Slot>
    static void index_insert(Slot* index, std::size_t capacity, const SeededHash& hash, Index id,
                             std::uint32_t pos) noexcept {
        const std::size_t mask = slot_mask(capacity);
        std::size_t s = hash(id) & mask;
        while (index[s] != 0) s = (s + 1) & mask;
        index[s] = static_cast<Slot>(pos + 1);
    }

    /// Slot of the index that holds position `pos` (whose id is `id`).
    template <class Slot>
    static std::size_t index_slot(const Slot* index, std::size_t capacity, const SeededHash& hash, Index id,
                                  std::uint32_t pos) noexcept {
        const std::size_t mask = slot_mask(capacity);
        std::size_t s = hash(id) & mask;
        while (index[s] != pos + 1) s = (s + 1) & mask;
        return s;
    }

    /// Frees the slot of `pos` and shifts later members of its probe chain
    /// back, so that no search stops early at the hole.
    template <class Slot>
    static void index_erase(Slot* index, std::size_t capacity, const SeededHash& hash, const Index* ids,
                            std::uint32_t pos) noexcept {
        const std::size_t mask = slot_mask(capacity);
        std::size_t hole = index_slot(index, capacity, hash, ids[pos], pos);
        for (std::size_t s = (hole + 1) & mask; index[s] != 0; s = (s + 1) & mask) {
            const std::size_t home = hash(ids[index[s] - 1]) & mask;
            // The entry at s may fill the hole unless its home lies in (hole, s].
            const bool home_after_hole = ((s - home) & mask) < ((s - hole) & mask);
            if (!home_after_hole) {
                index[hole] = index[s];
                hole = s;
            }
        }
        index[hole] = 0;
    }

    void* block_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace orvela::synapses
