#pragma once

// The look-up behind account_table: for a key (a name or a uid), the lowest
// index of a table entry that holds it, as a scan from index 0 would find it,
// in constant expected time.
//
// The table reports every entry that takes on a key (`add`) and every entry
// that gives one up (`remove`, before the change). A key that one entry holds
// costs one 8-byte slot of an open-addressing hash table, whose key is read
// from that entry (through `key_of`). Only a key that two entries have held
// at the same time gets a heap of indexes and a copy of itself: the empty
// name of removed entries, or the lines of a file that replace each other
// crosswise. Heap members that gave the key up are dropped when they reach
// the top.

#include "account_platform.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

template <typename Key>
class lowest_index {
    static_assert(std::is_same_v<Key, std::string_view> || std::is_same_v<Key, std::int32_t>);
    static constexpr bool by_text = std::is_same_v<Key, std::string_view>;

public:
    static constexpr std::uint32_t none = 0xffffffffu;
    // Entry indexes must stay below this.
    static constexpr std::uint32_t index_limit = 0x7fffffffu;

    // Forgets every key and gives the memory back.
    void clear()
    {
        slots = decltype(slots)();
        occupied = 0;
        heaps = decltype(heaps)();
    }

    // Room for `count` keys without growing.
    void reserve(std::size_t count)
    {
        std::size_t wanted = 16;
        while (wanted < count * 2)
            wanted *= 2;
        if (wanted > slots.size())
            grow(wanted);
    }

    // The lowest index that holds `key`, or `none`. key_of(i) is the key that
    // entry i holds now.
    template <typename Key_of>
    std::uint32_t find(Key key, Key_of key_of)
    {
        if (slots.empty())
            return none;
        std::size_t at = locate(key, key_of, nullptr);
        if (at == missing)
            return none;
        std::uint32_t value = slots[at].value;
        if (!is_heap(value))
            return value;
        std::vector<std::uint32_t> &heap = heaps[value & ~heap_bit].indexes;
        while (!heap.empty()) {
            if (key_of(heap.front()) == key)
                return heap.front();
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            heap.pop_back();
        }
        return none;
    }

    // Asks the processor to fetch the slot where a look-up of `key` starts,
    // so that a look-up made a little later does not wait for memory.
    void prefetch(Key key) const
    {
        if (!slots.empty())
            __builtin_prefetch(&slots[position_of(tag_of(key))]);
    }

    // Entry `index` holds `key` from now on.
    template <typename Key_of>
    void add(Key key, std::uint32_t index, Key_of key_of)
    {
        assert(index < index_limit);
        if ((occupied + 1) * 2 > slots.size())
            grow(std::max<std::size_t>(16, slots.size() * 2));
        std::size_t free_slot = missing;
        std::size_t at = locate(key, key_of, &free_slot);
        if (at == missing) {
            slot &s = slots[free_slot];
            if (s.value == empty)
                ++occupied;
            s.tag = tag_of(key);
            s.value = index;
            return;
        }
        slot &s = slots[at];
        if (is_heap(s.value)) {
            std::vector<std::uint32_t> &heap = heaps[s.value & ~heap_bit].indexes;
            heap.push_back(index);
            std::push_heap(heap.begin(), heap.end(), std::greater<>());
        } else if (s.value != index) {
            heap_record record;
            if constexpr (by_text)
                record.key = key;
            record.indexes = {std::min(s.value, index), std::max(s.value, index)};
            heaps.push_back(std::move(record));
            s.value = heap_bit | static_cast<std::uint32_t>(heaps.size() - 1);
        }
    }

    // Entry `index` gives `key` up; called while it still holds it.
    template <typename Key_of>
    void remove(Key key, std::uint32_t index, Key_of key_of)
    {
        if (slots.empty())
            return;
        std::size_t at = locate(key, key_of, nullptr);
        if (at != missing && slots[at].value == index)
            slots[at].value = tombstone;
    }

private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    static constexpr std::uint32_t tombstone = 0xfffffffeu;
    static constexpr std::uint32_t heap_bit = 0x80000000u;
    static constexpr std::size_t missing = static_cast<std::size_t>(-1);

    static bool is_heap(std::uint32_t value) { return value != empty && value != tombstone && (value & heap_bit); }

    // `tag` is the uid itself, or 32 bits of the name's hash; `value` is
    // empty, a tombstone, the one entry that holds the key, or heap_bit and
    // the number of the key's heap.
    struct slot {
        std::uint32_t tag = 0;
        std::uint32_t value = empty;
    };
    struct heap_record {
        std::string key;  // names only: a heap's members may all have given it up
        std::vector<std::uint32_t> indexes;
    };

    static std::uint32_t tag_of(Key key)
    {
        if constexpr (by_text) {
            // Eight bytes at a time, inline: a name is short, and a call to
            // the library's byte hash cost more than the rest of a look-up.
            std::uint64_t hash = key.size() * 0x9E3779B97F4A7C15ull;
            std::size_t at = 0;
            for (; at + 8 <= key.size(); at += 8) {
                std::uint64_t word;
                std::memcpy(&word, key.data() + at, 8);
                hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
                hash ^= hash >> 31;
            }
            std::uint64_t rest = 0;
            if (at < key.size())
                std::memcpy(&rest, key.data() + at, key.size() - at);
            hash = (hash ^ rest) * 0x94D049BB133111EBull;
            hash ^= hash >> 29;
            return static_cast<std::uint32_t>(hash ^ (hash >> 32));
        } else {
            return static_cast<std::uint32_t>(key);
        }
    }

    std::size_t position_of(std::uint32_t tag) const
    {
        // Fibonacci hashing: the top bits of the product spread consecutive
        // uids evenly, one probe each (middle bits made runs of them
        // collide), and mix name hashes once more, harmlessly.
        return static_cast<std::size_t>((tag * 0x9E3779B97F4A7C15ull) >> position_shift);
    }

    // The slot that holds `key`, or `missing`; `free_slot`, when given, gets
    // the first tombstone or empty slot on the way, where the key would go.
    template <typename Key_of>
    std::size_t locate(Key key, Key_of key_of, std::size_t *free_slot) const
    {
        std::uint32_t tag = tag_of(key);
        std::size_t mask = slots.size() - 1;
        for (std::size_t at = position_of(tag);; at = (at + 1) & mask) {
            const slot &s = slots[at];
            if (s.value == empty) {
                if (free_slot != nullptr && *free_slot == missing)
                    *free_slot = at;
                return missing;
            }
            if (s.value == tombstone) {
                if (free_slot != nullptr && *free_slot == missing)
                    *free_slot = at;
                continue;
            }
            if (s.tag != tag)
                continue;
            if constexpr (!by_text)
                return at;
            else if (is_heap(s.value) ? heaps[s.value & ~heap_bit].key == key : key_of(s.value) == key)
                return at;
        }
    }

    void grow(std::size_t capacity)
    {
        std::vector<slot, large_allocator<slot>> old = std::move(slots);
        slots.assign(capacity, slot{});
        position_shift = 64 - std::countr_zero(capacity);
        occupied = 0;
        std::size_t mask = capacity - 1;
        for (const slot &s : old) {
            if (s.value == empty || s.value == tombstone)
                continue;
            std::size_t at = position_of(s.tag);
            while (slots[at].value != empty)
                at = (at + 1) & mask;
            slots[at] = s;
            ++occupied;
        }
    }

    std::vector<slot, large_allocator<slot>> slots;
    // 64 less the number of bits of a position in `slots` (a power of two).
    int position_shift = 64;
    std::size_t occupied = 0;  // slots not empty, tombstones included
    std::vector<heap_record> heaps;
};
