// The agent killed with SIGKILL at random moments of a write-heavy run.
#include <random>

#include "AgentProcessFixture.h"

namespace {

// An agent killed at random moments of a run of adds and removes loses no change
// that it acknowledged and leaves no partial or invalid entry behind.
TEST_F(AgentProcessTest, SurvivesSigkillAtAnyMoment) {
    const std::string names[] = {"plain", "with space", "quote\"d", "dollar$x", "50%", "née"};
    std::vector<std::string> objectPaths;
    for (const std::string &name : names) {
        objectPaths.push_back(MakeObject(name));
    }
    std::mt19937 random(12345);
    // System entries too, so that removals also write overrides.
    std::string systemDirectory = sandbox.configDirs + "/autostart";
    MakeDirectory(systemDirectory);
    for (const char *name : {"first", "second", "third"}) {
        WriteTextFile(systemDirectory + "/" + name + ".desktop",
                      std::string(kEntryHead) + "Name=" + name + "\nExec=/usr/bin/" + name + "\n");
    }
    std::vector<ListedItem> initial;
    ASSERT_EQ(client.List(&initial), noErr);
    std::vector<std::string> model = PathsOf(initial);  // the acknowledged items, in order
    ASSERT_EQ(model.size(), 3u);
    int acknowledged = 0;
    int interrupted = 0;

    for (int round = 0; round < 15; round++) {
        std::vector<pid_t> serving = sandbox.ServingProcesses('tolv');
        ASSERT_EQ(serving.size(), 1u);
        pid_t agent = serving[0];
        long delay = (long)(random() % 40) + 1;
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            SleepMilliseconds(delay);
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
            killed = true;
        });

        OSStatus status = noErr;
        while (status == noErr) {
            bool adding = model.size() < 4 || random() % 3 != 0;
            std::vector<std::string> after = model;
            if (adding) {
                std::string path = objectPaths[random() % objectPaths.size()];
                after.push_back(path);
                status = client.Add(path, false);
            } else {
                size_t index = random() % model.size();
                after.erase(after.begin() + (ptrdiff_t)index);
                status = client.Remove((int32_t)index + 1);
            }
            if (status == noErr) {
                model = after;
                acknowledged++;
                continue;
            }
            // The agent died around this request: it may or may not have been done.
            ASSERT_FALSE(status <= kAgentErrUnknownEvent && status >= kAgentErrUnknownEvent - 49)
                << "the agent refused a request: " << status;
            killer.join();
            interrupted++;
            ASSERT_TRUE(killed);
            ASSERT_EQ(client.Launch(), noErr);
            std::vector<ListedItem> items;
            ASSERT_EQ(client.List(&items), noErr);
            std::vector<std::string> listed = PathsOf(items);
            ASSERT_TRUE(listed == model || listed == after)
                << "round " << round << ": " << listed.size() << " items listed, " << model.size()
                << " acknowledged";
            model = listed;
        }
    }
    // Everything left in the user's directory is a complete, valid entry.
    for (const std::string &name : ListDirectory(UserDirectory())) {
        std::string messages;
        EXPECT_TRUE(name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) << name;
        EXPECT_TRUE(
            ValidateDesktopFile(CurrentEnvironment(), UserDirectory() + "/" + name, &messages))
            << name << ": " << messages;
    }
    size_t overrides = 0;
    for (const char *name : {"first", "second", "third"}) {
        overrides += FileExists(UserDirectory() + "/" + name + ".desktop") ? 1 : 0;
    }
    EXPECT_EQ(ListDirectory(UserDirectory()).size() - overrides + (3 - overrides), model.size());
    EXPECT_GT(acknowledged, 15);
    EXPECT_EQ(interrupted, 15);
}

}  // namespace
