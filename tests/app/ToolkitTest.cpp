// The toolkit's own rules, on QuarvelTest's interface description: lookups by
// name and ID, the list view's rows, and the chooser driven through its real
// dialog.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <dirent.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <set>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "platform/Files.h"
#include "platform/toolkit/Toolkit.h"
#include "platform/toolkit/ToolkitQt.h"

namespace {

// Namespace-scope initialisation runs before main, so the variable is in place before any Qt
// application can read it. The last argument, 1, replaces a value already in the environment, and
// setenv returns 0 on success.
const bool kOffscreen = setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;

// Each test gets its own sandbox, interface and window. The members outlive TearDown, so the
// sandbox is still there while the window and the interface are disposed.
class ToolkitTest : public ::testing::Test {
protected:
    TestSandbox sandbox;
    FabRef fab = nullptr;
    WindowRef window = nullptr;

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // the offscreen platform, the interface and the window.
        ASSERT_TRUE(kOffscreen);
        ASSERT_EQ(CreateFabReference(PLSTR("QuarvelTest"), &fab), noErr);
        ASSERT_EQ(CreateWindowFromFab(fab, PLSTR("MainWindow"), &window), noErr);
    }

    void TearDown() override {
        // Teardown goes in the reverse order of SetUp: the window came from the interface, so it
        // goes first.
        DisposeWindow(window);
        DisposeFabReference(fab);
    }

    // Looks a control up by signature with ID 0. It returns a value, so it can't use the ASSERT
    // macros, which need a void function. A failed lookup is recorded and the test goes on with
    // whatever is in control, which starts as null.
    ControlRef Control(OSType signature) {
        ControlID controlID = {signature, 0};
        ControlRef control = nullptr;
        EXPECT_EQ(GetControlByID(window, &controlID, &control), noErr);
        return control;
    }
};

TEST_F(ToolkitTest, ObjectsAreFoundByNameAndKind) {
    // The application the toolkit made is named after the program that runs.
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(),
              std::string(program_invocation_short_name));

    FabRef missing = nullptr;
    EXPECT_EQ(CreateFabReference(PLSTR("NoSuchInterface"), &missing),
              kToolkitErrDescriptionNotFound);
    // The reference started as null, so this shows that a failed call leaves no stray value
    // behind.
    EXPECT_EQ(missing, nullptr);

    Handle menuBar = nullptr;
    // "MainWindow" does exist, since SetUp made a window from it. A name of the wrong kind must
    // therefore give the same error as a name that isn't there at all.
    EXPECT_EQ(CreateMenuBarFromFab(fab, PLSTR("MainWindow"), &menuBar), kToolkitErrObjectNotFound);
    EXPECT_EQ(CreateMenuBarFromFab(fab, PLSTR("MenuBar"), &menuBar), noErr);
    EXPECT_NE(menuBar, nullptr);
    DisposeHandle(menuBar);

    // "MenuBar" was accepted as a menu bar just above, so its refusal here comes from its kind and
    // not from its name.
    const char *notWindows[] = {"MenuBar", "NoSuchWindow", "loginItemList"};
    for (const char *name : notWindows) {
        SCOPED_TRACE(name);
        WindowRef other = nullptr;
        EXPECT_EQ(CreateWindowFromFab(fab, PLStringMakeConstant(name), &other),
                  kToolkitErrObjectNotFound);
        EXPECT_EQ(other, nullptr);
    }

    // The two 'DATA' rows differ only in the ID: 0 is found and 1 is not, so a lookup that
    // compared signatures alone would fail here.
    const struct {
        ControlID controlID;
        OSStatus status;
    } controls[] = {
        {{'HDCB', 0}, noErr},
        {{'DATA', 0}, noErr},
        {{'DATA', 1}, kToolkitErrControlNotFound},
        {{'NONE', 0}, kToolkitErrControlNotFound},
    };
    for (const auto &testCase : controls) {
        SCOPED_TRACE(testCase.controlID.signature);
        ControlRef control = nullptr;
        EXPECT_EQ(GetControlByID(window, &testCase.controlID, &control), testCase.status);
        // Checks both directions: success must give a control, and failure must leave the null
        // that was passed in.
        EXPECT_EQ(control != nullptr, testCase.status == noErr);
    }
}

TEST_F(ToolkitTest, RowsAreAddedAllOrNothing) {
    ControlRef browser = Control('DATA');
    // The IDs are deliberately out of numeric order. A view that sorted them would show 1 in its
    // top row, while insertion order shows 3.
    const DataBrowserItemID first[] = {3, 1, 2};
    ASSERT_EQ(AddDataBrowserItems(browser, 0, 3, first, 0), noErr);

    // Three of these batches start with an ID that would be fine by itself. If {4, 0} were added
    // item by item, 4 would go in before 0 was refused and the count would become 4.
    const struct {
        const char *name;
        std::vector<DataBrowserItemID> items;
        DataBrowserItemID container;
    } refused[] = {
        {"row ID 0", {4, 0}, 0},
        {"given twice", {5, 6, 5}, 0},
        {"already present", {7, 2}, 0},
        {"inside a container", {8}, 1},
    };
    for (const auto &testCase : refused) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(AddDataBrowserItems(browser, testCase.container, (uint32_t)testCase.items.size(),
                                      testCase.items.data(), 0),
                  kStatusParamError);
        // The rows 3, 1 and 2 stay throughout the loop, so the same count holds after every
        // refusal, and a row that slipped in would also upset the later cases.
        EXPECT_EQ(GetDataBrowserItemCount(browser), 3u);
    }

    // The view shows the rows in the order they were added.
    EXPECT_EQ(ToolkitGetItemAtViewRow(browser, 0), 3u);
    const DataBrowserItemID gone[] = {1};
    EXPECT_EQ(RemoveDataBrowserItems(browser, 0, 1, gone, 0), noErr);
    // Removing 1 from 3, 1, 2 leaves 3, 2, so the row below moves up and view row 1 now holds ID
    // 2.
    EXPECT_EQ(ToolkitGetItemAtViewRow(browser, 1), 2u);
    // A count of 0 with a null array means every row here, not none: the two remaining rows go.
    EXPECT_EQ(RemoveDataBrowserItems(browser, 0, 0, nullptr, 0), noErr);
    EXPECT_EQ(GetDataBrowserItemCount(browser), 0u);

    // A checkbox is no list view.
    EXPECT_EQ(AddDataBrowserItems(Control('HDCB'), 0, 1, first, 0), kToolkitErrWrongControlKind);
}

// Collects what the callback saw. The chooser holds a plain pointer to it, so it must stay alive
// until the terminate event has come.
struct ChooserEvents {
    std::vector<NavEventCallbackMessage> selectors;
    NavUserAction action = kNavUserActionNone;
    // Starts as something other than noErr, so a reply that was never asked for can't pass as a
    // successful one.
    OSStatus replyStatus = 1;
    std::vector<std::string> paths;
};

// Handles a chooser's two closing events. The user action is when the action and the reply are
// read, while the dialog still exists; termination is when the dialog is disposed. Other selectors
// are only recorded, so the tests can compare the whole sequence.
void RecordChooserEvent(NavEventCallbackMessage selector, NavCBRec *record, void *refcon) {
    auto *events = (ChooserEvents *)refcon;
    events->selectors.push_back(selector);
    if (selector == kNavCBUserAction) {
        NavReplyRecord reply = {};
        events->action = NavDialogGetUserAction(record->context);
        events->replyStatus = NavDialogGetReply(record->context, &reply);
        // Only a reply that was really obtained is walked and disposed. A cancelled chooser gives
        // an error status instead, and paths stays empty.
        if (events->replyStatus == noErr) {
            int32_t count = 0;
            EXPECT_EQ(OVCountItems(&reply.selection, &count), noErr);
            // List items are numbered from 1, so the last valid index is count itself.
            for (int32_t index = 1; index <= count; index++) {
                FSRef ref;
                UInt8 path[1024];
                OVKeyword keyword;
                DescType type;
                Size size;
                EXPECT_EQ(OVGetNthPtr(&reply.selection, index, typeOVFSRef, &keyword, &type, &ref,
                                      sizeof(ref), &size),
                          noErr);
                EXPECT_EQ(FSRefMakePath(&ref, path, sizeof(path)), noErr);
                // The string copies the characters, because the path buffer is gone after this
                // pass of the loop.
                events->paths.push_back((const char *)path);
            }
            NavDisposeReply(&reply);
        }
    } else if (selector == kNavCBTerminate) {
        NavDialogDispose(record->context);
    }
}

// Polls rather than blocks: each pass handles pending events for up to 20 ms, and the loop gives
// up after about 3 seconds. The condition is called repeatedly, so it must be cheap to repeat,
// though it may store what it finds.
template <typename Condition>
bool ProcessEventsUntil(Condition condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asks once more, so a condition met by the very last pass still counts as met when the time
    // is up.
    return condition();
}

// Opens a chooser made from options, window-modal over window, and gives its dialog.
void RunChooser(NavDialogCreationOptions options, WindowRef window, ChooserEvents *events,
                QFileDialog **outDialog) {
    NavDialogRef chooser = nullptr;
    *outDialog = nullptr;
    // options is a copy, so setting the modality and parent leaves the caller's record as it was.
    options.modality = kWindowModalityWindowModal;
    options.parentWindow = window;
    ASSERT_EQ(NavCreateChooseObjectDialog(&options, NewNavEventUPP(RecordChooserEvent), nullptr,
                                          nullptr, events, &chooser),
              noErr);
    // The call must return while the dialog is still open, because the tests select, accept and
    // reject only afterwards.
    ASSERT_EQ(NavDialogRun(chooser), noErr);
    *outDialog = qobject_cast<QFileDialog *>(ToolkitGetChooserWidget(chooser));
    ASSERT_NE(*outDialog, nullptr);
}

TEST_F(ToolkitTest, ChooserPicksOneFileOrFolderOrCancels) {
    std::string folder = sandbox.MakeDirectory("Folder");
    std::string file = sandbox.MakeFile("file.txt");

    const struct {
        const char *select;  // null: cancel
        NavUserAction action;
    } cases[] = {{"Folder", kNavUserActionChoose},
                 {"file.txt", kNavUserActionChoose},
                 {nullptr, kNavUserActionCancel}};
    ShowWindow(window);
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.select != nullptr ? testCase.select : "cancel");
        ChooserEvents events;
        NavDialogCreationOptions options;
        QFileDialog *dialog = nullptr;
        ASSERT_EQ(NavGetDefaultDialogCreationOptions(&options), noErr);
        EXPECT_EQ(options.optionFlags & kNavAllowMultipleObjects, 0u);
        options.optionFlags |= kNavSupportPackages;
        // A fatal assertion inside RunChooser only leaves that helper. This wrapper stops the test
        // as well, before a null dialog is used.
        ASSERT_NO_FATAL_FAILURE(RunChooser(options, window, &events, &dialog));

        EXPECT_EQ(dialog->parentWidget(), ToolkitGetWindowWidget(window));
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        // The mode is ExistingFile, yet the "Folder" case must be accepted too. Qt's own dialog
        // would enter a folder on accept in this mode, so the result checked below depends on the
        // chooser's handling.
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        if (testCase.select != nullptr) {
            dialog->setDirectory(QString::fromStdString(sandbox.root));
            dialog->selectFile(QString::fromStdString(sandbox.root + "/" + testCase.select));
            // QFileDialog declares accept as protected while QDialog has it public. The call is
            // virtual, so going through the base class still runs the dialog's own override.
            static_cast<QDialog *>(dialog)->accept();  // the action button
        } else {
            dialog->reject();
        }
        (void)ProcessEventsUntil([&]() { return events.selectors.size() >= 2; });

        // The wait above ignores its result because this comparison reports more: a missing, extra
        // or swapped event all show up here.
        EXPECT_EQ(events.selectors,
                  (std::vector<NavEventCallbackMessage>{kNavCBUserAction, kNavCBTerminate}));
        EXPECT_EQ(events.action, testCase.action);
        if (testCase.select != nullptr) {
            EXPECT_EQ(events.replyStatus, noErr);
            EXPECT_EQ(events.paths,
                      (std::vector<std::string>{sandbox.root + "/" + testCase.select}));
        } else {
            EXPECT_EQ(events.replyStatus, kToolkitErrNoReply);
        }
    }
}

// Every file below directory, by path.
void CollectFiles(const std::string &directory, std::set<std::string> *files) {
    DIR *stream = opendir(directory.c_str());
    struct dirent *entry = nullptr;
    while (stream != nullptr && (entry = readdir(stream)) != nullptr) {
        std::string name = entry->d_name;
        // Following these two entries would recurse without end.
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = directory + "/" + name;
        struct stat status;
        // lstat doesn't follow links, so a link to a folder is recorded as an entry and not
        // entered, which also rules out loops.
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            CollectFiles(path, files);
        } else {
            files->insert(path);
        }
    }
    if (stream != nullptr) {
        closedir(stream);
    }
}

// The chooser as a person uses it: the accept button reads the same whether a file
// or a folder is selected (and takes either), a double click opens a folder, and a
// whole round, browsing included, writes no file (no history, no last folder).
TEST_F(ToolkitTest, ChooserKeepsItsLabelOpensFoldersByDoubleClickAndWritesNothing) {
    std::string folder = sandbox.MakeDirectory("Folder");
    std::string file = sandbox.MakeFile("file.txt");
    std::set<std::string> before;
    // Taken after the fixtures are made, so only what the chooser rounds add can differ later.
    CollectFiles(sandbox.root, &before);

    ShowWindow(window);
    for (bool choose : {true, false}) {
        ChooserEvents events;
        NavDialogCreationOptions options;
        QFileDialog *dialog = nullptr;
        ASSERT_EQ(NavGetDefaultDialogCreationOptions(&options), noErr);
        ASSERT_NO_FATAL_FAILURE(RunChooser(options, window, &events, &dialog));
        QDialogButtonBox *buttons = dialog->findChild<QDialogButtonBox *>();
        ASSERT_NE(buttons, nullptr);
        QPushButton *acceptButton = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(acceptButton, nullptr);

        dialog->setDirectory(QString::fromStdString(sandbox.root));
        // Folder, file, folder covers the change in both directions, so a label that switches with
        // the kind of selection, or fails to switch back, is caught.
        for (const std::string &selected : {folder, file, folder}) {
            dialog->selectFile(QString::fromStdString(selected));
            QCoreApplication::processEvents();
            EXPECT_EQ(acceptButton->text().toStdString(), "Choose") << selected;
            EXPECT_TRUE(acceptButton->isEnabled()) << selected;
        }
        QLineEdit *nameEdit = dialog->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_NE(nameEdit, nullptr);
        // Typing a name reaches the dialog by another route than selectFile, and the label must
        // hold there as well.
        nameEdit->setText("Folder");
        QCoreApplication::processEvents();
        EXPECT_EQ(acceptButton->text().toStdString(), "Choose");

        // A double click on the folder opens it and chooses nothing.
        QAbstractItemView *list = nullptr;
        // Qt's dialog has both views but shows one at a time, depending on its view mode, and only
        // the visible one can take the clicks.
        for (const char *name : {"listView", "treeView"}) {
            QAbstractItemView *view = dialog->findChild<QAbstractItemView *>(name);
            if (view != nullptr && view->isVisible()) {
                list = view;
            }
        }
        ASSERT_NE(list, nullptr);
        QModelIndex folderIndex;
        // The file system model fills in the background, so the row for "Folder" may not exist
        // yet. The condition searches the rows again on each pass until it turns up.
        ASSERT_TRUE(ProcessEventsUntil([&]() {
            for (int row = 0; list->model() != nullptr && row < list->model()->rowCount(list->rootIndex()); row++) {
                QModelIndex index = list->model()->index(row, 0, list->rootIndex());
                if (index.data().toString() == "Folder") {
                    folderIndex = index;
                }
            }
            return folderIndex.isValid();
        }));
        // visualRect gives viewport coordinates, which is why the clicks go to the viewport and
        // not to the view.
        QRect cell = list->visualRect(folderIndex);
        // A double click as a mouse gives it: a click, then the second press.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        EXPECT_TRUE(ProcessEventsUntil([&]() {
            return dialog->directory().absolutePath().toStdString() == folder;
        })) << dialog->directory().absolutePath().toStdString();
        // Both closing events are still to come, so opening the folder must not have ended the
        // dialog.
        EXPECT_TRUE(events.selectors.empty());
        EXPECT_EQ(acceptButton->text().toStdString(), "Choose");

        if (choose) {
            // The dialog now stands inside "Folder", so the file one level up is given by its full
            // path.
            dialog->selectFile(QString::fromStdString(file));
            static_cast<QDialog *>(dialog)->accept();
        } else {
            dialog->reject();
        }
        // Fatal here, since the next steps rely on the chooser having finished with events, which
        // goes away at the end of this round.
        ASSERT_TRUE(ProcessEventsUntil([&]() { return events.selectors.size() >= 2; }));
        EXPECT_EQ(events.action, choose ? kNavUserActionChoose : kNavUserActionCancel);
        // processEvents leaves deferred deletions pending, so they are carried out here. Objects
        // from this round are then gone before the next dialog opens or the folder is scanned
        // again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::set<std::string> after;
    CollectFiles(sandbox.root, &after);
    std::vector<std::string> added;
    // Only paths that are new are reported; a changed or removed file would not show here.
    for (const std::string &path : after) {
        if (before.count(path) == 0) {
            added.push_back(path);
        }
    }
    // The message is evaluated only when the check fails, so added[0] is read only when there is
    // at least one entry.
    EXPECT_TRUE(added.empty()) << added[0];
}

}  // namespace
