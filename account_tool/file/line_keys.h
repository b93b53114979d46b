#pragma once

// Whether two lines of an account file share a name, or under name_or_uid a
// uid: when none do, line_place appends every line but the one that takes
// the place of the system's record, and both the load and the listing skip
// its look-ups. Each line's keys are taken while the line is in the cache;
// whether two are the same is learnt at the end.

#include "account_platform.h"
#include "account_table.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Whether any two of a list of 64-bit keys are the same. A million keys
// are far beyond the caches, so a set of them waits on memory at every
// insert; the keys are instead noted in the order they come, then parted
// by their top bits into groups that each fit the cache and are looked
// through one by one.
class key_list {
public:
    explicit key_list(std::size_t count) { keys.reserve(count); }

    // A key of `name`; two names of one key only send the run the long
    // way. `readable`: how many bytes from the name's start may be read,
    // when more than its size (its words are then read whole and cut: a
    // memcpy of a size not known here is a call). The key is the same
    // whichever way the name's bytes are read.
    static std::uint64_t name_key(std::string_view name, std::size_t readable = 0)
    {
        std::size_t size = name.size();
        std::uint64_t hash;
        if (size <= 16) {
            // Most names: two words, mixed apart from each other.
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            // Read whole, the words hold the bytes as the loop below puts
            // them only on a little-endian machine.
            if (std::endian::native == std::endian::little && readable >= 16) {
                std::memcpy(&low, name.data(), 8);
                std::memcpy(&high, name.data() + 8, 8);
                if (size < 8) {
                    low &= (std::uint64_t{1} << (8 * size)) - 1;
                    high = 0;
                } else if (size < 16) {
                    high &= (std::uint64_t{1} << (8 * (size - 8))) - 1;
                }
            } else {
                for (std::size_t i = 0; i < size; ++i)
                    (i < 8 ? low : high) |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * (i % 8));
            }
            hash = (low * 0x9E3779B97F4A7C15ull) ^ ((high ^ size) * 0xBF58476D1CE4E5B9ull);
            hash ^= hash >> 32;
        } else {
            hash = size * 0x9E3779B97F4A7C15ull;
            std::size_t at = 0;
            for (; at + 8 <= size; at += 8) {
                std::uint64_t word;
                std::memcpy(&word, name.data() + at, 8);
                hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
                hash ^= hash >> 31;
            }
            std::uint64_t rest = 0;
            for (std::size_t i = at; i < size; ++i)
                rest |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * (i - at));
            hash ^= rest;
        }
        hash *= 0x94D049BB133111EBull;
        hash ^= hash >> 29;
        return hash;
    }

    [[gnu::always_inline]] void add(std::uint64_t key) { keys.push_back(key); }

    // Whether two keys added are the same.
    bool any_twice() const
    {
        // Groups of about 2,048 keys: the group and its set stay in the
        // caches, and the keys are parted in one pass.
        int group_bits = 0;
        while (group_bits < 12 && keys.size() >> (group_bits + 11) != 0)
            ++group_bits;
        if (group_bits == 0)
            return twice_in(keys.data(), keys.size());
        auto group_of = [group_bits](std::uint64_t key) {
            return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - group_bits));
        };
        std::vector<std::size_t> starts((std::size_t{1} << group_bits) + 1, 0);
        for (std::uint64_t key : keys)
            ++starts[group_of(key) + 1];
        for (std::size_t i = 1; i < starts.size(); ++i)
            starts[i] += starts[i - 1];
        std::vector<std::uint64_t, large_allocator<std::uint64_t>> parted(keys.size());
        std::vector<std::size_t> filled(starts.begin(), starts.end() - 1);
        for (std::uint64_t key : keys)
            parted[filled[group_of(key)]++] = key;
        for (std::size_t group = 0; group + 1 < starts.size(); ++group)
            if (twice_in(parted.data() + starts[group], starts[group + 1] - starts[group]))
                return true;
        return false;
    }

private:
    // Whether the `count` keys at `group` hold one twice.
    bool twice_in(const std::uint64_t *group, std::size_t count) const
    {
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        // 0 marks an empty slot; the key 0 is noted aside.
        set.assign(capacity, 0);
        bool zero_seen = false;
        std::size_t mask = capacity - 1;
        for (const std::uint64_t *key = group; key != group + count; ++key) {
            if (*key == 0) {
                if (zero_seen)
                    return true;
                zero_seen = true;
                continue;
            }
            for (std::size_t at = static_cast<std::size_t>(*key) & mask;; at = (at + 1) & mask) {
                if (set[at] == *key)
                    return true;
                if (set[at] == 0) {
                    set[at] = *key;
                    break;
                }
            }
        }
        return false;
    }

    std::vector<std::uint64_t, large_allocator<std::uint64_t>> keys;
    mutable std::vector<std::uint64_t> set;
};

class line_keys {
public:
    // For about `expected` lines (more only cost more room).
    line_keys(std::size_t expected, line_matching how) : names(expected), by_uid(how == line_matching::name_or_uid) {}

    // Takes the name and uid of the next line; `readable` as name_key's.
    [[gnu::always_inline]] void add(std::string_view name, std::int32_t uid, std::size_t readable = 0)
    {
        names.add(key_list::name_key(name, readable));
        if (!by_uid)
            return;
        // The uids of a file lie close together, mostly in order: one bit
        // each, in a map that stays in the caches. The few far off are
        // checked at the end.
        auto bit = static_cast<std::uint32_t>(uid);
        if (bit >= mapped_bits) {
            if (bit >= most_mapped_bits) {
                others.push_back(uid);
                return;
            }
            std::size_t bits = std::max<std::size_t>(mapped_bits, 1 << 16);
            while (bits <= bit)
                bits *= 2;
            uid_map.resize(bits / 64, 0);
            mapped_bits = bits;
        }
        std::uint64_t &word = uid_map[bit / 64];
        std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        uid_twice |= (word & mask) != 0;
        word |= mask;
    }

    // After the last line: whether no two share a key.
    bool none_shared()
    {
        if (uid_twice || names.any_twice())
            return false;
        std::sort(others.begin(), others.end());
        return std::adjacent_find(others.begin(), others.end()) == others.end();
    }

private:
    // uids from 0 to most_mapped_bits - 1 are in the map (at most 2 MiB).
    static constexpr std::size_t most_mapped_bits = std::size_t{1} << 24;
    key_list names;
    bool by_uid;
    std::vector<std::uint64_t> uid_map;
    std::size_t mapped_bits = 0;
    bool uid_twice = false;
    std::vector<std::int32_t> others;
};
