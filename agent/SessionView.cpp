#include "SessionView.h"

#include "EntryComposer.h"

// A finder that answers what was found when the file was read.
static bool ProgramFoundAtRead(const std::string &program, void *context) {
    (void)program;
    return *(const bool *)context;
}

void JudgeNameInSession(const AutostartStore *store, std::string_view name,
                        const SessionDesktops *desktops, SessionJudgement *judgement,
                        size_t from) {
    size_t count = store->directories.size();
    size_t place = from;
    const KeptEntry *file = nullptr;

    for (; file == nullptr && place < count; place++) {
        file = store->directories[place].files.Find(name);
    }
    size_t directory = place - 1;
    // gnome-session takes the next file of the name in place of one it cannot load.
    while (file != nullptr && file->valid && SessionPassesOver(file->keys.get(), desktops) &&
           place < count) {
        const KeptEntry *below = store->directories[place].files.Find(name);
        if (below != nullptr) {
            file = below;
            directory = place;
        }
        place++;
    }
    judgement->file = file;
    judgement->directory = directory;
    judgement->keys = nullptr;
    judgement->verdict = kSessionStarts;
    if (file != nullptr && file->valid) {
        bool programFound = file->programFound;
        judgement->keys = file->keys.get();
        if (SessionMergesBelow(desktops)) {
            for (size_t lower = directory + 1; lower < count; lower++) {
                const KeptEntry *below = store->directories[lower].files.Find(name);
                if (below != nullptr && below->valid) {
                    if (judgement->keys != &judgement->merged) {
                        judgement->merged = *file->keys;
                        judgement->keys = &judgement->merged;
                    }
                    SessionKeysInherit(&judgement->merged, &programFound, below->keys.get(),
                                       below->programFound);
                }
            }
        }
        judgement->verdict = SessionJudgeNamed(std::string(name), judgement->keys, desktops,
                                               ProgramFoundAtRead, &programFound);
    }
}

bool JudgementIsItem(const SessionJudgement *judgement) {
    const KeptEntry *file = judgement->file;

    return file != nullptr && file->valid && !file->tooLong && judgement->verdict == kSessionStarts;
}

void DescribeJudgement(const SessionJudgement *judgement, const SessionDesktops *desktops,
                       std::string *reason) {
    const KeptEntry *file = judgement->file;
    std::string result;

    if (file == nullptr) {
        result = "no entry file";
    } else if (KeptIsOff(file, judgement->directory)) {
        result = "switched off with quarvel disable";
    } else if (!file->valid) {
        result = "not a readable Desktop Entry file";
    } else if (file->tooLong) {
        result = std::string(file->fileTooLong ? "its own path" : "the path it opens") +
                 " is longer than " + std::to_string(kMaximumItemPathSize) + " bytes";
    } else {
        SessionDescribeVerdict(judgement->verdict, judgement->keys, desktops, &result);
    }
    *reason = std::move(result);
}

void BuildSessionView(const AutostartStore *store, std::vector<OrderedItem> *items) {
    std::vector<OrderedItem> result;
    SessionJudgement judgement;

    result.reserve(store->order.Count());
    store->order.ForEach([&](const OrderedItem &item) {
        JudgeNameInSession(store, item.winner->Name(), &store->locations.desktops, &judgement);
        if (JudgementIsItem(&judgement)) {
            result.push_back({judgement.file, (uint32_t)judgement.directory});
        }
    });
    *items = std::move(result);
}
