#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files/DesktopEntry.h"

namespace {

// The decoded value and its spelling in the file. A row is used in both directions, so the pair
// must be the exact spelling the writer chooses, not just one the reader accepts.
struct StringCase {
    std::string text;
    std::string raw;
};

TEST(DesktopStrings, EscapesAndUnescapesEveryEscape) {
    // A space is escaped only at either end of the value: "a b" stays as it is, while " lead"
    // becomes \slead. A bare leading space would be lost, because the file parser skips white
    // space after the equals sign.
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
    // As GLib reads them for the sessions: an unknown escape stays, a backslash at
    // the very end goes.
    DesktopStringUnescape("\\q\\$x\\", &text);
    EXPECT_EQ(text, "\\q\\$x");
}

// The arguments a program should receive, and the complete command as it stands in the file once
// both layers are applied.
struct ExecCase {
    std::vector<std::string> literals;
    std::string raw;
};

TEST(DesktopExec, QuotesReservedCharactersInTwoLayers) {
    // The inner layer wraps an argument in double quotes if it holds a reserved character, and
    // puts a backslash before a quote, backtick, dollar or backslash. The outer string layer then
    // doubles those backslashes, so $ ends up as \\$ in the file. A percent sign is doubled but
    // needs no quotes by itself. An empty argument is written as a pair of quotes, since it would
    // otherwise vanish from the command.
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

        // Parsing removes the quotes and both layers of backslashes but leaves percent signs
        // doubled. Only DesktopExecToLiteral turns 100%% back into 100%.
        std::vector<std::string> parsed;
        ASSERT_EQ(DesktopExecParse(raw, &parsed), noErr) << raw;
        // This has to stop the test on a mismatch, because the loop below indexes the expected
        // literals by the parsed count.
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
    // A field code stands for something filled in at launch, so it has no literal text.
    // DesktopExecBuild still writes it back unchanged, which is why doubling percent signs is left
    // to DesktopExecFromLiteral.
    EXPECT_EQ(DesktopExecToLiteral(arguments[2], &literal), kStatusParamError);
    std::string rebuilt;
    DesktopExecBuild(arguments, &rebuilt);
    EXPECT_EQ(rebuilt, "firefox --new-window %U");

    std::vector<std::string> untouched = {"kept"};
    // In order: an unclosed quote, a reserved character outside quotes, a backslash before a
    // character that takes none inside quotes, a bare dollar inside quotes, a lone percent sign,
    // and two commands without any argument. One vector serves them all, so a partial write by any
    // of them shows in the check after the loop.
    for (const char *raw : {"\"/unclosed", "a;b", "\"a\\\\qb\"", "\"a$b\"", "prog %", "", "  "}) {
        EXPECT_EQ(DesktopExecParse(raw, &untouched), kStatusParamError) << raw;
    }
    EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
}

// Any arguments, built and parsed back, are the same arguments; and whatever bytes
// a file holds, parsing answers a status (the sanitizer build checks the reads).
TEST(DesktopExec, RandomArgumentsRoundTripAndRandomBytesNeverBreakParsing) {
    // Multibyte characters are added whole, so the literals stay valid UTF-8. The last piece is a
    // backslash followed by an s, which must come back as those two characters and not as a space.
    const std::string alphabet[] = {"a", "Z", "0", "/", " ", "\t", "\n", "\"", "'",  "\\",
                                    ">", "<", "~", "|", "&", ";",  "$",  "*",  "?",  "#",
                                    "(", ")", "`", "%", "=", "-",  "é",  "日", "\\s"};
    // The fixed seed makes a failure repeatable. Taking remainders instead of using a standard
    // distribution keeps the arguments the same across standard libraries.
    std::mt19937 random(2024);
    for (int round = 0; round < 2000; round++) {
        std::vector<std::string> literals(1 + random() % 4);
        std::vector<std::string> arguments;
        for (std::string &literal : literals) {
            // Between 0 and 11 pieces, so empty arguments turn up as well.
            for (size_t length = random() % 12; length > 0; length--) {
                literal += alphabet[random() % (sizeof(alphabet) / sizeof(alphabet[0]))];
            }
            std::string argument;
            DesktopExecFromLiteral(literal, &argument);
            arguments.push_back(argument);
        }
        std::string raw;
        DesktopExecBuild(arguments, &raw);
        // A raw newline would end the Exec line early, and the rest of the command would be read
        // as another line of the file.
        EXPECT_EQ(raw.find('\n'), std::string::npos) << raw;
        std::vector<std::string> parsed;
        ASSERT_EQ(DesktopExecParse(raw, &parsed), noErr) << raw;
        // Compared with the arguments and not the literals, because percent signs are still
        // doubled at this stage.
        ASSERT_EQ(parsed, arguments) << raw;

        // Up to 63 arbitrary bytes, which may include zero bytes and broken UTF-8. The statuses
        // are ignored because either answer is acceptable here.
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

// The entry holds what its lines view: the text it was parsed from may go, and
// the entry may move, edits and all.
TEST(DesktopEntryFile, RewriteKeepsCommentsUnknownKeysAndOtherGroups) {
    std::string text =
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
    DesktopEntry parsed;
    ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &parsed), noErr);
    text.assign(text.size(), '#');
    DesktopEntry entry = std::move(parsed);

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
    DesktopEntry edited = std::move(entry);
    std::string written;
    DesktopEntryFormat(&edited, &written);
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
    EXPECT_TRUE(DesktopEntryIsTrue(&edited, kDesktopEntryGroup, "Hidden"));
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
    // In order: a key before any group, a line without an equals sign, an empty key, an unclosed
    // group header, invalid UTF-8 and an embedded zero byte. The last needs its length of 25
    // spelled out, because a plain C string would stop at the zero and leave a valid file.
    const std::string cases[] = {
        "Name=before any group\n[Desktop Entry]\n", "[Desktop Entry]\nno equals sign here\n",
        "[Desktop Entry]\n=value without key\n",    "[Desktop Entry\nName=x\n",
        "[Desktop Entry]\nName=\xff\xfe\n",         std::string("[Desktop Entry]\nName=a\0b\n", 25),
    };
    for (const std::string &text : cases) {
        DesktopEntry entry;
        // One line is put in beforehand, so a parser that cleared or extended the entry before
        // refusing would change the count.
        entry.lines.push_back({kDesktopLineOther, "untouched", "", "", ""});
        EXPECT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), kStatusParamError) << text;
        EXPECT_EQ(entry.lines.size(), 1u);
    }
}

// Booleans, strings and lists as GLib's key file gives them to the sessions
// (checked against GLib 2.74 by hand; the differential fuzz target checks the
// rest): the expected values are GLib's.
TEST(DesktopEntryFile, ValuesReadAsTheSessionsReadThem) {
    struct BooleanCase {
        const char *raw;
        OSStatus status;
        bool value;
    };
    // Trailing spaces, tabs and form feeds are tolerated, but a vertical tab is not. Escapes are
    // not decoded first: true\s is refused although it would unescape to "true ".
    const BooleanCase booleans[] = {
        {"true", noErr, true},          {"1", noErr, true},
        {"true ", noErr, true},         {"1\t \f", noErr, true},
        {"false", noErr, false},        {"0 ", noErr, false},
        {"True", kStatusParamError, 0}, {"yes", kStatusParamError, 0},
        {"TRUE", kStatusParamError, 0}, {"", kStatusParamError, 0},
        {"01", kStatusParamError, 0},   {"true\\s", kStatusParamError, 0},
        {"true\v", kStatusParamError, 0},
    };
    for (const BooleanCase &item : booleans) {
        std::string text = std::string("[Desktop Entry]\nHidden=") + item.raw + "\n";
        DesktopEntry entry;
        // Starts as the opposite of the expected value, so a call that reports success without
        // writing the result fails.
        bool value = !item.value;
        ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr) << item.raw;
        EXPECT_EQ(DesktopEntryGetBoolean(&entry, kDesktopEntryGroup, "Hidden", &value),
                  item.status)
            << item.raw;
        // DesktopEntryIsTrue has no way to report an error, so an unreadable value counts as
        // false.
        EXPECT_EQ(DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "Hidden"),
                  item.status == noErr && item.value)
            << item.raw;
        if (item.status == noErr) {
            EXPECT_EQ(value, item.value) << item.raw;
        }
    }

    struct ListCase {
        const char *raw;
        OSStatus status;
        std::vector<std::string> items;
    };
    // A semicolon ends an item instead of separating two: "GNOME;KDE;" gives two items, ";" gives
    // one empty item and an empty value gives none. In a\sb\\;c the double backslash is one
    // escaped backslash, so the semicolon after it still splits. A bad escape refuses the whole
    // list, whereas DesktopStringUnescape keeps \q and drops a final backslash.
    const ListCase lists[] = {
        {"GNOME;KDE;", noErr, {"GNOME", "KDE"}},
        {"GNOME", noErr, {"GNOME"}},
        {"", noErr, {}},
        {";", noErr, {""}},
        {"a;;b", noErr, {"a", "", "b"}},
        {"GNOME ;", noErr, {"GNOME "}},
        {"GNOME\\;KDE;", noErr, {"GNOME;KDE"}},
        {"a\\sb\\\\;c", noErr, {"a b\\", "c"}},
        {"GNOME;\\q", kStatusParamError, {}},
        {"GNOME\\", kStatusParamError, {}},
    };
    for (const ListCase &item : lists) {
        std::string text = std::string("[Desktop Entry]\nOnlyShowIn=") + item.raw + "\n";
        DesktopEntry entry;
        std::vector<std::string> items = {"untouched"};
        ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr) << item.raw;
        EXPECT_EQ(DesktopEntryGetStringList(&entry, kDesktopEntryGroup, "OnlyShowIn", &items),
                  item.status)
            << item.raw;
        EXPECT_EQ(items, item.status == noErr ? item.items : std::vector<std::string>{"untouched"})
            << item.raw;
    }

    // Keys GLib takes beyond [A-Za-z0-9-], white space it skips (not the vertical
    // tab), and the encoding it insists on.
    const std::string text =
        "  [Desktop Entry]  \n"
        "X-Some.Key With Space=1\n"
        "\tType \f=\f Application\n"
        "Name[sr@latin]=x\n"
        "Name[]=y\n"
        "Encoding=utf-8\n";
    DesktopEntry entry;
    std::string value;
    ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr);
    EXPECT_EQ(DesktopEntryGetString(&entry, kDesktopEntryGroup, "Type", &value), noErr);
    EXPECT_EQ(value, "Application");
    EXPECT_TRUE(DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "X-Some.Key With Space"));
    // In order: an encoding other than UTF-8, a vertical tab before the header, a space inside a
    // locale, an unclosed locale bracket and a control character in a group name. The indented "
    // Key =1" is not the reason for the third, since the text above has a key indented the same
    // way.
    for (const char *refused : {"[Desktop Entry]\nEncoding=Latin-1\n", "\v[Desktop Entry]\n",
                                "[Desktop Entry]\n Key =1\nKey[x y]=2\n",
                                "[Desktop Entry]\nKey[de=1\n", "[Desk\x01top]\n"}) {
        EXPECT_EQ(DesktopEntryParse(refused, strlen(refused), &entry), kStatusParamError)
            << refused;
    }
}

TEST(DesktopText, FaithfulMeansValidUTF8WithoutControlCharacters) {
    const std::string accepted = "/tmp/été 日本 $`\\";
    EXPECT_TRUE(DesktopTextIsFaithful(accepted.data(), accepted.size()));
    // After the newline, tab and delete characters come a cut-off sequence, an overlong slash, a
    // surrogate (U+D800) and U+110000, one past the last code point. A decoder that only counts
    // continuation bytes would let the last three through.
    const std::string refused[] = {"a\nb",     "a\tb",         "a\x7f",           "\xc3",
                                   "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const std::string &text : refused) {
        EXPECT_FALSE(DesktopTextIsFaithful(text.data(), text.size())) << text;
    }
}

}  // namespace
