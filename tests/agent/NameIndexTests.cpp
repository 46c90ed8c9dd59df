// The flat name index against a plain set, under random inserts and erases dense
// enough that runs of neighbouring slots form, wrap around the end of the table
// and are shifted back on erases.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "NameIndex.h"

namespace {

TEST(NameIndex, FollowsAPlainSetUnderRandomChanges) {
    // The values are places in a list of names, as the order's are.
    std::vector<std::string> names;
    for (int index = 0; index < 3000; index++) {
        names.push_back("entry-" + std::to_string(index) + ".desktop");
    }
    auto nameOf = [&names](uint32_t place) -> std::string_view { return names[place]; };
    NameIndex<uint32_t, UINT32_MAX> index;
    std::set<uint32_t> model;
    std::mt19937 random(11);

    for (int step = 0; step < 200000; step++) {
        // The range of names in play moves slowly, so that the index grows, stays
        // nearly full for a while, and shrinks again.
        uint32_t span = 200 + (uint32_t)(step / 100 % 2000);
        uint32_t place = (uint32_t)(random() % span);
        bool listed = model.count(place) > 0;
        ASSERT_EQ(index.Find(names[place], nameOf), listed ? place : UINT32_MAX) << step;
        if (!listed && random() % 3 != 0) {
            if (random() % 2 == 0) {
                index.Insert(place, nameOf);
            } else {
                ASSERT_EQ(index.InsertOrFind(place, nameOf), nullptr) << step;
            }
            model.insert(place);
        } else if (listed && random() % 4 == 0) {
            uint32_t *in = index.InsertOrFind(place, nameOf);  // finds it, and adds nothing
            ASSERT_NE(in, nullptr) << step;
            EXPECT_EQ(*in, place);
        } else if (listed) {
            EXPECT_EQ(index.Erase(names[place], nameOf), place);
            model.erase(place);
        } else {
            EXPECT_EQ(index.Erase(names[place], nameOf), UINT32_MAX);
        }
        ASSERT_EQ(index.Count(), model.size());
        if (step % 5000 == 0) {
            for (uint32_t known = 0; known < names.size(); known++) {
                ASSERT_EQ(index.Find(names[known], nameOf) != UINT32_MAX, model.count(known) > 0)
                    << step << " " << names[known];
            }
            size_t visited = 0;
            index.ForEach([&](uint32_t value) {
                visited++;
                EXPECT_EQ(model.count(value), 1u);
            });
            EXPECT_EQ(visited, model.size());
        }
    }
    // A slot found may take another value standing for the same name.
    if (model.count(0) == 0) {
        index.Insert(0, nameOf);
    }
    names.push_back(names[0]);
    uint32_t *slot = index.FindSlot(names[0], nameOf);
    ASSERT_NE(slot, nullptr);
    *slot = (uint32_t)names.size() - 1;
    EXPECT_EQ(index.Find(names[0], nameOf), names.size() - 1);
}

}  // namespace
