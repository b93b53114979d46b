#pragma once

// Whether two lines of an account file share a name, or under name_or_uid a
// uid: when none do, line_place appends every line but the one that takes
// the place of the system's record, and both the load and the listing skip
// its look-ups. Learnt line by line, while each line is still in the cache.

#include "account_platform.h"
#include "account_table.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// A growing set of 64-bit keys other than 0, with nothing but insert.
class key_set {
public:
    explicit key_set(std::size_t count) { grow(count); }

    // A key of `name` other than 0; two names of one key only send the run
    // the long way. `readable`: how many bytes from the name's start may be
    // read, when more than its size (its last word is then read whole and
    // cut: a memcpy of a size not known here is a call).
    static std::uint64_t name_key(std::string_view name, std::size_t readable = 0)
    {
        std::uint64_t hash = name.size() * 0x9E3779B97F4A7C15ull;
        std::size_t at = 0;
        for (; at + 8 <= name.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, name.data() + at, 8);
            hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
            hash ^= hash >> 31;
        }
        std::uint64_t rest = 0;
        if (std::size_t left = name.size() - at; left != 0 && readable >= at + 8) {
            std::memcpy(&rest, name.data() + at, 8);
            rest &= ~std::uint64_t{0} >> (64 - 8 * left);
        } else {
            for (std::size_t i = at; i < name.size(); ++i)
                rest |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * (i - at));
        }
        hash = (hash ^ rest) * 0x94D049BB133111EBull;
        hash ^= hash >> 29;
        return hash | 1;
    }

    void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots[position_of(key)]); }

    // False when `key` was in already.
    bool insert(std::uint64_t key)
    {
        // At most three quarters full: a probe reads the slots of one cache
        // line, and a quarter empty ends it soon.
        if ((used + 1) * 4 > slots.size() * 3)
            grow(slots.size());
        std::size_t mask = slots.size() - 1;
        for (std::size_t at = position_of(key);; at = (at + 1) & mask) {
            if (slots[at] == key)
                return false;
            if (slots[at] == 0) {
                slots[at] = key;
                ++used;
                return true;
            }
        }
    }

private:
    std::size_t position_of(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }

    void grow(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity * 3 < count * 4)
            capacity *= 2;
        std::vector<std::uint64_t, large_allocator<std::uint64_t>> old = std::move(slots);
        slots.assign(capacity, 0);
        shift = 64 - std::countr_zero(capacity);
        used = 0;
        for (std::uint64_t key : old)
            if (key != 0)
                insert(key);
    }

    std::vector<std::uint64_t, large_allocator<std::uint64_t>> slots;
    int shift = 64;
    std::size_t used = 0;
};

class line_keys {
public:
    // For about `expected` lines (more only cost a larger set).
    line_keys(std::size_t expected, line_matching how) : names(expected), by_uid(how == line_matching::name_or_uid)
    {
        if (by_uid)
            ascending.reserve(expected);
    }

    // Takes the name and uid of the next line; `readable` as name_key's.
    void add(std::string_view name, std::int32_t uid, std::size_t readable = 0)
    {
        // A slot waits on memory far longer than a line takes to read: each
        // is fetched some lines before it is asked, enough for a set of a
        // million names, far beyond the caches.
        std::uint64_t key = key_set::name_key(name, readable);
        names.prefetch(key);
        std::uint64_t &slot = waiting[added++ % ahead];
        if (added > ahead && !names.insert(slot))
            found_shared = true;
        slot = key;
        if (!by_uid)
            return;
        // A file is mostly in uid order: a uid above every earlier one is
        // new. The others are checked at the end.
        if (ascending.empty() || uid > ascending.back())
            ascending.push_back(uid);
        else
            others.push_back(uid);
    }

    // Whether two lines are known to share a name already (a few lines
    // late); uids are known only at the end.
    bool shared() const { return found_shared; }

    // After the last line: whether no two share a key.
    bool none_shared()
    {
        for (std::size_t i = added > ahead ? added - ahead : 0; i < added; ++i)
            if (!names.insert(waiting[i % ahead]))
                found_shared = true;
        if (found_shared)
            return false;
        // A uid below an earlier one is new unless it is among the uids in
        // order (none of which came later) or the other such uids.
        std::sort(others.begin(), others.end());
        if (std::adjacent_find(others.begin(), others.end()) != others.end())
            return false;
        return std::none_of(others.begin(), others.end(), [this](std::int32_t uid) {
            return std::binary_search(ascending.begin(), ascending.end(), uid);
        });
    }

private:
    static constexpr std::size_t ahead = 32;
    key_set names;
    std::uint64_t waiting[ahead] = {};
    std::size_t added = 0;
    bool found_shared = false;
    bool by_uid;
    std::vector<std::int32_t, large_allocator<std::int32_t>> ascending;
    std::vector<std::int32_t> others;
};
