#include "ScanIndex.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/Aside.h"
#include "platform/FileIO.h"

const char kScanIndexFileName[] = "scan-index";

namespace {

const char kMagic[8] = {'t', 'o', 'l', 'v', 'S', 'C', 'A', 'N'};
const uint32_t kFormat = 5;
// Numbers are written in the machine's own byte order. A machine of the other order reads this as
// 0x04030201 and refuses the file instead of misreading it.
const uint32_t kByteOrderMark = 0x01020304;
// Times are trusted only this much older than the scan: file systems with whole-
// or two-second times stamp a later change with the same time.
const int64_t kTimeGranularity = 2000000000;
// An index larger than this is nothing we wrote (about 9.6 KB per record at most).
const uint64_t kMaximumIndexSize = (uint64_t)1 << 31;

int64_t gTrustShift = 0;
std::function<void()> gAfterStatusForTesting;

// header: magic, format, byte order, scan time, count, key size, key
const size_t kHeaderFixedSize = 8 + 4 + 4 + 8 + 8 + 4;
// record: directory, name size, text size, path size, verdict, flags, identity,
// order stamp; then the name and the text
const size_t kRecordFixedSize = 4 + 2 + 4 + 4 + 1 + 1 + 5 * 8 + 8;
// directory mark: complete, identity
const size_t kMarkSize = 1 + 5 * 8;
// an item of the order: directory, place
const size_t kOrderPlaceSize = 4 + 4;

// Callers name the type explicitly, so that the width in the file does not depend on the type of
// the argument.
template <typename Value>
void Put(std::string *bytes, Value value) {
    bytes->append((const char *)&value, sizeof(value));
}

// Copies the bytes because fields lie at unaligned offsets, where reading through a cast pointer
// would be undefined. The caller has to know that enough bytes follow.
template <typename Value>
Value Get(const char *at) {
    Value value;
    memcpy(&value, at, sizeof(value));
    return value;
}

void PutIdentity(std::string *bytes, const ScanIdentity &identity) {
    Put<uint64_t>(bytes, identity.device);
    Put<uint64_t>(bytes, identity.inode);
    Put<uint64_t>(bytes, identity.size);
    Put<int64_t>(bytes, identity.modified);
    Put<int64_t>(bytes, identity.changed);
}

// The offsets mirror the order in PutIdentity: five fields of 8 bytes, 40 in all.
ScanIdentity GetIdentity(const char *at) {
    return {Get<uint64_t>(at), Get<uint64_t>(at + 8), Get<uint64_t>(at + 16), Get<int64_t>(at + 24),
            Get<int64_t>(at + 32)};
}

// The checksum of an index is made of the checksums of its blocks of this many
// bytes (the last may be shorter), folded in order: each block is summed by the
// thread that read it, while it is still in that processor's cache.
const size_t kChecksumBlock = 256 * 1024;  // a multiple of the 32 bytes of the lanes
const uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// A 64-bit checksum of one block, over words, four lanes at once so that it keeps
// up with reading the file.
uint64_t BlockChecksum(const char *bytes, size_t size) {
    uint64_t lanes[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                         0x27D4EB2F165667C5ull};
    size_t offset = 0;

    for (; offset + 32 <= size; offset += 32) {
        for (int lane = 0; lane < 4; lane++) {
            uint64_t word = Get<uint64_t>(bytes + offset + 8 * lane);
            lanes[lane] = (lanes[lane] ^ word) * kMultiplier;
            lanes[lane] ^= lanes[lane] >> 29;
        }
    }
    uint64_t result = size;
    for (int lane = 0; lane < 4; lane++) {
        result = (result ^ lanes[lane]) * kMultiplier;
        result ^= result >> 32;
    }
    for (; offset < size; offset++) {
        result = (result ^ (uint8_t)bytes[offset]) * kMultiplier;
    }
    return result ^ (result >> 29);
}

// The checksum of size bytes whose blocks have these checksums, in order.
uint64_t FoldChecksums(size_t size, const uint64_t *blocks, size_t count) {
    uint64_t result = ((uint64_t)size ^ 0x27D4EB2F165667C5ull) * kMultiplier;
    for (size_t block = 0; block < count; block++) {
        result = (result ^ blocks[block]) * kMultiplier;
        result ^= result >> 31;
    }
    return result ^ (result >> 29);
}

uint64_t Checksum(const char *bytes, size_t size) {
    size_t count = (size + kChecksumBlock - 1) / kChecksumBlock;
    std::vector<uint64_t> blocks(count);
    for (size_t block = 0; block < count; block++) {
        size_t first = block * kChecksumBlock;
        blocks[block] = BlockChecksum(bytes + first, std::min(kChecksumBlock, size - first));
    }
    return FoldChecksums(size, blocks.data(), count);
}

// Where a record of size bytes goes when the bytes before it end at at: there,
// or at the next multiple of kChecksumBlock when it would cross that (with zeros
// up to it), so that the records of each block can be read on their own.
size_t RecordPlace(size_t at, size_t size) {
    size_t boundary = (at / kChecksumBlock + 1) * kChecksumBlock;
    return at + size > boundary ? boundary : at;
}

}  // namespace

void ScanIdentityFromStatus(const struct stat &status, ScanIdentity *identity) {
    identity->device = (uint64_t)status.st_dev;
    identity->inode = (uint64_t)status.st_ino;
    identity->size = (uint64_t)status.st_size;
    // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007.
    identity->modified = (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
    identity->changed = (int64_t)status.st_ctim.tv_sec * 1000000000 + status.st_ctim.tv_nsec;
}

bool operator==(const ScanIndexPlace &first, const ScanIndexPlace &second) {
    return first.directory == second.directory && first.place == second.place;
}

bool operator==(const ScanIndexOrder &first, const std::vector<ScanIndexPlace> &second) {
    bool same = first.size() == second.size();
    for (size_t item = 0; same && item < second.size(); item++) {
        same = first[item] == second[item];
    }
    return same;
}

// The change time is compared too, because a program can set the modification time back after an
// edit, but that very call moves the change time on.
bool ScanIdentitiesEqual(const ScanIdentity &first, const ScanIdentity &second) {
    return first.device == second.device && first.inode == second.inode &&
           first.size == second.size && first.modified == second.modified &&
           first.changed == second.changed;
}

// The coarse clock gives the time of the last tick and may lag a little. A scan time that is too
// early only makes the trust tests stricter.
int64_t ScanIndexNow() {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// ---- writing ----------------------------------------------------------------------------

bool ScanIndexSameRecords(const ScanIndexWriter *writer) {
    // All three tests are needed. Taking the first 3 of 5 base records keeps inBaseOrder true, and
    // only the count shows that two are left out.
    return writer->base != nullptr && writer->inBaseOrder && writer->count == writer->base->count;
}

void ScanIndexBegin(ScanIndexWriter *writer, const std::string &key, int64_t scanTime,
                    const ScanIndex *base) {
    writer->bytes.clear();
    writer->fresh.clear();
    writer->count = 0;
    writer->spans.clear();
    writer->base = base;
    writer->baseEnd = base != nullptr ? base->recordsStart : 0;
    writer->inBaseOrder = true;
    if (base != nullptr) {
        // Most often the new index holds the same records as base.
        writer->spans.resize(base->directories.size());
        for (size_t directory = 0; directory < base->directories.size(); directory++) {
            writer->spans[directory].reserve(base->directories[directory].size());
        }
    }
    writer->bytes.append(kMagic, sizeof(kMagic));
    Put<uint32_t>(&writer->bytes, kFormat);
    Put<uint32_t>(&writer->bytes, kByteOrderMark);
    Put<int64_t>(&writer->bytes, scanTime);
    Put<uint64_t>(&writer->bytes, 0);  // the count, set at the end
    Put<uint32_t>(&writer->bytes, (uint32_t)key.size());
    writer->bytes.append(key);
}

// The place of a record of directory just added to the index being made.
static uint32_t NextPlace(ScanIndexWriter *writer, uint32_t directory,
                          const ScanIndexWriter::Span &span) {
    // Directories are numbers used as subscripts, so the table grows to the highest one seen, and
    // directories without records get empty lists.
    if (directory >= writer->spans.size()) {
        writer->spans.resize((size_t)directory + 1);
    }
    std::vector<ScanIndexWriter::Span> &spans = writer->spans[directory];
    spans.push_back(span);
    return (uint32_t)(spans.size() - 1);
}

// Puts the record into the fresh buffer; the finish decides where it goes in the file. The fields
// must follow the offsets that ScanIndexRecordOf and the parse read. The name must not be empty
// and must fit the 16-bit size, or the index could not be read back. The answer is the record's
// place in its directory, for use in the writer's order.
uint32_t ScanIndexAdd(ScanIndexWriter *writer, uint32_t directory, std::string_view name,
                      const ScanIdentity &identity, const ScanRecord &record) {
    std::string &bytes = writer->fresh;
    size_t start = bytes.size();

    Put<uint32_t>(&bytes, directory);
    Put<uint16_t>(&bytes, (uint16_t)name.size());
    Put<uint32_t>(&bytes, (uint32_t)record.text.size());
    Put<uint32_t>(&bytes, record.pathSize);
    Put<uint8_t>(&bytes, record.verdict);
    Put<uint8_t>(&bytes, record.flags);
    PutIdentity(&bytes, identity);
    Put<uint64_t>(&bytes, record.orderStamp);
    bytes.append(name);
    bytes.append(record.text);
    writer->count++;
    writer->inBaseOrder = false;
    return NextPlace(writer, directory,
                     {(uint32_t)start, (uint32_t)(bytes.size() - start), false});
}

std::string_view ScanIndexEntry::Name() const {
    return std::string_view(record + kRecordFixedSize, Get<uint16_t>(record + 4));
}

size_t ScanIndexEntry::Size() const {
    return kRecordFixedSize + Get<uint16_t>(record + 4) + (size_t)Get<uint32_t>(record + 6);
}

ScanRecord ScanIndexRecordOf(const ScanIndex *, const ScanIndexEntry *entry) {
    const char *at = entry->record;
    ScanRecord record;
    uint16_t nameSize = Get<uint16_t>(at + 4);
    uint32_t textSize = Get<uint32_t>(at + 6);

    record.pathSize = Get<uint32_t>(at + 10);
    record.verdict = Get<uint8_t>(at + 14);
    record.flags = Get<uint8_t>(at + 15);
    record.orderStamp = Get<uint64_t>(at + 56);
    record.text = std::string_view(at + kRecordFixedSize + nameSize, textSize);
    return record;
}

ScanIdentity ScanIndexIdentityOf(const ScanIndex *, const ScanIndexEntry *entry) {
    return GetIdentity(entry->record + 16);
}

uint32_t ScanIndexAddUnchanged(ScanIndexWriter *writer, uint32_t directory,
                               const ScanIndex *index, const ScanIndexEntry *entry) {
    writer->count++;
    if (index != writer->base) {
        size_t start = writer->fresh.size();
        writer->fresh.append(entry->record, entry->Size());
        writer->inBaseOrder = false;
        return NextPlace(writer, directory, {(uint32_t)start, (uint32_t)entry->Size(), false});
    }
    size_t offset = (size_t)(entry->record - index->bytes.data());
    size_t size = entry->Size();
    writer->inBaseOrder = writer->inBaseOrder && offset == RecordPlace(writer->baseEnd, size);
    writer->baseEnd = offset + size;
    return NextPlace(writer, directory, {(uint32_t)offset, (uint32_t)size, true});
}

// Appends the record of span to the bytes being made.
static void PutSpan(ScanIndexWriter *writer, const ScanIndexWriter::Span &span) {
    const char *from = span.inBase ? writer->base->bytes.data() : writer->fresh.data();
    writer->bytes.resize(RecordPlace(writer->bytes.size(), span.size), '\0');
    writer->bytes.append(from + span.offset, span.size);
}

void ScanIndexFinish(ScanIndexWriter *writer) {
    // The records of the order first, in its order, then the others, each
    // directory's in their order; all in their directories' order when the order
    // names a record twice (no order of ours does).
    std::vector<std::vector<char>> first(writer->spans.size());
    size_t size = writer->fresh.size();
    size_t largest = 0;
    for (size_t directory = 0; directory < first.size(); directory++) {
        first[directory].assign(writer->spans[directory].size(), 0);
        for (const ScanIndexWriter::Span &span : writer->spans[directory]) {
            size += span.inBase ? span.size : 0;
            largest = std::max(largest, (size_t)span.size);
        }
    }
    size += (size / kChecksumBlock + 1) * largest;  // the zeros before blocks' ends
    bool orderFirst = true;
    for (const ScanIndexPlace &item : writer->order) {
        orderFirst = orderFirst && !first[item.directory][item.place];
        first[item.directory][item.place] = 1;
    }
    writer->bytes.reserve(writer->bytes.size() + size + writer->marks.size() * kMarkSize +
                          writer->order.size() * kOrderPlaceSize + 16);
    if (orderFirst) {
        std::vector<uint32_t> placed(writer->spans.size(), 0);
        for (ScanIndexPlace &item : writer->order) {
            PutSpan(writer, writer->spans[item.directory][item.place]);
            item.place = placed[item.directory]++;
        }
    }
    for (size_t directory = 0; directory < first.size(); directory++) {
        for (size_t place = 0; place < first[directory].size(); place++) {
            if (!orderFirst || !first[directory][place]) {
                PutSpan(writer, writer->spans[directory][place]);
            }
        }
    }
    writer->fresh = std::string();
    uint64_t count = writer->count;
    memcpy(&writer->bytes[8 + 4 + 4 + 8], &count, sizeof(count));
    for (const ScanDirectoryMark &mark : writer->marks) {
        Put<uint8_t>(&writer->bytes, mark.complete ? 1 : 0);
        PutIdentity(&writer->bytes, mark.identity);
    }
    for (const ScanIndexPlace &item : writer->order) {
        Put<uint32_t>(&writer->bytes, item.directory);
        Put<uint32_t>(&writer->bytes, item.place);
    }
    Put<uint64_t>(&writer->bytes, (uint64_t)writer->order.size());
    Put<uint64_t>(&writer->bytes, Checksum(writer->bytes.data(), writer->bytes.size()));
}

// Writes a temporary file in the same directory and renames it over the old index, so a reader
// finds either the old file or the new one. A file that a power loss damaged is refused by the
// checksum at the next read.
OSStatus ScanIndexWrite(const std::string &stateDirectory, const std::string &bytes) {
    OSStatus err = noErr;
    int directoryDescriptor = open(stateDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int descriptor = -1;
    char temporary[64];

    if (directoryDescriptor < 0) {
        err = kStatusIOError;
    }
    // Only a name already taken leads to another attempt; any other failure of openat ends the
    // loop through err.
    for (int attempt = 0; err == noErr && descriptor < 0 && attempt < 100; attempt++) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof(random), 0) != (ssize_t)sizeof(random)) {
            // Without random bytes the process number and the attempt make the name, so each
            // attempt still tries a different one.
            random = ((uint64_t)getpid() << 32) ^ (uint64_t)attempt;
        }
        snprintf(temporary, sizeof(temporary), "%s%012llx", kDurableTemporaryPrefix,
                 (unsigned long long)(random & 0xFFFFFFFFFFFFull));
        descriptor = openat(directoryDescriptor, temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0 && errno != EEXIST) {
            err = kStatusIOError;
        }
    }
    if (err == noErr && descriptor < 0) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        err = WriteAll(descriptor, bytes);
    }
    // Closes on every path, but counts a failed close only when nothing failed before. Some file
    // systems report a failed write only here.
    if (descriptor >= 0 && close(descriptor) != 0 && err == noErr) {
        err = kStatusIOError;
    }
    if (err == noErr && renameat(directoryDescriptor, temporary, directoryDescriptor,
                                 kScanIndexFileName) != 0) {
        err = kStatusIOError;
    }
    // An open descriptor shows that this call created the temporary file, so there is something of
    // its own to remove.
    if (err != noErr && descriptor >= 0) {
        unlinkat(directoryDescriptor, temporary, 0);
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    return err;
}

// ---- reading ----------------------------------------------------------------------------

namespace {

// A record of a block as the thread that read the block found it, before it is
// put with those of its directory.
struct FoundRecord {
    uint32_t directory;
    uint32_t offset;
};

// At most this many records lie in one block (each has a name).
const size_t kMostRecordsInBlock = kChecksumBlock / (kRecordFixedSize + 1) + 1;

// Reads an index whose bytes are result's, or come into them block by block:
// where its parts lie from its last 16 bytes (Begin), the records of each block
// on their own (ParseBlock, on any thread, once the block is there), then each
// block's records put with their directories', in order (Take), and the marks
// and the order once every byte is there (Finish). Every size is checked against
// the bytes there are before it is used, so the bytes may be anything; nothing
// may be used before the caller has checked the checksum.
class IndexReader {
public:
    IndexReader(ScanIndex *result, const std::string &key, size_t directoryCount)
        : result_(result), key_(key), directoryCount_(directoryCount),
          size_(result->bytes.size()) {}

    // tail: the file's last 16 bytes (the order's count, the checksum), read
    // before the rest.
    OSStatus Begin(const char *tail) {
        OSStatus err = noErr;
        recordsStart_ = kHeaderFixedSize + key_.size();  // the header is checked by Take
        if (size_ > kMaximumIndexSize || size_ < recordsStart_ + 16) {
            err = kStatusIOError;
        }
        size_t end = size_ - 16;
        if (err == noErr) {
            orderCount_ = Get<uint64_t>(tail);
            if (orderCount_ > (end - recordsStart_) / kOrderPlaceSize) {
                err = kStatusIOError;
            } else {
                end -= (size_t)orderCount_ * kOrderPlaceSize;
            }
        }
        orderStart_ = end;
        // The directories' marks follow the records.
        if (err == noErr && directoryCount_ > (end - recordsStart_) / kMarkSize) {
            err = kStatusIOError;
        }
        if (err == noErr) {
            recordsEnd_ = end - directoryCount_ * kMarkSize;
            result_->directories.resize(directoryCount_);
            result_->cursors.assign(directoryCount_, 0);
            result_->trusted.resize(directoryCount_);
            result_->maps.resize(directoryCount_);
        }
        return err;
    }

    // The records of the block [first, end) into found (room for
    // kMostRecordsInBlock), *count of them: those that lie whole in it, one after
    // the other, up to the zeros at its end that no record fitted in. The items of
    // the order that lie whole in it are checked to name a directory, and the
    // highest place each names of a directory, plus one, raises highest[directory]
    // (Finish checks that each directory has that many records).
    OSStatus ParseBlock(size_t first, size_t end, FoundRecord *found, size_t *count,
                        uint32_t *highest) const {
        OSStatus err = noErr;
        const char *bytes = result_->bytes.data();
        size_t offset = std::max(first, recordsStart_);
        size_t limit = std::min(end, recordsEnd_);
        size_t number = 0;

        err = CheckOrder(first, end, highest);

        while (err == noErr && offset < limit) {
            const char *at = bytes + offset;
            if (limit - offset < kRecordFixedSize || Get<uint16_t>(at + 4) == 0) {
                if (limit == recordsEnd_) {
                    err = kStatusIOError;  // the marks follow the last record at once
                }
                break;
            }
            uint32_t directory = Get<uint32_t>(at);
            uint16_t nameSize = Get<uint16_t>(at + 4);
            uint32_t textSize = Get<uint32_t>(at + 6);
            uint32_t pathSize = Get<uint32_t>(at + 10);
            size_t recordEnd = offset + kRecordFixedSize + nameSize + (size_t)textSize;
            if (directory >= directoryCount_ || pathSize > textSize || recordEnd > limit) {
                err = kStatusIOError;
            } else {
                found[number++] = {directory, (uint32_t)offset};
                offset = recordEnd;
            }
        }
        if (err == noErr) {
            *count = number;
        }
        return err;
    }

    // The records that ParseBlock found in the block ending at end, the blocks
    // taken in their order.
    OSStatus Take(size_t end, const FoundRecord *found, size_t count) {
        OSStatus err = noErr;
        ScanIndex &result = *result_;
        if (!hasHeader_ && end >= recordsStart_) {
            err = ReadHeader();
        }
        for (size_t number = 0; err == noErr && number < count; number++) {
            const FoundRecord &record = found[number];
            result.directories[record.directory].push_back(
                {result.bytes.data() + record.offset});
        }
        taken_ += count;
        return err;
    }

    // Every block is taken, and highest (for each directory) holds what the
    // blocks' ParseBlock raised theirs to: the marks and the order.
    OSStatus Finish(uint32_t *highest) {
        ScanIndex &result = *result_;
        const char *bytes = result.bytes.data();
        OSStatus err = hasHeader_ && taken_ == result.count ? noErr : kStatusIOError;

        if (err == noErr) {
            result.marks.reserve(directoryCount_);
        }
        for (size_t directory = 0; err == noErr && directory < directoryCount_; directory++) {
            const char *at = bytes + recordsEnd_ + directory * kMarkSize;
            uint8_t complete = Get<uint8_t>(at);
            if (complete > 1) {
                err = kStatusIOError;
            } else {
                result.marks.push_back({complete == 1, GetIdentity(at + 1)});
            }
        }
        // The items of the order that lie across the end of a block.
        for (size_t boundary = kChecksumBlock; err == noErr && boundary < orderEnd();
             boundary += kChecksumBlock) {
            if (boundary > orderStart_ && (boundary - orderStart_) % kOrderPlaceSize != 0) {
                size_t at = boundary - (boundary - orderStart_) % kOrderPlaceSize;
                err = CheckOrderItem(bytes + at, highest);
            }
        }
        for (size_t directory = 0; err == noErr && directory < directoryCount_; directory++) {
            if (highest[directory] > result.directories[directory].size()) {
                err = kStatusIOError;
            }
        }
        if (err == noErr) {
            result.order = ScanIndexOrder(bytes + orderStart_, (size_t)orderCount_);
        }
        return err;
    }

private:
    size_t orderEnd() const { return orderStart_ + (size_t)orderCount_ * kOrderPlaceSize; }

    OSStatus CheckOrderItem(const char *at, uint32_t *highest) const {
        uint32_t directory = Get<uint32_t>(at);
        uint32_t place = Get<uint32_t>(at + 4);
        if (directory >= directoryCount_ || place == UINT32_MAX) {
            return kStatusIOError;
        }
        highest[directory] = std::max(highest[directory], place + 1);
        return noErr;
    }

    // The items of the order that lie whole in the block [first, end).
    OSStatus CheckOrder(size_t first, size_t end, uint32_t *highest) const {
        OSStatus err = noErr;
        const char *bytes = result_->bytes.data();
        size_t from = std::max(first, orderStart_);
        size_t to = std::min(end, orderEnd());
        if (from < to) {
            from += (kOrderPlaceSize - (from - orderStart_) % kOrderPlaceSize) % kOrderPlaceSize;
        }
        for (size_t at = from; err == noErr && at + kOrderPlaceSize <= to; at += kOrderPlaceSize) {
            err = CheckOrderItem(bytes + at, highest);
        }
        return err;
    }

    // header: magic, format, byte order, scan time, count, key size, key
    OSStatus ReadHeader() {
        ScanIndex &result = *result_;
        const char *bytes = result.bytes.data();
        OSStatus err = noErr;
        if (memcmp(bytes, kMagic, sizeof(kMagic)) != 0 || Get<uint32_t>(bytes + 8) != kFormat ||
            Get<uint32_t>(bytes + 12) != kByteOrderMark ||
            Get<uint32_t>(bytes + 32) != key_.size() ||
            memcmp(bytes + kHeaderFixedSize, key_.data(), key_.size()) != 0) {
            err = kStatusIOError;  // another format, or made for other inputs
        }
        if (err == noErr) {
            result.scanTime = Get<int64_t>(bytes + 16);
            result.count = Get<uint64_t>(bytes + 24);
            result.recordsStart = recordsStart_;
            if (result.count > (recordsEnd_ - recordsStart_) / (kRecordFixedSize + 1)) {
                err = kStatusIOError;
            }
        }
        if (err == noErr) {
            if (directoryCount_ > 0) {
                result.directories[0].reserve(result.count);  // the user's holds most
            }
            hasHeader_ = true;
        }
        return err;
    }

    ScanIndex *result_;
    const std::string &key_;
    size_t directoryCount_;
    size_t size_;
    size_t recordsStart_ = 0;
    size_t recordsEnd_ = 0;  // where the marks begin
    size_t orderStart_ = 0;
    uint64_t orderCount_ = 0;
    bool hasHeader_ = false;
    uint64_t taken_ = 0;  // records put with their directories'
};

// Reads the file open on descriptor, of size bytes by its fstat, into result's
// bytes: its last 16 bytes first, then its blocks of kChecksumBlock (the last one
// with the checksum that follows them), each summed and parsed by the thread that
// read it, and taken by this thread in their order. A file that is cut short or
// grows meanwhile is not read.
OSStatus ReadIndexBytes(int descriptor, const std::string &key, size_t directoryCount,
                        ScanIndex *result) {
    char *buffer = result->storage.get();
    size_t size = result->bytes.size();
    size_t summed = size - 8;  // what the checksum is of: more than the header
    size_t blockCount = (summed + kChecksumBlock - 1) / kChecksumBlock;
    std::unique_ptr<uint64_t[]> sums(new uint64_t[blockCount]);
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[blockCount]);
    // Room for each block's records, made as they are found.
    std::unique_ptr<FoundRecord[]> found(new FoundRecord[blockCount * kMostRecordsInBlock]);
    std::unique_ptr<size_t[]> foundCounts(new size_t[blockCount]);
    // Per block, the highest place of each directory its items of the order name.
    std::vector<uint32_t> highest(blockCount * directoryCount, 0);
    // The kernel makes the pages of each 2 MiB of memory under one lock (of the
    // page table that maps them): blocks read at the same time are taken from
    // different ones.
    OrderedRuns blocks(summed, kChecksumBlock, done.get(), (2 << 20) / kChecksumBlock);
    std::atomic<bool> failed{false};
    IndexReader reader(result, key, directoryCount);
    char tail[16];
    OSStatus err = noErr;

    if (pread(descriptor, tail, sizeof(tail), (off_t)(size - sizeof(tail))) !=
        (ssize_t)sizeof(tail)) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        err = reader.Begin(tail);
    }
    auto readBlock = [&](size_t first, size_t end) {
        // The last block brings the checksum too, and asks for one byte more than
        // the file holds, to see whether it grew.
        size_t wanted = end == summed ? size + 1 : end;
        size_t filled = first;
        size_t block = first / kChecksumBlock;
        while (filled < wanted && !failed.load(std::memory_order_relaxed)) {
            ssize_t count = pread(descriptor, buffer + filled, wanted - filled, (off_t)filled);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            filled += (size_t)count;
        }
        if (filled != (end == summed ? size : end) ||
            reader.ParseBlock(first, end, &found[block * kMostRecordsInBlock],
                              &foundCounts[block], &highest[block * directoryCount]) != noErr) {
            failed.store(true, std::memory_order_relaxed);
        } else {
            sums[block] = BlockChecksum(buffer + first, end - first);
        }
    };
    auto takeBlock = [&](size_t first, size_t end) {
        size_t block = first / kChecksumBlock;
        if (failed.load(std::memory_order_relaxed) ||
            reader.Take(end, &found[block * kMostRecordsInBlock], foundCounts[block]) != noErr) {
            failed.store(true, std::memory_order_relaxed);
        }
        return !failed.load(std::memory_order_relaxed);
    };
    // A thread per block, as many as WideShares allows: making the fresh pages
    // that a block is read into is most of reading it, and one thread alone would
    // make every page in turn.
    if (err == noErr) {
        RunShares(WideShares(blockCount), [&](size_t share) {
            if (share > 0) {
                while (blocks.WorkNext(readBlock)) {
                }
                return;
            }
            blocks.TakeInOrder(readBlock, takeBlock);
        });
        err = failed.load() ? kStatusIOError : noErr;
    }
    // The tail read first is the one summed.
    if (err == noErr &&
        (FoldChecksums(summed, sums.get(), blockCount) != Get<uint64_t>(buffer + summed) ||
         memcmp(tail, buffer + size - sizeof(tail), sizeof(tail)) != 0)) {
        err = kStatusIOError;
    }
    for (size_t block = 1; err == noErr && block < blockCount; block++) {
        for (size_t directory = 0; directory < directoryCount; directory++) {
            highest[directory] =
                std::max(highest[directory], highest[block * directoryCount + directory]);
        }
    }
    if (err == noErr) {
        err = reader.Finish(highest.data());
    }
    return err;
}

}  // namespace

OSStatus ScanIndexRead(const std::string &stateDirectory, const std::string &key,
                       size_t directoryCount, ScanIndex *index) {
    OSStatus err = noErr;
    std::string path = stateDirectory + "/" + kScanIndexFileName;
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat status;
    ScanIndex result;

    if (descriptor < 0) {
        err = errno == ENOENT ? kStatusPathNotFound : kStatusIOError;
    }
    if (err == noErr && (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
                         (uint64_t)status.st_size > kMaximumIndexSize ||
                         (uint64_t)status.st_size < kHeaderFixedSize + 8)) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        // Not cleared first: the pages are made as they are read into, on the
        // threads that read them. One byte more shows a file that grew.
        size_t size = (size_t)status.st_size;
        result.storage.reset(new char[size + 1]);
        result.bytes = std::string_view(result.storage.get(), size);
        if (gAfterStatusForTesting) {
            gAfterStatusForTesting();
        }
        err = ReadIndexBytes(descriptor, key, directoryCount, &result);
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *index = std::move(result);
    }
    return err;
}

uint64_t ScanIndexChecksum(const char *bytes, size_t size) {
    return Checksum(bytes, size);
}

OSStatus ScanIndexParse(std::string_view bytes, const std::string &key, size_t directoryCount,
                        ScanIndex *index) {
    ScanIndex result;
    OSStatus err = noErr;
    std::vector<FoundRecord> found(kMostRecordsInBlock);
    std::vector<uint32_t> highest(directoryCount, 0);

    result.storage.reset(new char[bytes.size()]);
    memcpy(result.storage.get(), bytes.data(), bytes.size());
    result.bytes = std::string_view(result.storage.get(), bytes.size());
    IndexReader reader(&result, key, directoryCount);
    if (bytes.size() < kHeaderFixedSize + 16 ||
        Get<uint64_t>(bytes.data() + bytes.size() - 8) !=
            Checksum(bytes.data(), bytes.size() - 8)) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        err = reader.Begin(bytes.data() + bytes.size() - 16);
    }
    size_t summed = bytes.size() - 8;
    for (size_t first = 0; err == noErr && first < summed; first += kChecksumBlock) {
        size_t end = std::min(summed, first + kChecksumBlock);
        size_t count = 0;
        err = reader.ParseBlock(first, end, found.data(), &count, highest.data());
        if (err == noErr) {
            err = reader.Take(end, found.data(), count);
        }
    }
    if (err == noErr) {
        err = reader.Finish(highest.data());
    }
    if (err == noErr) {
        *index = std::move(result);
    }
    return err;
}

void ScanIndexStatDirectory(int directoryDescriptor, ScanIndex *index, size_t directory,
                            const std::function<void(size_t first, size_t end)> &take,
                            const std::function<void(size_t first, size_t end)> &prepare) {
    const std::vector<ScanIndexEntry> &names = index->directories[directory];
    // The stats are most of a start from the index, and each waits on its own
    // path lookup: a few threads share them when there are many, a run of them at
    // a time, taken in their order.
    const size_t kPerThread = 1024;
    const size_t kRun = 256;
    std::vector<char> &trusted = index->trusted[directory];
    trusted.assign(names.size(), 0);
    auto statRange = [&](size_t first, size_t end) {
        for (size_t place = first; place < end; place++) {
            struct stat status;
            char name[NAME_MAX + 1];
            std::string_view named = names[place].Name();
            size_t size = named.size();
            if (size > NAME_MAX) {
                continue;  // no file has such a name
            }
            memcpy(name, named.data(), size);
            name[size] = '\0';
            if (fstatat(directoryDescriptor, name, &status, 0) == 0 && S_ISREG(status.st_mode)) {
                ScanIdentity found;
                ScanIdentityFromStatus(status, &found);
                trusted[place] = ScanIndexTrusts(index, &names[place], found) ? 1 : 0;
            }
        }
        if (prepare) {
            prepare(first, end);
        }
    };
    size_t runCount = (names.size() + kRun - 1) / kRun;
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[runCount]);
    OrderedRuns runs(names.size(), kRun, done.get());
    auto takeRun = [&](size_t first, size_t end) {
        if (take) {
            take(first, end);
        }
        return true;
    };
    size_t threads = WideShares(names.size() / kPerThread);
    // This thread hands each run, in order, to take as soon as it is stat'ed, and
    // stats runs itself while the one it waits for is still being stat'ed.
    RunShares(threads, [&](size_t share) {
        if (share > 0) {
            while (runs.WorkNext(statRange)) {
            }
            return;
        }
        runs.TakeInOrder(statRange, takeRun);
    });
}

// Reads what ScanIndexStatDirectory noted; before that has run for the directory the answer is
// false. The entry must point into this index's list for that directory, since its place comes
// from the pointer difference.
bool ScanIndexStatTrusts(const ScanIndex *index, size_t directory, const ScanIndexEntry *entry) {
    bool trusted = false;

    if (directory < index->trusted.size() && entry != nullptr) {
        const std::vector<ScanIndexEntry> &entries = index->directories[directory];
        size_t place = (size_t)(entry - entries.data());
        trusted = place < index->trusted[directory].size() && index->trusted[directory][place];
    }
    return trusted;
}

const ScanIndexEntry *ScanIndexFind(ScanIndex *index, size_t directory, std::string_view name) {
    const ScanIndexEntry *found = nullptr;

    if (directory < index->directories.size()) {
        const std::vector<ScanIndexEntry> &entries = index->directories[directory];
        size_t &cursor = index->cursors[directory];
        if (cursor < entries.size() && entries[cursor].Name() == name) {
            found = &entries[cursor++];
        } else {
            NameIndex<uint32_t, UINT32_MAX> &map = index->maps[directory];
            auto nameOf = [&entries](uint32_t place) { return entries[place].Name(); };
            if (map.Count() == 0) {
                map.Reserve(entries.size(), nameOf);
                for (size_t place = 0; place < entries.size(); place++) {
                    map.InsertOrFind((uint32_t)place, nameOf);  // the first of a name stays
                }
            }
            uint32_t place = map.Find(name, nameOf);
            if (place != UINT32_MAX) {
                found = &entries[place];
                cursor = (size_t)place + 1;
            }
        }
    }
    return found;
}

// With a scan at 10 s the limit is 8 s: a file last changed at 7.9 s is trusted, one at exactly 8
// s is not, even with an equal identity. A null entry is not trusted, so the result of
// ScanIndexFind can be passed straight in.
bool ScanIndexTrusts(const ScanIndex *index, const ScanIndexEntry *entry,
                     const ScanIdentity &identity) {
    int64_t settled = index->scanTime - kTimeGranularity + gTrustShift;
    return entry != nullptr && ScanIdentitiesEqual(ScanIndexIdentityOf(index, entry), identity) &&
           identity.modified < settled && identity.changed < settled;
}

// A directory's times move when names are added, removed or renamed in it, not when a file's
// content changes. A true answer therefore vouches for the list of names, while each file still
// needs its own test. A mark that is not complete never counts.
bool ScanIndexTrustsDirectory(const ScanIndex *index, size_t directory,
                              const ScanIdentity &identity) {
    int64_t settled = index->scanTime - kTimeGranularity + gTrustShift;
    return directory < index->marks.size() && index->marks[directory].complete &&
           ScanIdentitiesEqual(index->marks[directory].identity, identity) &&
           identity.modified < settled && identity.changed < settled;
}

bool ScanDirectoryMarksEqual(const ScanDirectoryMark &first, const ScanDirectoryMark &second) {
    return first.complete == second.complete &&
           ScanIdentitiesEqual(first.identity, second.identity);
}

// A positive offset moves the limit later: 2000000000 puts it at the scan time itself. It stays in
// force for every index in the process until it is set again.
void ScanIndexShiftTrustForTesting(int64_t offset) {
    gTrustShift = offset;
}

void ScanIndexAfterStatusForTesting(std::function<void()> hook) {
    gAfterStatusForTesting = std::move(hook);
}
