// The entry records and texts, as tables: no file system involved.
#include <string>
#include <vector>

#include "platform/files/DesktopEntry.h"
#include "EntryComposer.h"
#include "gtest/gtest.h"

namespace {

// Checks, on strings alone, how desktop entries are read and written. Tables of inputs are run
// through the composer's functions, and the resulting contents are parsed back with the desktop
// entry parser, so expectations concern decoded values more than exact bytes. Value and
// ExecLiterals do that decoding, while Judged builds the record that a directory scan would
// otherwise give. The composing tests close the circle: what ComposeEntry or ComposeOverride wrote
// is described and judged again, and must come out as an item or as switched off.
const char kHead[] = "[Desktop Entry]\nType=Application\n";

// A missing key comes back as "<absent>", so a table can expect absence in the same column as a
// value, and an empty value stays distinct from it. A parse failure is reported with the contents
// but does not end the test.
std::string Value(const std::string &contents, const char *key) {
    DesktopEntry entry;
    std::string value;
    EXPECT_EQ(DesktopEntryParse(contents.data(), contents.size(), &entry), noErr) << contents;
    if (DesktopEntryGetString(&entry, kDesktopEntryGroup, key, &value) != noErr) {
        value = "<absent>";
    }
    return value;
}

// The record of contents, judged as a session that names no desktop judges it.
EntryFile Judged(const std::string &directory, const std::string &name,
                 const std::string &contents) {
    EntryFile file;
    SessionDesktops desktops;
    DescribeEntry(directory, name, contents, &file);
    SessionDesktopsFromVariable(nullptr, &desktops);
    // DescribeEntry has to run first, because the keys it filled in are what gets judged here.
    file.verdict = SessionJudge(&file.keys, &desktops, SessionFindProgram, nullptr);
    return file;
}

// Splits the Exec value into arguments, then turns each into the plain text a program would
// receive. A field code has no fixed text, so it shows as a marker: "/opt/my app/bin" in quotes
// followed by %U gives two elements, the path without its quotes and "<field code>".
std::vector<std::string> ExecLiterals(const std::string &contents) {
    DesktopEntry entry;
    std::string raw;
    std::vector<std::string> arguments;
    std::vector<std::string> literals;
    EXPECT_EQ(DesktopEntryParse(contents.data(), contents.size(), &entry), noErr);
    EXPECT_EQ(DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Exec", &raw), noErr);
    EXPECT_EQ(DesktopExecParse(raw, &arguments), noErr) << raw;
    for (const std::string &argument : arguments) {
        std::string literal;
        if (DesktopExecToLiteral(argument, &literal) != noErr) {
            literal = "<field code>";
        }
        literals.push_back(literal);
    }
    return literals;
}

TEST(EntryComposer, DescribesWhatAnEntrySays) {
    // Two kinds of hidden must not be mixed up: switchedOff follows the standard Hidden key and
    // stops the entry being an item, while hidden follows X-Tolvane-Hidden and leaves it one. Row
    // H sets the first, row P the second.
    struct Case {
        std::string contents;
        bool valid, switchedOff, noDisplay, item, hidden;
        std::string path;  // "" for the entry file itself
        std::string name;
    };
    // The path comes from X-Tolvane-Path if that is absolute, then from what Exec certainly opens,
    // then from the entry file itself. Row P yields /home/u/doc although Exec runs /bin/x; row R
    // has a relative path and falls back to /bin/x; the sh -c row has no certain target. Without a
    // Name, the file name less its suffix serves, hence "entry".
    const Case cases[] = {
        {std::string(kHead) + "Name=A\nExec=/usr/bin/a\n", true, false, false, true, false,
         "/usr/bin/a", "A"},
        {std::string(kHead) + "Name=A\nExec=/usr/bin/a %U\n", true, false, false, true, false, "",
         "A"},
        {std::string(kHead) + "Name=E\nExec=xdg-open \"/srv/my doc.pdf\"\n", true, false, false,
         true, false, "/srv/my doc.pdf", "E"},
        {std::string(kHead) + "Name=S\nExec=sh -c \"echo hi\"\n", true, false, false, true, false,
         "", "S"},
        {std::string(kHead) + "Exec=/usr/bin/n\n", true, false, false, true, false, "/usr/bin/n",
         "entry"},
        {std::string(kHead) + "Name=P\nExec=/bin/x\nX-Tolvane-Path=/home/u/doc\n"
                              "X-Tolvane-Hidden=true\n",
         true, false, false, true, true, "/home/u/doc", "P"},
        {std::string(kHead) + "Name=R\nExec=/bin/x\nX-Tolvane-Path=relative\n", true, false,
         false, true, false, "/bin/x", "R"},
        {std::string(kHead) + "Name=H\nExec=/bin/h\nHidden=true\n", true, true, false, false,
         false, "/bin/h", "H"},
        {std::string(kHead) + "Name=D\nExec=/bin/d\nNoDisplay=true\n", true, false, true, false,
         false, "/bin/d", "D"},
        {"no group at all\n", false, false, false, false, false, "", ""},
        {"[Other]\nName=O\n", false, false, false, false, false, "", ""},
        {"", false, false, false, false, false, "", ""},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.contents);
        EntryFile file = Judged("/dir", "entry.desktop", item.contents);
        EXPECT_EQ(file.valid, item.valid);
        EXPECT_EQ(file.keys.hidden, item.switchedOff);
        EXPECT_EQ(file.keys.noDisplay, item.noDisplay);
        EXPECT_EQ(EntryIsItem(&file), item.item);
        EXPECT_EQ(file.item.file, "/dir/entry.desktop");
        // Describing an entry gives it no serial; the field stays at zero.
        EXPECT_EQ(file.item.serial, 0u);
        // For contents that are no valid entry, the table's hidden, path and name are fillers and
        // are not compared.
        if (item.valid) {
            EXPECT_EQ(file.item.hidden, item.hidden);
            EXPECT_EQ(file.item.path, item.path.empty() ? file.item.file : item.path);
            EXPECT_EQ(file.item.name, item.name);
        }
    }
    EXPECT_FALSE(EntryIsItem(nullptr));
}

TEST(EntryComposer, FindsWhatAnExecOpensOnlyWhenCertain) {
    struct Case {
        std::string exec;
        bool certain;
        std::string target;
    };
    // Two layers are undone in order: the Exec format turns "%%" into "%", then the URL's escapes
    // are decoded. So it%%22s%%20a becomes it%22s%20a and then it"s a. A URL is turned down when
    // an escape is cut short or not hexadecimal, when it decodes to a NUL, a newline or bytes that
    // are not UTF-8, when it has a query or fragment, or when its host is other than empty or
    // lowercase localhost.
    const Case cases[] = {
        {"/usr/bin/a", true, "/usr/bin/a"},
        {"\"/opt/my app/run\"", true, "/opt/my app/run"},
        {"xdg-open /srv/doc", true, "/srv/doc"},
        {"/usr/bin/xdg-open /srv/doc", true, "/srv/doc"},
        {"bin/xdg-open /srv/doc", false, ""},
        {"xdg-open relative", false, ""},
        {"a", false, ""},
        {"/usr/bin/a --flag", false, ""},
        {"/usr/bin/a %U", false, ""},
        {"\"unbalanced", false, ""},
        {"", false, ""},
        {"xdg-open file:///srv/it%%22s%%20a", true, "/srv/it\"s a"},
        {"xdg-open file://localhost/srv/a%%2fb", true, "/srv/a/b"},
        {"xdg-open file://host/srv/a", false, ""},
        {"xdg-open file:///srv/a?b", false, ""},
        {"xdg-open file:///srv/a%%00b", false, ""},
        {"xdg-open file:///srv/a%%0Ab", false, ""},
        {"xdg-open file:///srv/a%%2", false, ""},
        {"xdg-open file:///srv/a%%ZZ", false, ""},
        {"xdg-open \"file:///srv/a b\"", true, "/srv/a b"},
        {"xdg-open file:///srv/a%%C3%%A9/", true, "/srv/a\xC3\xA9/"},
        {"xdg-open file:///srv/a%%FF", false, ""},
        {"xdg-open file:///srv/a#b", false, ""},
        {"xdg-open FILE:///srv/a", false, ""},
        {"xdg-open file://LOCALHOST/srv/a", false, ""},
        {"xdg-open file://localhost", false, ""},
        {"xdg-open file:relative", false, ""},
        {"/usr/bin/a file:///srv/a", false, ""},
    };
    for (const Case &item : cases) {
        // The sentinel shows that a refusal leaves the caller's string as it was, rather than
        // clearing it.
        std::string target = "untouched";
        EXPECT_EQ(FindExecTarget(item.exec, &target), item.certain) << item.exec;
        EXPECT_EQ(target, item.certain ? item.target : "untouched") << item.exec;
    }
}

TEST(EntryComposer, SafeBaseNamesHoldOnlyPlainBytes) {
    // Replacement works byte by byte, so the two UTF-8 bytes of "ö" give two underscores. A dot or
    // dash is kept inside a name but not at its start, which is why ".." becomes "_.". An empty
    // name turns into "item", and a long one is cut to 64 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"with space", "with_space"},
        {"..", "_."},
        {".hidden", "_hidden"},
        {"-rf", "_rf"},
        {"a.b-c_d", "a.b-c_d"},
        {"nön", "n__n"},
        {"", "item"},
        {std::string(100, 'x'), std::string(64, 'x')},
    };
    for (const auto &item : cases) {
        EXPECT_EQ(SafeBaseName(item.first), item.second) << item.first;
    }
    // A trailing slash does not count as an empty component, and the root has no component at all.
    EXPECT_EQ(LastComponent("/a/b/"), "b");
    EXPECT_EQ(LastComponent("/"), "");
}

TEST(EntryComposer, ComposesTheEntryThatStartsAnObject) {
    const std::string application = std::string(kHead) +
                                    "Name=My App\nExec=\"/opt/my app/bin\" --name %c %U\n"
                                    "TryExec=/bin/sh\nIcon=my-app\nTerminal=false\n"
                                    "NoDisplay=true\n";
    const std::string percent = std::string(kHead) + "Name=P\nExec=/opt/p 100%% %i %f\nIcon=p\n";
    const std::string starter = "/bin/true";  // stands in for the starter: it exists
    struct Case {
        EntryObject object;
        bool hidden;
        bool throughStarter;
        std::vector<std::string> arguments;  // what runs, through the starter or not
        std::string name, baseName, tryExec;
    };
    const Case cases[] = {
        {{"/srv/doc.pdf", true, false, "", false}, false, false, {"xdg-open", "/srv/doc.pdf"},
         "doc.pdf", "doc.pdf", "<absent>"},
        {{"/usr/bin/run me", true, true, "", false}, true, false, {"/usr/bin/run me"}, "run me",
         "run me", "<absent>"},
        {{"/srv/folder/", false, false, "", false}, false, false, {"xdg-open", "/srv/folder/"},
         "folder", "folder", "<absent>"},
        {{"/", false, false, "", false}, false, false, {"xdg-open", "/"}, "/", "", "<absent>"},
        {{"/srv/it's here; & (now)", false, false, "", false}, false, true,
         {"xdg-open", "/srv/it's here; & (now)"}, "it's here; & (now)", "it's here; & (now)",
         starter},
        // What no single Exec form starts in every session goes through the starter.
        {{"/srv/it\"s $5 `x` 50%\\é.pdf", true, false, "", false}, false, true,
         {"xdg-open", "/srv/it\"s $5 `x` 50%\\é.pdf"}, "it\"s $5 `x` 50%\\é.pdf",
         "it\"s $5 `x` 50%\\é.pdf", starter},
        {{"/srv/50%", false, false, "", false}, false, true, {"xdg-open", "/srv/50%"}, "50%",
         "50%", starter},
        {{"/usr/bin/it\"s $x", true, true, "", false}, false, true, {"/usr/bin/it\"s $x"},
         "it\"s $x", "it\"s $x", starter},
        {{"/usr/bin/a=50%", true, true, "", false}, false, true, {"/usr/bin/a=50%"}, "a=50%",
         "a=50%", starter},
        {{"/usr/bin/backup~", true, true, "", false}, false, true, {"/usr/bin/backup~"},
         "backup~", "backup~", starter},
        {{"/usr/bin/a~b é;*#=", true, true, "", false}, false, false, {"/usr/bin/a~b é;*#="},
         "a~b é;*#=", "a~b é;*#=", "<absent>"},
        // An application's field codes as at login: no files, %c its name.
        {{"/apps/my.desktop", true, false, application, true}, false, false,
         {"/opt/my app/bin", "--name", "My App"}, "My App", "my", "/bin/sh"},
        {{"/apps/p.desktop", true, false, percent, true}, false, true,
         {"/opt/p", "100%", "--icon", "p"}, "P", "p", starter},
        // Not an application entry: opened as a document, nothing of it copied.
        {{"/apps/link.desktop", true, false,
          "[Desktop Entry]\nType=Link\nName=L\nURL=x\nTryExec=/nope\n", true},
         false, false, {"xdg-open", "/apps/link.desktop"}, "link.desktop", "link.desktop",
         "<absent>"},
        {{"/apps/bad.desktop", true, false, std::string(kHead) + "Name=B\nExec=\"/a\tb\"\n",
          true},
         false, false, {"xdg-open", "/apps/bad.desktop"}, "bad.desktop", "bad.desktop",
         "<absent>"},
        {{"/apps/text.txt", true, false, application, true}, false, false,
         {"xdg-open", "/apps/text.txt"}, "text.txt", "text.txt", "<absent>"},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.object.path);
        std::string contents;
        std::string baseName;
        ComposeEntryWithStarter(item.object, item.hidden, starter, "", &contents, &baseName, 7);
        if (item.throughStarter) {
            // The starter is given the file name: the first the store tries, or
            // the one it gives.
            EXPECT_EQ(ExecLiterals(contents),
                      (std::vector<std::string>{starter, SafeBaseName(item.baseName) + ".desktop"}))
                << contents;
            std::string named;
            ComposeEntryWithStarter(item.object, item.hidden, starter, "entry-2.desktop", &named,
                                    &baseName, 7);
            EXPECT_EQ(ExecLiterals(named),
                      (std::vector<std::string>{starter, "entry-2.desktop"}));
            DesktopEntry entry;
            std::string exec;
            std::vector<std::string> arguments;
            std::vector<std::string> literals;
            ASSERT_EQ(DesktopEntryParse(contents.data(), contents.size(), &entry), noErr);
            ASSERT_EQ(DesktopEntryGetString(&entry, kDesktopEntryGroup, "X-Tolvane-Exec", &exec),
                      noErr);
            ASSERT_EQ(DesktopExecParse(exec, &arguments), noErr);
            for (const std::string &argument : arguments) {
                std::string literal;
                EXPECT_EQ(DesktopExecToLiteral(argument, &literal), noErr);
                literals.push_back(literal);
            }
            EXPECT_EQ(literals, item.arguments) << contents;
        } else {
            EXPECT_EQ(ExecLiterals(contents), item.arguments) << contents;
            EXPECT_EQ(Value(contents, "X-Tolvane-Exec"), "<absent>");
        }
        EXPECT_EQ(Value(contents, "Name"), item.name);
        EXPECT_EQ(baseName, item.baseName);
        EXPECT_EQ(Value(contents, "TryExec"), item.tryExec);
        EXPECT_EQ(Value(contents, "NoDisplay"), "<absent>");
        EXPECT_EQ(Value(contents, "X-Tolvane-Path"), item.object.path);
        EXPECT_EQ(Value(contents, "X-Tolvane-Hidden"), item.hidden ? "true" : "false");

        EntryFile file = Judged("/user", "x.desktop", contents);
        EXPECT_TRUE(EntryIsItem(&file));
        EXPECT_EQ(file.item.path, item.object.path);
        EXPECT_EQ(file.item.hidden, item.hidden);
    }
}

TEST(EntryComposer, OverridesSwitchOffWithNameAndExec) {
    struct Case {
        std::string name, exec;
        std::string expectedName;
        std::vector<std::string> expectedExec;
    };
    // An override has to stay a valid entry whatever it replaces. A name with a line break cannot
    // stand on one line and gives way to "Login item"; a command that does not parse gives way to
    // "true", which does nothing.
    const Case cases[] = {
        {"A", "/usr/bin/a --x", "A", {"/usr/bin/a", "--x"}},
        {"Bad\nname", "/usr/bin/a", "Login item", {"/usr/bin/a"}},
        {"U", "\"unbalanced", "U", {"true"}},
    };
    for (const Case &item : cases) {
        // Filled by position, so a field added to or moved within EntryFile or its item shifts
        // these values. The item's part is path, hidden, name, file and serial; the command comes
        // last.
        EntryFile switchedOff = {
            true, {}, kSessionStarts, false, {"/p", false, item.name, "/f", 1}, item.exec};
        std::string contents;
        ComposeOverride(switchedOff, &contents);
        EXPECT_EQ(Value(contents, "Name"), item.expectedName);
        EXPECT_EQ(Value(contents, "Hidden"), "true");
        EXPECT_EQ(ExecLiterals(contents), item.expectedExec);
        EntryFile file = Judged("/user", "a.desktop", contents);
        // Both halves matter: the override must parse as a proper entry, and its Hidden key must
        // then keep it from counting as an item.
        EXPECT_TRUE(file.valid);
        EXPECT_FALSE(EntryIsItem(&file));
    }
}

}  // namespace
