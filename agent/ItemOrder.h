// The store's order of its items in memory: the items in their listed order, with
// an index from name to place, so that finding, updating or dropping one item
// costs the same at any count. A dropped item leaves a gap that Compact closes in
// one pass, once for a whole burst of changes; places are read (At) only when no
// gap is left, and Count is the number of items listed either way.
//
// The index holds places, not names: an item's name is read from the item itself
// (NameOf), so that it may be one held elsewhere, by what the item refers to.
// Items listed with AppendUnindexed join the index only when a lookup or a change
// first needs it: a start lists every item, and answers a listing, before it
// looks up any name.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <utility>
#include <vector>

#include "NameIndex.h"

// The name of an item that holds it as its member name.
struct ItemNameMember {
    template <typename Item>
    std::string_view operator()(const Item &item) const {
        return item.name;
    }
};

// Each Item has a name, given by NameOf, unique among those listed, which stays
// readable while the item is in the order, dropped or not, until Compact.
template <typename Item, typename NameOf = ItemNameMember>
class ItemOrder {
public:
    size_t Count() const { return items_.size() - gaps_; }

    void Reserve(size_t count) {
        items_.reserve(count);
        dropped_.reserve(count);
    }

    bool Contains(std::string_view name) const {
        IndexRest();
        return places_.FindSlot(name, PlaceName()) != nullptr;
    }

    // The listed item of that name, or null.
    Item *Find(std::string_view name) {
        IndexRest();
        const uint32_t *place = places_.FindSlot(name, PlaceName());
        return place == nullptr ? nullptr : &items_[*place];
    }

    // Lists item last; its name must not be listed.
    void Append(Item item) {
        assert(!Contains(NameOf()(item)) && items_.size() < kNoPlace);
        IndexRest();
        items_.push_back(std::move(item));
        dropped_.push_back(false);
        places_.Insert((uint32_t)(items_.size() - 1), PlaceName());
        indexed_ = items_.size();
    }

    // The same, for an item whose name the caller knows to be listed nowhere else.
    void AppendUnindexed(Item item) {
        assert(items_.size() < kNoPlace);
        items_.push_back(std::move(item));
        dropped_.push_back(false);
    }

    // Takes the item of that name off the list; false when it is not listed.
    bool Drop(std::string_view name) {
        IndexRest();
        uint32_t place = places_.Erase(name, PlaceName());
        if (place == kNoPlace) {
            return false;
        }
        dropped_[place] = true;
        gaps_++;
        return true;
    }

    // Closes the gaps that drops left, keeping the order of the rest.
    void Compact() {
        if (gaps_ == 0) {
            return;
        }
        IndexRest();
        size_t kept = 0;
        for (size_t index = 0; index < items_.size(); index++) {
            if (!dropped_[index]) {
                if (kept != index) {
                    // Found while every place still holds its item.
                    uint32_t *place = places_.FindSlot(NameOf()(items_[index]), PlaceName());
                    items_[kept] = std::move(items_[index]);
                    *place = (uint32_t)kept;
                }
                kept++;
            }
        }
        items_.resize(kept);
        dropped_.assign(kept, false);
        gaps_ = 0;
        indexed_ = kept;
    }

    // The item at index, counting from the first; only without gaps.
    const Item &At(size_t index) const {
        assert(gaps_ == 0 && index < items_.size());
        return items_[index];
    }

    // Calls visit(item) for each listed item, first to last; visit may change the
    // item but not its name.
    template <typename Visit>
    void ForEach(Visit visit) {
        for (size_t index = 0; index < items_.size(); index++) {
            if (!dropped_[index]) {
                visit(items_[index]);
            }
        }
    }
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (size_t index = 0; index < items_.size(); index++) {
            if (!dropped_[index]) {
                visit(items_[index]);
            }
        }
    }

private:
    static constexpr uint32_t kNoPlace = UINT32_MAX;

    // The name at a place of items_.
    struct PlaceNameOf {
        const std::vector<Item> *items;
        std::string_view operator()(uint32_t place) const { return NameOf()((*items)[place]); }
    };
    PlaceNameOf PlaceName() const { return {&items_}; }

    // Puts the items appended unindexed into the index.
    void IndexRest() const {
        if (indexed_ < items_.size()) {
            places_.Reserve(items_.size() - gaps_, PlaceName());
            for (; indexed_ < items_.size(); indexed_++) {
                places_.Insert((uint32_t)indexed_, PlaceName());
            }
        }
    }

    std::vector<Item> items_;
    std::vector<bool> dropped_;                     // a gap at that place
    mutable NameIndex<uint32_t, kNoPlace> places_;  // listed items, up to indexed_
    mutable size_t indexed_ = 0;                    // items_ before this are in places_
    size_t gaps_ = 0;
};
