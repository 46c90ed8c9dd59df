// Status texts: one table (StatusTable.h) gives every status its name and text.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/values/StatusTable.h"

TEST(Status, EveryStatusHasItsOwnText) {
    std::set<std::string> texts;
    std::set<OSStatus> numbers;
    for (size_t index = 0; index < kStatusTableCount; index++) {
        const StatusTableEntry &entry = kStatusTable[index];
        // The trace names the entry before the first check, so a failure inside the loop says
        // which row of the table caused it.
        SCOPED_TRACE(entry.name);
        // A null text ends the test here, because strlen and the set insert below would read
        // through it.
        ASSERT_NE(entry.text, nullptr);
        // StatusDescription answers "unknown status" for a number outside the table, so a row with
        // that text could not be told from a missing one.
        EXPECT_STRNE(entry.text, "unknown status");
        EXPECT_GT(strlen(entry.text), 0u);
        EXPECT_STREQ(StatusDescription(entry.status), entry.text);
        // Every status fits the 16-bit error number of a reply.
        EXPECT_GE(entry.status, INT16_MIN);
        EXPECT_LE(entry.status, 0);
        texts.insert(entry.text);
        numbers.insert(entry.status);
    }
    // Sets drop duplicates, so a size below the row count means that two rows share a text or a
    // number.
    EXPECT_EQ(texts.size(), kStatusTableCount);
    EXPECT_EQ(numbers.size(), kStatusTableCount);

    EXPECT_STREQ(StatusDescription(kStatusNoSuchProcess), "no such process");
    EXPECT_STREQ(StatusDescription(kOVErrTimeout), "the agent did not answer in time");
    EXPECT_STREQ(StatusDescription(-1), "unknown status");
    EXPECT_STREQ(StatusDescription(INT32_MIN), "unknown status");
    EXPECT_STREQ(StatusDescription(12345), "unknown status");
}

// The table holds every status that Status.h names, with its number, and no other.
TEST(Status, TableNamesEveryStatusOfTheHeader) {
    std::ifstream header(QUARVEL_SOURCE_DIR "/platform/include/platform/Status.h");
    ASSERT_TRUE(header.is_open());
    std::stringstream text;
    text << header.rdbuf();
    std::string source = text.str();

    std::map<std::string, long> declared;
    const std::regex enumerator(R"(\b(noErr|k[A-Za-z0-9]+)\s*=\s*(-?[0-9]+))");
    for (std::sregex_iterator match(source.begin(), source.end(), enumerator), end; match != end;
         ++match) {
        declared[(*match)[1].str()] = std::stol((*match)[2].str());
    }
    ASSERT_GT(declared.size(), 40u) << "the statuses of Status.h were not found";

    std::map<std::string, long> tabled;
    for (size_t index = 0; index < kStatusTableCount; index++) {
        tabled[kStatusTable[index].name] = kStatusTable[index].status;
    }
    EXPECT_EQ(tabled, declared);
}
