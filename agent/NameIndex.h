// An index from names to small values (a pointer to a record, a place in a list)
// that keeps no name of its own: the caller's nameOf(value) gives the name a value
// stands for, so that each name is held once, by whatever the value leads to.
// One flat array of slots, linear probing, at most three quarters full; a removal
// moves the rest of its run back instead of leaving a tombstone, so that lookups
// stay short however many names come and go. Finding, adding and removing one
// name cost the same at any count. kEmpty is a value never stored.
#pragma once

#include <assert.h>
#include <stddef.h>

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

template <typename Value, Value kEmpty>
class NameIndex {
public:
    size_t Count() const { return count_; }

    // Room for count names without growing.
    template <typename NameOf>
    void Reserve(size_t count, NameOf nameOf) {
        size_t capacity = CapacityFor(count);
        if (capacity > slots_.size()) {
            Rebuild(capacity, nameOf);
        }
    }

    void Clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        count_ = 0;
    }

    // The value of name, or kEmpty.
    template <typename NameOf>
    Value Find(std::string_view name, NameOf nameOf) const {
        const Value *slot = FindSlot(name, nameOf);
        return slot == nullptr ? kEmpty : *slot;
    }

    // The slot that holds name's value, or null: its value may be changed to one
    // that stands for the same name.
    template <typename NameOf>
    Value *FindSlot(std::string_view name, NameOf nameOf) {
        return const_cast<Value *>(std::as_const(*this).FindSlot(name, nameOf));
    }
    template <typename NameOf>
    const Value *FindSlot(std::string_view name, NameOf nameOf) const {
        if (count_ == 0) {
            return nullptr;
        }
        size_t mask = slots_.size() - 1;
        for (size_t place = Hash(name) & mask;; place = (place + 1) & mask) {
            if (slots_[place] == kEmpty) {
                return nullptr;
            }
            if (nameOf(slots_[place]) == name) {
                return &slots_[place];
            }
        }
    }

    // Adds value, whose name must not be in the index yet.
    template <typename NameOf>
    void Insert(Value value, NameOf nameOf) {
        assert(value != kEmpty && FindSlot(nameOf(value), nameOf) == nullptr);
        if (CapacityFor(count_ + 1) > slots_.size()) {
            Rebuild(CapacityFor(count_ + 1), nameOf);
        }
        Place(value, nameOf);
        count_++;
    }

    // Adds value unless a value of its name is in already, in one walk of the slots:
    // null when it was added, else the slot of the one in (which stays).
    template <typename NameOf>
    Value *InsertOrFind(Value value, NameOf nameOf) {
        assert(value != kEmpty);
        if (CapacityFor(count_ + 1) > slots_.size()) {
            Rebuild(CapacityFor(count_ + 1), nameOf);
        }
        std::string_view name = nameOf(value);
        size_t mask = slots_.size() - 1;
        for (size_t place = Hash(name) & mask;; place = (place + 1) & mask) {
            if (slots_[place] == kEmpty) {
                slots_[place] = value;
                count_++;
                return nullptr;
            }
            if (nameOf(slots_[place]) == name) {
                return &slots_[place];
            }
        }
    }

    // Takes name out; its value, or kEmpty when it was not in.
    template <typename NameOf>
    Value Erase(std::string_view name, NameOf nameOf) {
        Value *slot = FindSlot(name, nameOf);
        if (slot == nullptr) {
            return kEmpty;
        }
        Value erased = *slot;
        size_t mask = slots_.size() - 1;
        size_t hole = (size_t)(slot - slots_.data());
        // Each later value of the run whose home is not between the hole and its
        // own place moves into the hole, which moves on to where it was.
        for (size_t place = (hole + 1) & mask; slots_[place] != kEmpty; place = (place + 1) & mask) {
            size_t home = Hash(nameOf(slots_[place])) & mask;
            bool staysAfterHole = hole <= place ? (hole < home && home <= place)
                                                : (hole < home || home <= place);
            if (!staysAfterHole) {
                slots_[hole] = slots_[place];
                hole = place;
            }
        }
        slots_[hole] = kEmpty;
        count_--;
        return erased;
    }

    // Calls visit(value) for each value, in no particular order.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (Value value : slots_) {
            if (value != kEmpty) {
                visit(value);
            }
        }
    }

    // The hash the index places name by.
    static size_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

private:
    // The smallest power of two, 8 at least, that holds count at three quarters.
    static size_t CapacityFor(size_t count) {
        size_t capacity = 8;
        while (capacity / 4 * 3 < count) {
            capacity *= 2;
        }
        return capacity;
    }

    template <typename NameOf>
    void Place(Value value, NameOf nameOf) {
        size_t mask = slots_.size() - 1;
        size_t place = Hash(nameOf(value)) & mask;
        while (slots_[place] != kEmpty) {
            place = (place + 1) & mask;
        }
        slots_[place] = value;
    }

    template <typename NameOf>
    void Rebuild(size_t capacity, NameOf nameOf) {
        std::vector<Value> old(capacity, kEmpty);
        old.swap(slots_);
        for (Value value : old) {
            if (value != kEmpty) {
                Place(value, nameOf);
            }
        }
    }

    std::vector<Value> slots_;
    size_t count_ = 0;
};
