// The in-memory order of the store's items against a plain list, under random
// appends, updates, drops and compactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ItemOrder.h"

namespace {

struct Named {
    std::string name;
    int value;
};

// The plain list: what the order must show after each step.
void ExpectSame(ItemOrder<Named> &order, const std::vector<Named> &model, bool compacted) {
    ASSERT_EQ(order.Count(), model.size());
    std::vector<Named> seen;
    order.ForEach([&seen](const Named &item) { seen.push_back(item); });
    ASSERT_EQ(seen.size(), model.size());
    for (size_t index = 0; index < model.size(); index++) {
        EXPECT_EQ(seen[index].name, model[index].name);
        EXPECT_EQ(seen[index].value, model[index].value);
        if (compacted) {
            EXPECT_EQ(order.At(index).name, model[index].name);
        }
    }
}

TEST(ItemOrder, FollowsAPlainListUnderRandomChanges) {
    std::mt19937 random(7);
    ItemOrder<Named> order;
    std::vector<Named> model;

    // Few names, so that a name often leaves and comes back within one burst.
    for (int step = 0; step < 20000; step++) {
        std::string name = "n" + std::to_string(random() % 40);
        auto inModel = std::find_if(model.begin(), model.end(),
                                    [&name](const Named &item) { return item.name == name; });
        bool listed = inModel != model.end();
        ASSERT_EQ(order.Contains(name), listed) << name;
        ASSERT_EQ(order.Find(name) != nullptr, listed) << name;
        switch (random() % 4) {
        case 0:
            if (!listed) {
                order.Append({name, step});
                model.push_back({name, step});
            }
            break;
        case 1:
            if (listed) {
                order.Find(name)->value = step;
                inModel->value = step;
            }
            break;
        case 2:
            EXPECT_EQ(order.Drop(name), listed);
            if (listed) {
                model.erase(inModel);
            }
            break;
        default:
            if (random() % 8 == 0) {
                order.Compact();
                ExpectSame(order, model, true);
            }
            break;
        }
        ExpectSame(order, model, false);
    }
    order.Compact();
    ExpectSame(order, model, true);
    // After compaction, finding and dropping still reach the right items.
    for (const Named &item : model) {
        ASSERT_NE(order.Find(item.name), nullptr);
        EXPECT_EQ(order.Find(item.name)->value, item.value);
    }
    while (!model.empty()) {
        EXPECT_TRUE(order.Drop(model.front().name));
        model.erase(model.begin());
        order.Compact();
        ExpectSame(order, model, true);
    }
}

}  // namespace
