// Objects found by their address: for identity look-ups of objects that something else holds
// alive (a list, a dict, an automaton being read). Open addressing with linear probing, kept at
// most half full; no allocation per entry, and clearing keeps the table for the next use.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

template <class V>
class AddressMap {
public:
    explicit AddressMap(size_t expected = 0) : slots_(width_for(expected)) {}

    // The value entered for `key`, or null.
    const V* find(const void* key) const {
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }
    bool contains(const void* key) const { return find(key) != nullptr; }

    // Enters `key` with `value` unless it is there already (the first value stays).
    void insert(const void* key, V value) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        size_t i = home(key);
        while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask();
        if (slots_[i].key) return;
        slots_[i] = {key, value};
        ++count_;
    }

    // Empty again; a table grown past `keep` slots is given back.
    void clear(size_t keep) {
        if (slots_.size() > keep)
            slots_.assign(width_for(0), Slot{});
        else if (count_)
            std::fill(slots_.begin(), slots_.end(), Slot{});
        count_ = 0;
    }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };

    static size_t width_for(size_t expected) {
        size_t width = 16;
        while (width < 2 * expected + 2) width *= 2;
        return width;
    }
    size_t mask() const { return slots_.size() - 1; }
    size_t home(const void* key) const {
        uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9e3779b97f4a7c15ull;
        return static_cast<size_t>(h >> 32) & mask();
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        count_ = 0;
        for (const Slot& s : old)
            if (s.key) insert(s.key, s.value);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

}  // namespace native
