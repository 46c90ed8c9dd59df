// The store's order of its items in memory: the items in their listed order, with
// an index from name to place, so that finding, updating or dropping one item
// costs the same at any count. A dropped item leaves a gap that Compact closes in
// one pass, once for a whole burst of changes; places are read (At) only when no
// gap is left, and Count is the number of items listed either way.
#pragma once

#include <assert.h>
#include <stddef.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename Item>  // each Item has a std::string name, unique among those listed
class ItemOrder {
public:
    size_t Count() const { return items_.size() - gaps_; }

    void Reserve(size_t count) {
        items_.reserve(count);
        dropped_.reserve(count);
        places_.reserve(count);
    }

    bool Contains(const std::string &name) const { return places_.count(name) > 0; }

    // The listed item of that name, or null.
    Item *Find(const std::string &name) {
        auto found = places_.find(name);
        return found == places_.end() ? nullptr : &items_[found->second];
    }

    // Lists item last; its name must not be listed.
    void Append(Item item) {
        assert(!Contains(item.name));
        places_.emplace(item.name, items_.size());
        items_.push_back(std::move(item));
        dropped_.push_back(false);
    }

    // Takes the item of that name off the list; false when it is not listed.
    bool Drop(const std::string &name) {
        auto found = places_.find(name);
        if (found == places_.end()) {
            return false;
        }
        dropped_[found->second] = true;
        gaps_++;
        places_.erase(found);
        return true;
    }

    // Closes the gaps that drops left, keeping the order of the rest.
    void Compact() {
        if (gaps_ == 0) {
            return;
        }
        size_t kept = 0;
        for (size_t index = 0; index < items_.size(); index++) {
            if (!dropped_[index]) {
                if (kept != index) {
                    items_[kept] = std::move(items_[index]);
                    places_[items_[kept].name] = kept;
                }
                kept++;
            }
        }
        items_.resize(kept);
        dropped_.assign(kept, false);
        gaps_ = 0;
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
    std::vector<Item> items_;
    std::vector<bool> dropped_;                       // a gap at that place
    std::unordered_map<std::string, size_t> places_;  // listed names only
    size_t gaps_ = 0;
};
