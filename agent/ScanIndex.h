// The index of the last scan: what the store made of each entry file, with the
// file's identity, kept in the state directory so that a start reads again only
// the files that changed.
//
// It is only a cache. A start takes a record from it when the file it names has
// the same identity (device, inode, size, modification and change times) and
// changed longer ago than the index's scan began, and reads every other file. An
// index that is missing, cut short, damaged, of another format or made for other
// inputs (another agent program, other directories, another session's desktops:
// the key) is ignored, and the next start lists what a full scan lists. Records
// whose verdict depends on more than the file (a TryExec looked up on PATH) are
// never put in.
//
// A directory whose every entry file has its record in the index is marked so,
// with the directory's identity: while that stays the same (no name in it was
// added, removed or renamed) and is older than the scan, a start stats the files
// the index names and does not list the directory.
//
// It also holds the store's order as that start left it: the record of each item,
// first to last. A start whose order journal is, byte for byte, what a rewrite as
// those items makes, and whose files are all the index's records, takes its order
// from there instead of replaying the journal and looking up each name.
//
// The file, `scan-index`: a header (magic, format, byte order, the scan's start
// time, the key), the records, each with its directory's place, its file name and
// its identity, the mark of each directory, the order (each item's directory and
// its record's place among that directory's, then their count), and a checksum of
// everything before it (of each block of 256 KiB, folded in order). No record
// crosses a multiple of 256 KiB (zeros fill the end of a block that the next record
// does not fit in), so that each block is summed and parsed by the thread that
// read it. Written whole to a temporary file and renamed into place, with mode
// 0600 and no sync: a file lost or torn by a crash is only a slower start.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "NameIndex.h"
#include "platform/Status.h"

extern const char kScanIndexFileName[];  // "scan-index"

// What tells that a file is still the one read: taken from the stat of the file
// before its bytes were read, so that a change after it shows.
struct ScanIdentity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified;  // nanoseconds since the epoch
    int64_t changed;
};

void ScanIdentityFromStatus(const struct stat &status, ScanIdentity *identity);
bool ScanIdentitiesEqual(const ScanIdentity &first, const ScanIdentity &second);

// What the store keeps of one entry file, as the index holds it.
struct ScanRecord {
    std::string_view text;  // the item's path, then its Name
    uint32_t pathSize;
    uint8_t verdict;        // a SessionVerdict
    uint8_t flags;          // kScanRecord... bits
    uint64_t orderStamp;
};

enum : uint8_t {
    kScanRecordValid = 1 << 0,
    kScanRecordItem = 1 << 1,
    kScanRecordMayStart = 1 << 2,
    kScanRecordHidden = 1 << 3,
    kScanRecordTooLong = 1 << 4,
    kScanRecordFileTooLong = 1 << 5,
};

// A record of an index read back: where its bytes are, in the index's (whose
// buffer does not move while the index lives). Its name and the rest are read
// from there when asked for (Name, ScanIndexRecordOf, ScanIndexIdentityOf), so
// that a large index costs little more than its bytes: 100,000 records take
// 0.8 MB here.
struct ScanIndexEntry {
    const char *record;

    std::string_view Name() const;  // its file name
    size_t Size() const;            // its bytes
};

// The time a scan begins, in nanoseconds since the epoch, from the clock that the
// file system stamps times with (the coarse real-time clock): a change made after
// it is never stamped earlier.
int64_t ScanIndexNow();

// What the index tells of a directory as a whole.
struct ScanDirectoryMark {
    bool complete = false;       // every entry file of it has its record, and it was listed
    ScanIdentity identity = {};  // its own, taken before it was listed
};

// An item of the order, as the index holds it: its record is the place-th of
// those of its directory.
struct ScanIndexPlace {
    uint32_t directory;
    uint32_t place;
};
bool operator==(const ScanIndexPlace &first, const ScanIndexPlace &second);

// The order of an index read back, as it lies in the index's bytes: each item is
// checked when the index is read to name one of its records.
class ScanIndexOrder {
public:
    ScanIndexOrder() = default;
    ScanIndexOrder(const char *places, size_t count) : places_(places), count_(count) {}

    size_t size() const { return count_; }
    ScanIndexPlace operator[](size_t item) const {
        ScanIndexPlace place;
        memcpy(&place.directory, places_ + item * 8, 4);
        memcpy(&place.place, places_ + item * 8 + 4, 4);
        return place;
    }

    class Iterator {
    public:
        Iterator(const ScanIndexOrder *order, size_t item) : order_(order), item_(item) {}
        ScanIndexPlace operator*() const { return (*order_)[item_]; }
        Iterator &operator++() {
            item_++;
            return *this;
        }
        bool operator!=(const Iterator &other) const { return item_ != other.item_; }

    private:
        const ScanIndexOrder *order_;
        size_t item_;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, count_); }

private:
    const char *places_ = nullptr;
    size_t count_ = 0;
};
bool operator==(const ScanIndexOrder &first, const std::vector<ScanIndexPlace> &second);

struct ScanIndex;

// An index being made while the directories are scanned. A record taken from the
// index it is made from is not copied until the finish, which writes every record
// once, in the order's order; most often the new index would hold the same
// records, and is not written at all.
struct ScanIndexWriter {
    std::string bytes;                 // the header; after the finish, the whole index
    std::string fresh;                 // records added from their files
    uint64_t count = 0;
    const ScanIndex *base = nullptr;   // the index records are taken from
    size_t baseEnd = 0;                // where the last one taken from it ends
    bool inBaseOrder = true;           // every record so far is the next one of base
    std::vector<ScanDirectoryMark> marks;  // one per directory, set before the finish
    std::vector<ScanIndexPlace> order;     // set before the finish
    // Per directory, where each record added is: in base's bytes, or in fresh.
    struct Span {
        uint32_t offset;  // an index is less than 2 GiB
        uint32_t size : 31;
        uint32_t inBase : 1;
    };
    std::vector<std::vector<Span>> spans;
};

// base, when not null, is the index read at start, which the new one is made from;
// it must outlive the finish.
void ScanIndexBegin(ScanIndexWriter *writer, const std::string &key, int64_t scanTime,
                    const ScanIndex *base = nullptr);
// Whether the records added so far are those of base, all of them and in order.
bool ScanIndexSameRecords(const ScanIndexWriter *writer);
// Each add answers the place of the record among those of its directory.
uint32_t ScanIndexAdd(ScanIndexWriter *writer, uint32_t directory, std::string_view name,
                      const ScanIdentity &identity, const ScanRecord &record);
// Ends the index; its bytes are then what ScanIndexWrite writes. The records of the
// order come first, in its order (the next start reads them in that order).
void ScanIndexFinish(ScanIndexWriter *writer);

// Puts the bytes in place as the state directory's index, through a temporary
// file (kDurableTemporaryPrefix, so that a start removes one left by a crash) and
// a rename. kStatusIOError.
OSStatus ScanIndexWrite(const std::string &stateDirectory, const std::string &bytes);

// An index read back.
struct ScanIndex {
    std::unique_ptr<char[]> storage;  // the file's bytes, which every view below points into
    std::string_view bytes;
    int64_t scanTime = 0;
    uint64_t count = 0;         // records in it
    size_t recordsStart = 0;    // where they begin in bytes
    std::vector<std::vector<ScanIndexEntry>> directories;
    // Lookups walk each directory's records in their order (a directory lists its
    // files in the same order from one scan to the next); the first miss makes a
    // map of that directory's names.
    std::vector<size_t> cursors;
    std::vector<NameIndex<uint32_t, UINT32_MAX>> maps;
    // Per directory and record, whether ScanIndexStatDirectory found its file as
    // the record has it (ScanIndexTrusts).
    std::vector<std::vector<char>> trusted;
    std::vector<ScanDirectoryMark> marks;  // one per directory
    ScanIndexOrder order;                  // each names a record of the index
};

// Reads the index of the state directory made with key for directoryCount
// directories. Anything but an index that checks out whole answers an error
// (kStatusPathNotFound when there is none) and leaves *index alone: a file that
// changes size while it is read is not read. A large index is read in blocks on a
// few threads at once (most of its reading is the kernel making the pages it goes
// to), each block summed and parsed by the thread that read it, and taken here as
// they come in; nothing of it is kept before its checksum checks out.
OSStatus ScanIndexRead(const std::string &stateDirectory, const std::string &key,
                       size_t directoryCount, ScanIndex *index);

// Stats the file of each record of the directory (open, links followed), on a few
// threads at once when there are many: most often they are the files that the
// directory lists now, so this may run while it is listed. take, when given, is
// called on this thread for the records from first up to end, in their order,
// as soon as their files are stat'ed (while later ones still are). prepare, when
// given, is called for each run right after its stats, on the thread that made
// them, before take gets it: work on the run's own records that may be shared.
void ScanIndexStatDirectory(int directoryDescriptor, ScanIndex *index, size_t directory,
                            const std::function<void(size_t first, size_t end)> &take = {},
                            const std::function<void(size_t first, size_t end)> &prepare = {});
// Whether ScanIndexStatDirectory found the file of entry (a record of that
// directory, or null) a regular file that the index trusts the record of.
bool ScanIndexStatTrusts(const ScanIndex *index, size_t directory, const ScanIndexEntry *entry);

// What the index holds of the file of entry, a record of index: the store's record
// (whose text lies in the index's bytes), and the file's identity.
ScanRecord ScanIndexRecordOf(const ScanIndex *index, const ScanIndexEntry *entry);
ScanIdentity ScanIndexIdentityOf(const ScanIndex *index, const ScanIndexEntry *entry);

// Adds the entry of the index being read to the one being made, as it is.
uint32_t ScanIndexAddUnchanged(ScanIndexWriter *writer, uint32_t directory,
                               const ScanIndex *index, const ScanIndexEntry *entry);

// The same for the bytes of an index file (copied).
OSStatus ScanIndexParse(std::string_view bytes, const std::string &key, size_t directoryCount,
                        ScanIndex *index);

// The record of name in the directory, or null.
const ScanIndexEntry *ScanIndexFind(ScanIndex *index, size_t directory, std::string_view name);

// Whether a file of this identity is still what the index says of it: the same
// identity, and its times older than the scan that made the index (a file
// changed within the file system's time granularity of the scan may have changed
// again since without its times moving).
bool ScanIndexTrusts(const ScanIndex *index, const ScanIndexEntry *entry,
                     const ScanIdentity &identity);

// Whether the directory of this identity still holds the entry files the index
// names and no other: marked complete, the same identity, and its times older
// than the scan that made the index (as ScanIndexTrusts).
bool ScanIndexTrustsDirectory(const ScanIndex *index, size_t directory,
                              const ScanIdentity &identity);
bool ScanDirectoryMarksEqual(const ScanDirectoryMark &first, const ScanDirectoryMark &second);

// ---- for tests -------------------------------------------------------------------------
// Moves the time that files must be older than (the scan's start less the
// granularity allowed for) by offset nanoseconds; 0 restores it.
void ScanIndexShiftTrustForTesting(int64_t offset);
// Calls hook, when not empty, in ScanIndexRead right after the fstat that tells
// the file's size, before any of it is read (so a test can change it then).
void ScanIndexAfterStatusForTesting(std::function<void()> hook);
// The checksum that ends an index of these bytes (so that a fuzzer reaches what
// follows the check).
uint64_t ScanIndexChecksum(const char *bytes, size_t size);
