// Reading the command line: the options every command shares, the one-line answer
// to a wrong command line, and the guess at what a mistyped word meant.

#include "Tool.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

bool IsHelp(const char *argument) {
    return (strcmp(argument, "--help") == 0) || (strcmp(argument, "-h") == 0);
}

bool IsQuiet(const char *argument) {
    return (strcmp(argument, "--quiet") == 0) || (strcmp(argument, "-q") == 0);
}

// The edits (insert, delete, replace, swap two neighbours) that turn one word
// into the other.
static size_t EditDistance(const std::string &from, const std::string &to) {
    std::vector<std::vector<size_t>> cost(from.size() + 1, std::vector<size_t>(to.size() + 1));

    for (size_t i = 0; i <= from.size(); i++) {
        cost[i][0] = i;
    }
    for (size_t j = 0; j <= to.size(); j++) {
        cost[0][j] = j;
    }
    for (size_t i = 1; i <= from.size(); i++) {
        for (size_t j = 1; j <= to.size(); j++) {
            size_t replace = cost[i - 1][j - 1] + ((from[i - 1] == to[j - 1]) ? 0 : 1);
            cost[i][j] = std::min({cost[i - 1][j] + 1, cost[i][j - 1] + 1, replace});
            if ((i > 1) && (j > 1) && (from[i - 1] == to[j - 2]) && (from[i - 2] == to[j - 1])) {
                cost[i][j] = std::min(cost[i][j], cost[i - 2][j - 2] + 1);
            }
        }
    }
    return cost[from.size()][to.size()];
}

std::string NearMiss(const std::string &word, const std::vector<std::string> &candidates) {
    // A word no longer than its dashes says nothing; two edits of a two-letter
    // word could make it anything.
    size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
    std::string closest;
    size_t closestDistance = 3;
    bool tie = false;
    std::string prefixed;
    size_t prefixedCount = 0;

    if (letters < 2) {
        return "";
    }
    for (const std::string &candidate : candidates) {
        size_t distance = EditDistance(word, candidate);
        if (distance < closestDistance) {
            closest = candidate;
            closestDistance = distance;
            tie = false;
        } else if (distance == closestDistance) {
            tie = true;
        }
        if (candidate.compare(0, word.size(), word) == 0) {
            prefixed = candidate;
            prefixedCount++;
        }
    }
    if (!closest.empty() && !tie && (closestDistance < letters)) {
        return closest;
    }
    return (prefixedCount == 1) ? prefixed : std::string();
}

int Usage(const char *command, const std::string &message) {
    std::string helpCommand = "quarvel --help";

    if (command != nullptr) {
        helpCommand = std::string("quarvel ") + command + " --help";
        fprintf(stderr, "quarvel: %s: %s\n", command, message.c_str());
    } else {
        fprintf(stderr, "quarvel: %s\n", message.c_str());
    }
    fprintf(stderr, "Try '%s'.\n", helpCommand.c_str());
    return kExitUsage;
}

int UsageUnknown(const char *command, const char *what, const std::string &word,
                 const std::vector<std::string> &candidates) {
    std::string message = std::string(what) + " '" + DisplayPath(word) + "'";
    std::string meant = NearMiss(word, candidates);

    if (!meant.empty()) {
        message += "; did you mean '" + meant + "'?";
    }
    return Usage(command, message);
}
