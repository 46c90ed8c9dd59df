// Feeds arbitrary bytes to the reader of the agent's scan index, a file of our own
// that a crash, a full disk or another program may have left in any state. The
// bytes are the file without its closing checksum, which is added here, so that
// what follows the check is reached. Whatever is read must write back to an index
// that reads the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ScanIndex.h"

namespace {

const char kKey[] = "key\n";
const size_t kDirectories = 3;

std::string WithChecksum(std::string bytes) {
    uint64_t checksum = ScanIndexChecksum(bytes.data(), bytes.size());
    bytes.append((const char *)&checksum, sizeof checksum);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ScanIndex index;
    std::string bytes = WithChecksum(std::string((const char *)data, size));
    if (ScanIndexParse(bytes, kKey, kDirectories, &index) != noErr) {
        return 0;
    }
    ScanIndexWriter writer;
    ScanIndexBegin(&writer, kKey, index.scanTime);
    size_t found = 0;
    for (size_t directory = 0; directory < kDirectories; directory++) {
        for (const ScanIndexEntry &entry : index.directories[directory]) {
            const ScanIndexEntry *same = ScanIndexFind(&index, directory, entry.Name());
            if (same == nullptr) {
                abort();  // a name read is a name found
            }
            found++;
            ScanIndexAdd(&writer, (uint32_t)directory, entry.Name(),
                         ScanIndexIdentityOf(&index, &entry), ScanIndexRecordOf(&index, &entry));
        }
    }
    writer.marks = index.marks;
    for (ScanIndexPlace item : index.order) {
        writer.order.push_back(item);  // the same places: each directory's records were added in order
    }
    ScanIndexFinish(&writer);
    ScanIndex again;
    if (found != index.count ||
        ScanIndexParse(writer.bytes, kKey, kDirectories, &again) != noErr ||
        again.count != index.count || again.marks.size() != kDirectories ||
        again.order.size() != index.order.size()) {
        abort();
    }
    for (size_t item = 0; item < index.order.size(); item++) {
        ScanIndexPlace before = index.order[item], after = again.order[item];
        if (before.directory != after.directory ||
            index.directories[before.directory][before.place].Name() !=
                again.directories[after.directory][after.place].Name()) {
            abort();  // the order names the same records, wherever they are now
        }
    }
    for (size_t directory = 0; directory < kDirectories; directory++) {
        if (!ScanDirectoryMarksEqual(again.marks[directory], index.marks[directory])) {
            abort();
        }
    }
    return 0;
}
