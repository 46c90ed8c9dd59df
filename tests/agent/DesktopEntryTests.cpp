#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/DesktopEntry.h"

namespace {

struct StringCase {
    std::string text;
    std::string raw;
};

TEST(DesktopStrings, EscapesAndUnescapesEveryEscape) {
    const StringCase cases[] = {
        {"plain", "plain"},
        {"a b", "a b"},
        {" lead", "\\slead"},
        {"tail ", "tail\\s"},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak", "line\\nbreak"},
        {"tab\tcr\r", "tab\\tcr\\r"},
        {"née", "née"},
    };
    for (const StringCase &item : cases) {
        std::string raw;
        std::string text;
        DesktopStringEscape(item.text, &raw);
        EXPECT_EQ(raw, item.raw) << item.text;
        DesktopStringUnescape(item.raw, &text);
        EXPECT_EQ(text, item.text) << item.raw;
    }
    std::string text;
    DesktopStringUnescape("\\q\\", &text);  // unknown and trailing escapes stay
    EXPECT_EQ(text, "\\q\\");
}

struct ExecCase {
    std::vector<std::string> literals;
    std::string raw;
};

TEST(DesktopExec, QuotesReservedCharactersInTwoLayers) {
    const ExecCase cases[] = {
        {{"/usr/bin/prog"}, "/usr/bin/prog"},
        {{"/a b/prog"}, "\"/a b/prog\""},
        {{"/p/$HOME"}, "\"/p/\\\\$HOME\""},
        {{"/p/a\\b"}, "\"/p/a\\\\\\\\b\""},  // one backslash is four in the file
        {{"/p/`id`"}, "\"/p/\\\\`id\\\\`\""},
        {{"/p/say \"hi\""}, "\"/p/say \\\\\"hi\\\\\"\""},
        {{"/p/100%"}, "/p/100%%"},
        {{"/p/a b/50%"}, "\"/p/a b/50%%\""},
        {{"xdg-open", "/p/it's"}, "xdg-open \"/p/it's\""},
        {{"/p/a=b;c"}, "\"/p/a=b;c\""},
        {{"/p/~x|y&z<>*?#()"}, "\"/p/~x|y&z<>*?#()\""},
        {{"/p/été-日本"}, "/p/été-日本"},
        {{"/p/-rf"}, "/p/-rf"},
        {{"/p/", ""}, "/p/ \"\""},
    };
    for (const ExecCase &item : cases) {
        std::vector<std::string> arguments;
        for (const std::string &literal : item.literals) {
            std::string argument;
            DesktopExecFromLiteral(literal, &argument);
            arguments.push_back(argument);
        }
        std::string raw;
        DesktopExecBuild(arguments, &raw);
        EXPECT_EQ(raw, item.raw);

        std::vector<std::string> parsed;
        ASSERT_EQ(DesktopExecParse(raw, &parsed), noErr) << raw;
        ASSERT_EQ(parsed.size(), item.literals.size()) << raw;
        for (size_t index = 0; index < parsed.size(); index++) {
            std::string literal;
            ASSERT_EQ(DesktopExecToLiteral(parsed[index], &literal), noErr);
            EXPECT_EQ(literal, item.literals[index]) << raw;
        }
    }
}

TEST(DesktopExec, KeepsFieldCodesAndRefusesBrokenCommands) {
    std::vector<std::string> arguments;
    ASSERT_EQ(DesktopExecParse("firefox --new-window %U", &arguments), noErr);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[2], "%U");
    std::string literal;
    EXPECT_EQ(DesktopExecToLiteral(arguments[2], &literal), kStatusParamError);
    std::string rebuilt;
    DesktopExecBuild(arguments, &rebuilt);
    EXPECT_EQ(rebuilt, "firefox --new-window %U");

    std::vector<std::string> untouched = {"kept"};
    for (const char *raw : {"\"/unclosed", "a;b", "\"a\\\\qb\"", "\"a$b\"", "prog %", "", "  "}) {
        EXPECT_EQ(DesktopExecParse(raw, &untouched), kStatusParamError) << raw;
    }
    EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
}

// Any arguments, built and parsed back, are the same arguments; and whatever bytes
// a file holds, parsing answers a status (the sanitizer build checks the reads).
TEST(DesktopExec, RandomArgumentsRoundTripAndRandomBytesNeverBreakParsing) {
    const std::string alphabet[] = {"a", "Z", "0", "/", " ", "\t", "\n", "\"", "'",  "\\",
                                    ">", "<", "~", "|", "&", ";",  "$",  "*",  "?",  "#",
                                    "(", ")", "`", "%", "=", "-",  "é",  "日", "\\s"};
    std::mt19937 random(2024);
    for (int round = 0; round < 2000; round++) {
        std::vector<std::string> literals(1 + random() % 4);
        std::vector<std::string> arguments;
        for (std::string &literal : literals) {
            for (size_t length = random() % 12; length > 0; length--) {
                literal += alphabet[random() % (sizeof(alphabet) / sizeof(alphabet[0]))];
            }
            std::string argument;
            DesktopExecFromLiteral(literal, &argument);
            arguments.push_back(argument);
        }
        std::string raw;
        DesktopExecBuild(arguments, &raw);
        EXPECT_EQ(raw.find('\n'), std::string::npos) << raw;
        std::vector<std::string> parsed;
        ASSERT_EQ(DesktopExecParse(raw, &parsed), noErr) << raw;
        ASSERT_EQ(parsed, arguments) << raw;

        std::string bytes;
        for (size_t length = random() % 64; length > 0; length--) {
            bytes += (char)(random() % 256);
        }
        DesktopEntry entry;
        std::vector<std::string> split;
        (void)DesktopEntryParse(bytes.data(), bytes.size(), &entry);
        (void)DesktopExecParse(bytes, &split);
        std::string text;
        DesktopStringUnescape(bytes, &text);
    }
}

TEST(DesktopEntryFile, RewriteKeepsCommentsUnknownKeysAndOtherGroups) {
    const std::string text =
        "# made by hand\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Old\n"
        "Name[de]=Alt\n"
        "\n"
        "# keep me\n"
        "X-Other-Key = spaced value\n"
        "Exec=/bin/true\n"
        "\n"
        "[X-Extra]\n"
        "Name=Other group\n";
    DesktopEntry entry;
    ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr);

    std::string value;
    EXPECT_EQ(DesktopEntryGetString(&entry, kDesktopEntryGroup, "X-Other-Key", &value), noErr);
    EXPECT_EQ(value, "spaced value");
    EXPECT_EQ(DesktopEntryGetString(&entry, "X-Extra", "Name", &value), noErr);
    EXPECT_EQ(value, "Other group");
    EXPECT_EQ(DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Missing", &value),
              kOVErrDescNotFound);

    DesktopEntrySetString(&entry, kDesktopEntryGroup, "Name", "New name");
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Hidden", "true");
    DesktopEntrySetRaw(&entry, "X-Added", "Key", "1");
    DesktopEntryRemoveKey(&entry, kDesktopEntryGroup, "Name[de]");
    std::string written;
    DesktopEntryFormat(&entry, &written);
    EXPECT_EQ(written,
              "# made by hand\n"
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=New name\n"
              "\n"
              "# keep me\n"
              "X-Other-Key=spaced value\n"
              "Exec=/bin/true\n"
              "Hidden=true\n"
              "\n"
              "[X-Extra]\n"
              "Name=Other group\n"
              "\n"
              "[X-Added]\n"
              "Key=1\n");
    EXPECT_TRUE(DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "Hidden"));
}

// Files written on other systems end their lines with carriage returns, sometimes
// more than one: whatever was read must read the same once written back.
TEST(DesktopEntryFile, CarriageReturnsReadTheSameOnceWrittenBack) {
    const std::string text = "[Desktop Entry]\r\nType=Application\r\r\nName=x\r\n";
    DesktopEntry entry;
    ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr);
    std::string value;
    ASSERT_EQ(DesktopEntryGetString(&entry, kDesktopEntryGroup, "Type", &value), noErr);
    EXPECT_EQ(value, "Application");

    std::string written;
    DesktopEntryFormat(&entry, &written);
    EXPECT_EQ(written, "[Desktop Entry]\nType=Application\nName=x\n");
}

TEST(DesktopEntryFile, RefusesTextThatIsNoEntryFile) {
    const std::string cases[] = {
        "Name=before any group\n[Desktop Entry]\n", "[Desktop Entry]\nno equals sign here\n",
        "[Desktop Entry]\n=value without key\n",    "[Desktop Entry\nName=x\n",
        "[Desktop Entry]\nName=\xff\xfe\n",         std::string("[Desktop Entry]\nName=a\0b\n", 25),
    };
    for (const std::string &text : cases) {
        DesktopEntry entry;
        entry.lines.push_back({kDesktopLineOther, "untouched", "", "", ""});
        EXPECT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), kStatusParamError) << text;
        EXPECT_EQ(entry.lines.size(), 1u);
    }
}

TEST(DesktopText, FaithfulMeansValidUTF8WithoutControlCharacters) {
    const std::string accepted = "/tmp/été 日本 $`\\";
    EXPECT_TRUE(DesktopTextIsFaithful(accepted.data(), accepted.size()));
    const std::string refused[] = {"a\nb",     "a\tb",         "a\x7f",           "\xc3",
                                   "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const std::string &text : refused) {
        EXPECT_FALSE(DesktopTextIsFaithful(text.data(), text.size())) << text;
    }
}

}  // namespace
