// What the store keeps of each entry file, and the entry files of one directory.
//
// A record is what a listing shows of the file and what the sessions judge it by, in
// one allocation with its text (file name, the item's path, its Name), since a
// store may hold very many. The rest of the file is not kept: a change that needs
// more (an override takes the Exec of the entry it switches off) reads the file
// again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "NameIndex.h"
#include "SessionRules.h"

struct KeptEntry {
    uint64_t orderStamp;
    std::unique_ptr<SessionKeys> keys;  // what each session judges by; null when not valid
    uint32_t nameSize;
    uint32_t pathSize;
    uint32_t labelSize;
    bool valid;        // read and parsed, with a [Desktop Entry] group
    bool item;         // some session may list it (SessionMayList), and it is not too long
    bool programFound; // its TryExec program could be found when it was read
    bool mayStart;     // some session could start it (EntryMayStart)
    bool hidden;       // to be started hidden
    bool tooLong;      // its path or its own file is longer than kMaximumItemPathSize
    bool fileTooLong;  // its own file is
    bool disabled;     // switched off by us, not removed: its place is kept (user files)
    bool override;     // a whole entry we wrote over a system one, which deleting lifts

    const char *Text() const { return reinterpret_cast<const char *>(this + 1); }
    std::string_view Name() const { return {Text(), nameSize}; }
    std::string_view Path() const { return {Text() + nameSize, pathSize}; }
    std::string_view Label() const { return {Text() + nameSize + pathSize, labelSize}; }
};

inline void DeleteKeptEntry(KeptEntry *entry) {
    if (entry != nullptr) {
        entry->~KeptEntry();
        ::operator delete(entry);
    }
}

struct KeptEntryDelete {
    void operator()(KeptEntry *entry) const { DeleteKeptEntry(entry); }
};
using KeptRecord = std::unique_ptr<KeptEntry, KeptEntryDelete>;

// A record with its text, the rest zero.
inline KeptRecord NewKeptEntry(std::string_view name, std::string_view path,
                               std::string_view label) {
    KeptRecord entry(new (::operator new(sizeof(KeptEntry) + name.size() + path.size() +
                                         label.size())) KeptEntry());
    char *text = reinterpret_cast<char *>(entry.get() + 1);

    entry->nameSize = (uint32_t)name.size();
    entry->pathSize = (uint32_t)path.size();
    entry->labelSize = (uint32_t)label.size();
    std::copy(name.begin(), name.end(), text);
    std::copy(path.begin(), path.end(), text + name.size());
    std::copy(label.begin(), label.end(), text + name.size() + path.size());
    return entry;
}

struct KeptEntryName {
    std::string_view operator()(const KeptEntry *entry) const { return entry->Name(); }
};

// The entry files of one directory, by file name; the records are owned here. A
// record replaced or removed is not freed at once but kept until ReleaseTaken:
// the order may still refer to it, by pointer and for its name, until the store
// has reconciled that name.
class EntryFiles {
public:
    EntryFiles() = default;
    EntryFiles(const EntryFiles &) = delete;
    EntryFiles &operator=(const EntryFiles &) = delete;
    EntryFiles(EntryFiles &&other) noexcept { Swap(other); }
    ~EntryFiles() {
        index_.ForEach(DeleteKeptEntry);
        ReleaseTaken();
    }

    size_t Count() const { return index_.Count(); }
    void Reserve(size_t count) { index_.Reserve(count, KeptEntryName()); }

    KeptEntry *Find(std::string_view name) const { return index_.Find(name, KeptEntryName()); }

    // Keeps entry in place of any record of its name.
    void Keep(KeptRecord entry) {
        KeptEntry **slot = index_.InsertOrFind(entry.get(), KeptEntryName());
        if (slot != nullptr) {
            taken_.push_back(*slot);
            *slot = entry.release();
        } else {
            entry.release();  // the index holds it
        }
    }

    void Remove(std::string_view name) {
        KeptEntry *removed = index_.Erase(name, KeptEntryName());
        if (removed != nullptr) {
            taken_.push_back(removed);
        }
    }

    // Moves the record of name, if any, from other to here, where name is unknown.
    void MoveFrom(EntryFiles *other, std::string_view name) {
        KeptEntry *moved = other->index_.Erase(name, KeptEntryName());
        if (moved != nullptr) {
            index_.Insert(moved, KeptEntryName());
        }
    }

    // Holds the records of other in place of its own, which are taken.
    void Replace(EntryFiles *other) {
        index_.ForEach([this](KeptEntry *entry) { taken_.push_back(entry); });
        index_.Clear();
        std::swap(index_, other->index_);
    }

    template <typename Visit>
    void ForEach(Visit visit) const {
        index_.ForEach([&visit](const KeptEntry *entry) { visit(*entry); });
    }

    // Frees the records replaced or removed.
    void ReleaseTaken() {
        for (KeptEntry *entry : taken_) {
            DeleteKeptEntry(entry);
        }
        taken_.clear();
        taken_.shrink_to_fit();
    }

private:
    void Swap(EntryFiles &other) {
        std::swap(index_, other.index_);
        std::swap(taken_, other.taken_);
    }

    NameIndex<KeptEntry *, nullptr> index_;
    std::vector<KeptEntry *> taken_;
};
