// QuarvelTest driven in-process: its real window (offscreen) against a real agent
// in a private sandbox. The application's source is compiled in, so its functions
// and globals are reachable; alerts and the chooser are answered through the
// toolkit's test observers.
#define QUARVEL_APPLICATION_MAIN QuarvelTestMain
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <fstream>
#include <string>
#include <vector>

#include "QuarvelTest.cpp"
#include "Sandbox.h"
#include "platform/toolkit/ToolkitQt.h"

// Qt's resource macros must be used outside any namespace.
static void UnloadInterfaceDescription() {
    // Takes the resources compiled in under this name out of Qt's resource system. Every unload
    // must be followed by LoadInterfaceDescription, or the tests that run later in the same
    // process could not build their window.
    Q_CLEANUP_RESOURCE(QuarvelTest);
}
static void LoadInterfaceDescription() {
    Q_INIT_RESOURCE(QuarvelTest);
}

namespace {

// One alert as RecordAlert caught it. The texts are copied into strings, and the two flags are
// sampled while the alert is being reported, because both may have changed by the time a test
// looks at them.
struct SeenAlert {
    AlertType kind;
    std::string message;
    std::string explanation;
    bool windowVisible;  // whether the main window was showing at the time
    bool busyCursor;     // whether the watch cursor was up at the time
};

// The reply AnswerChooser gives, and how often it was asked. The defaults amount to a cancelled
// chooser. beforeAnswer runs while the chooser is still up, which lets a test change something
// between the opening and the answer.
struct ChooserScript {
    bool choose = false;
    std::vector<std::string> paths;
    int calls = 0;
    void (*beforeAnswer)(void *refcon) = nullptr;
    void *refcon = nullptr;
};

// Windows are drawn offscreen, never on the user's display.
const bool kOffscreen = setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;

// The observers are plain functions without state of their own, so they record into these globals.
// SetUp empties them, which keeps one test's records out of the next.
std::vector<SeenAlert> gSeenAlerts;
ChooserScript gChooserScript;
std::vector<ThemeCursor> gCursorsSet;

void RecordCursor(ThemeCursor cursor, void *) {
    gCursorsSet.push_back(cursor);
}

void RecordAlert(AlertType kind, const char *message, const char *explanation, void *) {
    // A null widget counts as not visible, so an alert raised when there is no window is recorded
    // like any other.
    QWidget *window = ToolkitGetWindowWidget(gMainWindow);
    gSeenAlerts.push_back({kind, message, explanation, window != nullptr && window->isVisible(),
                           QApplication::overrideCursor() != nullptr});
}

void AnswerChooser(NavDialogRef chooser, ToolkitChooserAnswer *answer, void *) {
    ToolkitChooserAnswer filled = {};
    QWidget *dialog = ToolkitGetChooserWidget(chooser);
    // The chooser is up and attached to the main window when asked.
    EXPECT_TRUE(dialog != nullptr && dialog->isVisible());
    // With no dialog the comparison uses null instead of calling through the pointer, so a missing
    // chooser is reported as a failed expectation and not as a crash.
    EXPECT_EQ(dialog != nullptr ? dialog->parentWidget() : nullptr,
              ToolkitGetWindowWidget(gMainWindow));
    // Counted before the hook runs and before the answer is filled in, so calls > 0 means the
    // chooser was asked, not that its answer has been acted on. RunAdd allows for that.
    gChooserScript.calls++;
    if (gChooserScript.beforeAnswer != nullptr) {
        gChooserScript.beforeAnswer(gChooserScript.refcon);
    }
    filled.choose = gChooserScript.choose;
    for (const std::string &path : gChooserScript.paths) {
        // The answer borrows the strings of gChooserScript, so the script's paths must stay
        // unchanged until the application has used them. An empty list leaves count at 0, and two
        // paths make it 2.
        filled.paths[filled.count++] = path.c_str();
    }
    *answer = filled;
}

// Runs the event loop until condition holds or two seconds pass.
template <typename Condition>
bool ProcessEventsUntil(Condition condition) {
    // The condition is tested before any event is handled, so one that already holds returns at
    // once. Each pass handles events for at most 20 ms before the condition and the clock are
    // looked at again.
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more because the last pass may have fulfilled it just as the time ran out. The
    // condition is therefore evaluated repeatedly and must not change anything.
    return condition();
}

// Fixture that runs the application's own functions on its own globals. SetUp installs the
// recording observers, and TearDown removes them and disposes of whatever window and list the test
// left. The helpers either talk to the agent directly or read what the window shows, so a test can
// compare the two. They are public because the operations of AppFailureTest are plain functions
// that call them.
class AppTest : public ::testing::Test {
public:
    // As a member it is made before SetUp and destroyed after TearDown, so the window and the list
    // are gone before the sandbox is.
    TestSandbox sandbox;

    void SetUp() override {
        // Qt chooses its platform when the application object is created, so the variable is set
        // during static initialisation. A fatal failure here keeps the test body from running and
        // opening a window on a real display.
        ASSERT_TRUE(kOffscreen);
        gSeenAlerts.clear();
        gChooserScript = ChooserScript();
        gCursorsSet.clear();
        ToolkitSetCursorObserver(RecordCursor, nullptr);
        ToolkitSetAlertObserver(RecordAlert, nullptr);
        ToolkitSetChooserObserver(AnswerChooser, nullptr);
        GestaltSetSystemVersionForTesting(0);
    }

    void TearDown() override {
        // The observers go first, so that the cleanup below, which sets the arrow cursor itself,
        // is not recorded.
        ToolkitSetAlertObserver(nullptr, nullptr);
        ToolkitSetChooserObserver(nullptr, nullptr);
        ToolkitSetCursorObserver(nullptr, nullptr);
        (void)SetThemeCursor(kThemeArrowCursor);
        GestaltSetSystemVersionForTesting(0);
        DisposeWindow(gMainWindow);
        // The globals are cleared along with the window. A test that expects no window checks for
        // null, and a stale control would point into a window that is gone.
        gMainWindow = NULL;
        gAddHiddenControl = NULL;
        gDataControl = NULL;
        // The list is held by the application's global and not by the window, so disposing of the
        // window does not release it. It can be null when no list was ever read.
        PLQRelease(gItems);
        gItems = NULL;
    }

    void AddLoginItem(const std::string &path, bool hidden) {
        // Goes to the agent directly, behind the window's back: the row appears only when the
        // window next reads the list. Items are appended, so the order of the calls is the order
        // of the rows.
        PLURLRef url = PLURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path.data(),
                                                               (PLIndex)path.size(), false);
        ASSERT_NE(url, nullptr);
        ASSERT_EQ(QVAddURLAtEnd(url, hidden), noErr);
        PLRelease(url);
    }

    int AgentItemCount() {
        PLArrayRef items = NULL;
        // Stays -1 when the agent cannot be asked, which keeps a failure apart from an empty list.
        int count = -1;
        if (QVCopyLoginItems(&items) == noErr) {
            count = (int)PLArrayGetCount(items);
            PLRelease(items);
        }
        return count;
    }

    void StartWindow() {
        // Builds the window without QuarvelTestMain and without an event loop. An agent must be
        // registered beforehand if the first read of the items is to succeed.
        ASSERT_EQ(SetupUserInterface(), noErr);
        ASSERT_NE(gDataControl, nullptr);
    }

    // Looked up on each call through gDataControl, so it is of use only after StartWindow.
    QAbstractItemView *View() { return ToolkitGetListView(gDataControl); }

    int ShownRows() { return View()->model()->rowCount(); }

    // The text the view shows at a view row and column (0 URL, 1 hidden).
    std::string CellText(int viewRow, int column) {
        // Goes through the view's own model, so the row is a position on screen and follows the
        // current sort order, unlike the index HeldURL takes.
        QAbstractItemModel *model = View()->model();
        return model->data(model->index(viewRow, column)).toString().toStdString();
    }

    std::string HeldURL(PLIndex index) {
        // The index counts from 0 in gItems, the list as the agent gave it, whatever order the
        // view shows. gItems must be held and the index within it. Neither value is released here,
        // since both still belong to the list.
        auto item = (PLDictionaryRef)PLArrayGetValueAtIndex(gItems, index);
        auto url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
        return PLStringGetCStringPtr(PLURLGetString(url));
    }

    void SelectViewRows(const std::vector<int> &viewRows) {
        QAbstractItemView *view = View();
        // The earlier selection is dropped first, then the rows are added one by one in the order
        // given, so {2, 1} selects the lower row on screen before the upper one.
        view->selectionModel()->clearSelection();
        for (int row : viewRows) {
            view->selectionModel()->select(view->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    void RunAdd() {
        DoAddTest();
        // The chooser is answered from the event loop, not inside DoAddTest. The wait ends on
        // calls > 0, so a test that runs this twice must reset gChooserScript in between, or the
        // second wait would end at once. The extra pass below handles what the answer has queued.
        ASSERT_TRUE(ProcessEventsUntil([] { return gChooserScript.calls > 0; }));
        QCoreApplication::processEvents();
    }

    void ForgetAgent() {
        // The registration goes before the running agent is killed, so that a request made
        // afterwards finds neither a process to ask nor an entry to start one from.
        unlink((sandbox.dataDirs + "/applications/quarvel-tolvane.desktop").c_str());
        sandbox.KillServing('tolv');
    }
};

// ---- start-up ------------------------------------------------------------------------

TEST_F(AppTest, VersionCheckAcceptsTenTwoAndRefusesOlder) {
    // The version holds its digits in hexadecimal places: 0x1020 is 10.2.0. 0x101F is the largest
    // number below it, so the limit is tested from both sides.
    const struct {
        int32_t version;
        bool starts;
    } cases[] = {{0x1020, true}, {0x101F, false}, {0x0900, false}, {0x1040, true}};

    sandbox.UseAgent();
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.version);
        gSeenAlerts.clear();
        GestaltSetSystemVersionForTesting(testCase.version);
        // Quit once the event loop runs.
        QTimer::singleShot(0, [] {
            // A zero timer cannot fire before events are handled, so this command reaches the loop
            // that a successful start enters. Without it QuarvelTestMain would not return.
            HICommand quit = {};
            quit.commandID = kHICommandQuit;
            (void)ProcessHICommand(&quit);
        });
        // The exit code is 0 whether the start is refused or not, so only the alert and the window
        // tell the two apart.
        EXPECT_EQ(QuarvelTestMain(), 0);
        if (testCase.starts) {
            EXPECT_TRUE(gSeenAlerts.empty());
            EXPECT_NE(gMainWindow, nullptr);
        } else {
            ASSERT_EQ(gSeenAlerts.size(), 1u);
            EXPECT_EQ(gSeenAlerts[0].kind, kAlertStopAlert);
            EXPECT_EQ(gSeenAlerts[0].message, "QuarvelTest requires Veyra 10.2 or later.");
            EXPECT_EQ(gSeenAlerts[0].explanation, "");
            EXPECT_EQ(gMainWindow, nullptr);
        }
        // The window outlives QuarvelTestMain, as the check above shows. Each case has to dispose
        // of its own, or a refused start after it would still find gMainWindow set.
        DisposeWindow(gMainWindow);
        gMainWindow = NULL;
        // A refused start can return without running the loop, which leaves its quit timer
        // pending. It is spent here, so that it cannot end the loop of the next case.
        QCoreApplication::processEvents();
    }
}

TEST_F(AppTest, MissingInterfaceDescriptionGivesOneAlertAndNoWindow) {
    sandbox.UseAgent();
    UnloadInterfaceDescription();
    // The result is kept and the description loaded again before anything is checked, because a
    // failed assertion leaves the test and would leave the resource missing for the tests after
    // it.
    int result = QuarvelTestMain();
    LoadInterfaceDescription();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(gMainWindow, nullptr);
    ASSERT_EQ(gSeenAlerts.size(), 1u);
    EXPECT_EQ(gSeenAlerts[0].kind, kAlertStopAlert);
    EXPECT_EQ(gSeenAlerts[0].message, "Quarvel got an error.");
    EXPECT_EQ(gSeenAlerts[0].explanation, std::to_string(kToolkitErrDescriptionNotFound));
}

TEST_F(AppTest, UnreadableItemsAtStartShowAlertBeforeAnEmptyWindow) {
    // No agent is registered: the items cannot be read.
    StartWindow();
    ASSERT_EQ(gSeenAlerts.size(), 1u);
    EXPECT_EQ(gSeenAlerts[0].message, "Quarvel got an error.");
    EXPECT_EQ(gSeenAlerts[0].explanation, std::to_string(kStatusApplicationNotFound));
    // The flag was taken when the alert came up. False here and a visible window on the next line
    // together prove the order: first the alert, then the window.
    EXPECT_FALSE(gSeenAlerts[0].windowVisible);
    EXPECT_TRUE(ToolkitGetWindowWidget(gMainWindow)->isVisible());
    EXPECT_EQ(gItems, nullptr);
    EXPECT_EQ(ShownRows(), 0);

    // The application runs normally once the agent can be reached.
    sandbox.UseAgent();
    AddLoginItem(sandbox.MakeFile("one"), false);
    DoRefresh();
    // Still the one alert from the start, so neither the refresh nor its result raised another.
    EXPECT_EQ(gSeenAlerts.size(), 1u);
    EXPECT_EQ(ShownRows(), 1);
}

// ---- the list ------------------------------------------------------------------------

TEST_F(AppTest, RefreshShowsTheAgentsItemsInOrder) {
    sandbox.UseAgent();
    StartWindow();
    EXPECT_TRUE(gSeenAlerts.empty());  // an empty list is no error
    EXPECT_EQ(ShownRows(), 0);

    std::string first = sandbox.MakeFile("first"), second = sandbox.MakeFile("second");
    AddLoginItem(first, true);
    AddLoginItem(second, false);
    PLArrayRef before = gItems;
    // The extra reference keeps the old list alive across the refresh. Otherwise a new list could
    // be allocated at the same address, and the comparison of pointers below would prove nothing.
    PLRetain(before);
    DoRefresh();

    ASSERT_EQ(ShownRows(), 2);
    EXPECT_NE(gItems, before);  // a new list replaced the old one
    PLRelease(before);
    EXPECT_EQ(CellText(0, 0), "file://" + first);
    EXPECT_EQ(CellText(0, 1), "yes");
    EXPECT_EQ(CellText(1, 0), "file://" + second);
    EXPECT_EQ(CellText(1, 1), "no");
    EXPECT_TRUE(gSeenAlerts.empty());
}

// The URL column takes the free width, Hidden fits its text; a URL too long for
// its cell is cut in the middle, so that the file name shows, and the whole URL is
// the cell's tooltip.
TEST_F(AppTest, LongURLsAreCutInTheMiddleAndWholeInTheirTooltip) {
    sandbox.UseAgent();
    std::string folder = sandbox.root + "/" + std::string(120, 'f');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string path = folder + "/the name that matters.txt";
    std::ofstream(path) << "x";
    AddLoginItem(path, false);
    StartWindow();
    QWidget *window = ToolkitGetWindowWidget(gMainWindow);
    window->resize(640, 400);
    ASSERT_TRUE(ProcessEventsUntil([&] { return window->isVisible(); }));
    QCoreApplication::processEvents();

    auto *view = qobject_cast<QTreeView *>(View());
    ASSERT_NE(view, nullptr);
    QHeaderView *header = view->header();
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Stretch);
    EXPECT_EQ(header->sectionResizeMode(1), QHeaderView::ResizeToContents);
    EXPECT_EQ(header->sectionSize(0) + header->sectionSize(1), view->viewport()->width());
    QFontMetrics metrics(view->font());
    EXPECT_LT(header->sectionSize(1), metrics.horizontalAdvance("Hidden") + 40);
    EXPECT_EQ(view->textElideMode(), Qt::ElideMiddle);

    QAbstractItemModel *model = view->model();
    std::string url = "file://" + folder + "/the%20name%20that%20matters.txt";
    // The tooltip holds the URL and, beneath it, the path it names, decoded.
    EXPECT_EQ(model->data(model->index(0, 0), Qt::ToolTipRole).toString().toStdString(),
              url + "\n" + path);
    EXPECT_EQ(model->data(model->index(0, 1), Qt::ToolTipRole).toString().toStdString(), "no");
    QString shown = metrics.elidedText(QString::fromStdString(url), Qt::ElideMiddle,
                                       header->sectionSize(0));
    EXPECT_TRUE(shown.endsWith("the%20name%20that%20matters.txt")) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("file://")) << shown.toStdString();
}

// While a request waits for the agent the watch cursor is up; it is the arrow again
// before any alert shows.
TEST_F(AppTest, EveryRequestShowsTheWatchCursorUntilAnswered) {
    sandbox.UseAgent();
    std::string path = sandbox.MakeFile("item");
    StartWindow();
    // One request is one pair of watch and arrow. Opening the window reads the list once.
    EXPECT_EQ(gCursorsSet, (std::vector<ThemeCursor>{kThemeWatchCursor, kThemeArrowCursor}));

    gCursorsSet.clear();
    gChooserScript.choose = true;
    gChooserScript.paths = {path};
    RunAdd();
    // RunAdd may return before the add and its refresh are through. The wait uses >= so that a
    // surplus cursor change also ends it, and the exact comparison below then catches it.
    ASSERT_TRUE(ProcessEventsUntil([] { return gCursorsSet.size() >= 4; }));
    // The add, then the refresh.
    EXPECT_EQ(gCursorsSet, (std::vector<ThemeCursor>{kThemeWatchCursor, kThemeArrowCursor,
                                                     kThemeWatchCursor, kThemeArrowCursor}));

    gCursorsSet.clear();
    SelectViewRows({0});
    // Removal and reload are both finished when this returns, so the four changes can be compared
    // without a wait.
    DoRemoveTest();
    EXPECT_EQ(gCursorsSet, (std::vector<ThemeCursor>{kThemeWatchCursor, kThemeArrowCursor,
                                                     kThemeWatchCursor, kThemeArrowCursor}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    gCursorsSet.clear();
    // A request that fails must put the arrow back just as one that succeeds, and must do so
    // before its alert, which busyCursor shows.
    ForgetAgent();
    DoRefresh();
    EXPECT_EQ(gCursorsSet, (std::vector<ThemeCursor>{kThemeWatchCursor, kThemeArrowCursor}));
    ASSERT_EQ(gSeenAlerts.size(), 1u);
    EXPECT_FALSE(gSeenAlerts[0].busyCursor);
}

TEST_F(AppTest, CellsFollowRowIDsWhateverTheSortOrder) {
    sandbox.UseAgent();
    for (const char *name : {"banana", "cherry", "fig"}) {
        AddLoginItem(sandbox.MakeFile(name), false);
    }
    StartWindow();
    ASSERT_EQ(ShownRows(), 3);

    static_cast<QTreeView *>(View())->sortByColumn(0, Qt::DescendingOrder);
    QCoreApplication::processEvents();

    EXPECT_EQ(CellText(0, 0), "file://" + sandbox.root + "/fig");
    EXPECT_EQ(CellText(2, 0), "file://" + sandbox.root + "/banana");
    for (int viewRow = 0; viewRow < 3; viewRow++) {
        // An item ID is the index in gItems plus 1 and stays with its item when the view is
        // sorted. Sorted downwards, fig is at view row 0 but has ID 3, so its cell must match
        // HeldURL(2).
        DataBrowserItemID item = ToolkitGetItemAtViewRow(gDataControl, viewRow);
        ASSERT_GE(item, 1u);
        EXPECT_EQ(CellText(viewRow, 0), HeldURL((PLIndex)item - 1));
    }
}

TEST_F(AppTest, DataCallbackAnswersNothingPastTheList) {
    sandbox.UseAgent();
    AddLoginItem(sandbox.MakeFile("only"), true);
    StartWindow();

    // The list holds one item, so ID 1 is its only row, 2 is the first past the end and UINT32_MAX
    // the largest ID there is.
    const struct {
        DataBrowserItemID item;
        DataBrowserPropertyID property;
        const char *text;  // null: no text
    } cases[] = {
        {1, 'URL ', nullptr},                   // checked below against the held list
        {1, 'hidn', "yes"},   {1, 7, nullptr},  // a property of the toolkit's own
        {2, 'URL ', nullptr}, {UINT32_MAX, 'hidn', nullptr},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.item);
        PLStringRef text = NULL;
        // Having no text to give is not an error: the call still answers noErr and leaves text
        // null.
        ASSERT_EQ(ToolkitAskItemData(gDataControl, testCase.item, testCase.property, &text), noErr);
        if (testCase.item == 1 && testCase.property == 'URL ') {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(PLStringGetCStringPtr(text), HeldURL(0));
        } else if (testCase.text != nullptr) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(PLStringGetCStringPtr(text), testCase.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        PLQRelease(text);
    }

    // Row ID 0 is no row: asking for it is a programming error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The assertion ends the process, so the statement runs in a child. In the threadsafe style
    // that child runs this test again from its beginning, so the steps above must bear repeating.
    // The pattern names QuarvelTest.cpp because that source is included here.
    EXPECT_DEATH(
        {
            PLStringRef text = NULL;
            (void)ToolkitAskItemData(gDataControl, 0, 'URL ', &text);
        },
        "QuarvelTest.cpp:[0-9]+: failed assertion `item != kDataBrowserNoItem'");
}

// ---- remove --------------------------------------------------------------------------

TEST_F(AppTest, RemoveTakesTheFirstSelectedItemThenReloads) {
    // First means topmost in the list, not selected first: {2, 1} selects c before b, yet b is the
    // one removed. With all three selected only a goes.
    const struct {
        const char *name;
        std::vector<int> selectedViewRows;
        std::vector<std::string> remaining;
    } cases[] = {
        {"none selected", {}, {"a", "b", "c"}},
        {"one selected", {1}, {"a", "c"}},
        {"several selected", {2, 1}, {"a", "c"}},
        {"all selected", {0, 1, 2}, {"b", "c"}},
    };
    sandbox.UseAgent();
    StartWindow();
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Index 0 is removed each time because the items after it move up. This gives every case
        // the same three items to begin with.
        while (AgentItemCount() > 0) {
            ASSERT_EQ(QVRemove(0), noErr);
        }
        for (const char *name : {"a", "b", "c"}) {
            AddLoginItem(sandbox.MakeFile(name), false);
        }
        DoRefresh();
        SelectViewRows(testCase.selectedViewRows);
        PLArrayRef before = gItems;

        DoRemoveTest();

        EXPECT_TRUE(gSeenAlerts.empty());
        EXPECT_NE(gItems, before);  // reloaded, also when nothing was removed
        ASSERT_EQ(ShownRows(), (int)testCase.remaining.size());
        for (size_t index = 0; index < testCase.remaining.size(); index++) {
            EXPECT_EQ(CellText((int)index, 0),
                      "file://" + sandbox.root + "/" + testCase.remaining[index]);
        }
    }
}

TEST_F(AppTest, RemoveWithoutHeldListRemovesNothingAndReloads) {
    StartWindow();  // no agent yet: no list is held
    ASSERT_EQ(gItems, nullptr);
    // Drops the alert raised by the start without an agent, so that the check below speaks for the
    // removal alone.
    gSeenAlerts.clear();
    sandbox.UseAgent();
    AddLoginItem(sandbox.MakeFile("stays"), false);

    DoRemoveTest();

    EXPECT_TRUE(gSeenAlerts.empty());
    EXPECT_EQ(AgentItemCount(), 1);
    EXPECT_NE(gItems, nullptr);
    EXPECT_EQ(ShownRows(), 1);
}

// ---- add -----------------------------------------------------------------------------

TEST_F(AppTest, AddedItemIsHiddenAsTheCheckboxSays) {
    // Hidden first, then not: the second case shows that the checkbox is read for each add and
    // that the first value does not stick.
    const struct {
        int32_t checkbox;
        const char *hiddenCell;
    } cases[] = {{1, "yes"}, {0, "no"}};
    sandbox.UseAgent();
    StartWindow();
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.checkbox);
        std::string path = sandbox.MakeFile(std::string("added-") + testCase.hiddenCell);
        SetControlValue(gAddHiddenControl, testCase.checkbox);
        gChooserScript = ChooserScript();
        gChooserScript.choose = true;
        gChooserScript.paths = {path};
        // The count before is also the view row of the new item, since items are appended: row 0
        // in the first case, row 1 in the second.
        int rowsBefore = ShownRows();

        RunAdd();

        EXPECT_TRUE(gSeenAlerts.empty());
        ASSERT_EQ(ShownRows(), rowsBefore + 1);  // refreshed at once
        EXPECT_EQ(CellText(rowsBefore, 0), "file://" + path);
        EXPECT_EQ(CellText(rowsBefore, 1), testCase.hiddenCell);
    }
}

TEST_F(AppTest, AddReadsTheCheckboxWhenTheUserChooses) {
    sandbox.UseAgent();
    StartWindow();
    SetControlValue(gAddHiddenControl, 0);
    gChooserScript.choose = true;
    gChooserScript.paths = {sandbox.MakeFile("late")};
    // The checkbox is still 0 when the chooser opens and becomes 1 while it is up. A "yes" in the
    // row therefore means that the value was read after the choice.
    gChooserScript.beforeAnswer = [](void *) { SetControlValue(gAddHiddenControl, 1); };

    RunAdd();

    ASSERT_EQ(ShownRows(), 1);
    EXPECT_EQ(CellText(0, 1), "yes");
}

TEST_F(AppTest, CancelledOrUnusableChoiceAddsAndShowsNothing) {
    const struct {
        const char *name;
        bool choose;
        int pathCount;
    } cases[] = {{"cancelled", false, 0}, {"no object", true, 0}, {"two objects", true, 2}};
    sandbox.UseAgent();
    AddLoginItem(sandbox.MakeFile("existing"), false);
    StartWindow();
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        gChooserScript = ChooserScript();
        gChooserScript.choose = testCase.choose;
        for (int index = 0; index < testCase.pathCount; index++) {
            gChooserScript.paths.push_back(sandbox.MakeFile("candidate" + std::to_string(index)));
        }

        RunAdd();

        // A choice of no object or of two is dropped as quietly as a cancel: no alert, and nothing
        // reaches the agent.
        EXPECT_TRUE(gSeenAlerts.empty());
        EXPECT_EQ(AgentItemCount(), 1);
        EXPECT_EQ(ShownRows(), 1);
    }
}

// ---- a failed operation keeps what is shown --------------------------------------------

// Makes the agent unreachable, then runs an operation of the window.
struct FailingOperation {
    const char *name;
    void (*run)(AppTest *test);
};

// GoogleTest finds this by its name and prints the operation's name in its messages instead of the
// bytes of the struct.
void PrintTo(const FailingOperation &operation, std::ostream *stream) {
    *stream << operation.name;
}

class AppFailureTest : public AppTest, public ::testing::WithParamInterface<FailingOperation> {};

TEST_P(AppFailureTest, ShowsTheStatusAndKeepsTheListAndRows) {
    sandbox.UseAgent();
    AddLoginItem(sandbox.MakeFile("kept"), false);
    StartWindow();
    PLArrayRef held = gItems;

    GetParam().run(this);

    // Exactly one alert: a failed remove or add must not go on to a refresh that would fail and
    // report a second time.
    ASSERT_EQ(gSeenAlerts.size(), 1u);
    EXPECT_EQ(gSeenAlerts[0].explanation, std::to_string(kStatusApplicationNotFound));
    // Compares the pointer, not the contents: the list held before the failure must still be the
    // very same one.
    EXPECT_EQ(gItems, held);
    EXPECT_EQ(ShownRows(), 1);
}

const FailingOperation kFailingOperations[] = {
    {"Refresh",
     [](AppTest *test) {
         test->ForgetAgent();
         DoRefresh();
     }},
    {"Remove",
     [](AppTest *test) {
         // A row has to be selected so that there is something to ask the agent for; with no
         // selection the removal itself is skipped.
         test->SelectViewRows({0});
         test->ForgetAgent();
         DoRemoveTest();
     }},
    {"Add",
     [](AppTest *test) {
         gChooserScript.choose = true;
         gChooserScript.paths = {test->sandbox.MakeFile("refused")};
         gChooserScript.refcon = test;
         // The agent vanishes while the chooser is up, so it is the add itself that fails. A
         // function pointer cannot capture anything, so the test travels in refcon.
         gChooserScript.beforeAnswer = [](void *refcon) { ((AppTest *)refcon)->ForgetAgent(); };
         test->RunAdd();
     }},
};

INSTANTIATE_TEST_SUITE_P(Failing, AppFailureTest, ::testing::ValuesIn(kFailingOperations),
                         [](const ::testing::TestParamInfo<FailingOperation> &info) {
                             // GoogleTest appends this to the test's name, so each name must be
                             // unique and made of letters, digits and underscores only.
                             return std::string(info.param.name);
                         });

// ---- commands and alerts -------------------------------------------------------------

TEST_F(AppTest, CommandsReachTheirOperations) {
    sandbox.UseAgent();
    StartWindow();
    // The tests that use StartWindow bypass QuarvelTestMain, so the handler that receives the
    // commands is installed here by hand.
    ASSERT_EQ(InstallEventHandler(GetApplicationEventTarget(),
                                  NewEventHandlerUPP(ApplicationEventHandler), 1,
                                  kApplicationEvents, NULL, NULL),
              noErr);
    QWidget *window = ToolkitGetWindowWidget(gMainWindow);
    window->activateWindow();
    // Keyboard shortcuts work only in the active window, and activation arrives as an event, so it
    // is waited for before any key is sent.
    ASSERT_TRUE(ProcessEventsUntil([window] { return window->isActiveWindow(); }));

    // Refresh by F5 and Ctrl+R: an item added behind the window's back shows up.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } refreshKeys[] = {{Qt::Key_F5, Qt::NoModifier}, {Qt::Key_R, Qt::ControlModifier}};
    for (const auto &refresh : refreshKeys) {
        SCOPED_TRACE(refresh.key);
        int rows = ShownRows();
        AddLoginItem(sandbox.MakeFile("behind" + std::to_string(rows)), false);
        QTest::keyClick(View(), refresh.key, refresh.modifiers);
        // The key is delivered within keyClick and the refresh runs inside it, so the new row can
        // be checked at once.
        EXPECT_EQ(ShownRows(), rows + 1);
    }

    // Delete removes the selected item.
    SelectViewRows({0});
    QTest::keyClick(View(), Qt::Key_Delete);
    // The two refresh rounds left two items. One must be gone from the window and from the agent
    // alike.
    EXPECT_EQ(ShownRows(), 1);
    EXPECT_EQ(AgentItemCount(), 1);

    // Ctrl+O opens the chooser.
    gChooserScript.choose = false;
    QTest::keyClick(View(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(ProcessEventsUntil([] { return gChooserScript.calls == 1; }));

    // Ctrl+Q ends the event loop.
    window->activateWindow();
    ASSERT_TRUE(ProcessEventsUntil([window] { return window->isActiveWindow(); }));
    bool timedOut = false;
    // The key is sent from a timer because the loop must already be running for Ctrl+Q to end it.
    QTimer::singleShot(0, [this] { QTest::keyClick(View(), Qt::Key_Q, Qt::ControlModifier); });
    QTimer::singleShot(3000, [&timedOut] {
        timedOut = true;
        QuitApplicationEventLoop();
    });
    RunApplicationEventLoop();
    EXPECT_FALSE(timedOut);

    // About.
    HICommand command = {};
    command.commandID = 'abou';
    EXPECT_EQ(ProcessHICommand(&command), noErr);
    ASSERT_EQ(gSeenAlerts.size(), 1u);
    EXPECT_EQ(gSeenAlerts[0].kind, kAlertPlainAlert);
    EXPECT_EQ(gSeenAlerts[0].message, "TestQuarvel");
    // rfind with position 0 tests only the beginning of the text, so what follows the first
    // paragraph may change freely.
    EXPECT_EQ(gSeenAlerts[0].explanation.rfind("A simple program to test Quarvel.\r\r", 0), 0u);
}

TEST_F(AppTest, UnknownCommandIsLeftToTheToolkit) {
    // Quit is in this list on purpose: the application's handler does not take it either, and
    // passes it on like an unknown command.
    const uint32_t unknown[] = {'xxxx', 0, kHICommandQuit};
    for (uint32_t commandID : unknown) {
        SCOPED_TRACE(commandID);
        HICommand command = {};
        command.commandID = commandID;
        EventRef event = NULL;
        ASSERT_EQ(CreateCommandEvent(&command, &event), noErr);
        // The handler is called directly, so the result checked is its own and not what the
        // toolkit makes of the event afterwards.
        EXPECT_EQ(ApplicationEventHandler(NULL, event, NULL), kStatusEventNotHandled);
        ReleaseEvent(event);
    }
    EXPECT_TRUE(gSeenAlerts.empty());
}

TEST_F(AppTest, DisplayErrorShowsEveryStatusButSuccessAndCancel) {
    // Only 0 and -128, the user's cancel, stay silent. Positive values are errors as well, and the
    // two limits show that the whole signed range is printed in full.
    const struct {
        OSStatus status;
        const char *explanation;  // null: no alert
    } cases[] = {
        {0, nullptr},
        {-128, nullptr},
        {-43, "-43"},
        {-26150, "-26150"},
        {1, "1"},
        {INT32_MIN, "-2147483648"},
        {INT32_MAX, "2147483647"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.status);
        gSeenAlerts.clear();
        DisplayError(testCase.status);
        if (testCase.explanation == nullptr) {
            EXPECT_TRUE(gSeenAlerts.empty());
        } else {
            ASSERT_EQ(gSeenAlerts.size(), 1u);
            EXPECT_EQ(gSeenAlerts[0].kind, kAlertStopAlert);
            EXPECT_EQ(gSeenAlerts[0].message, "Quarvel got an error.");
            EXPECT_EQ(gSeenAlerts[0].explanation, testCase.explanation);
        }
    }
}

// ---- the program ---------------------------------------------------------------------

TEST_F(AppTest, WithoutDisplayTheProgramSaysSoOnStandardErrorAndFails) {
    // The sandbox's XDG directories are inherited; every way to a display is not.
    std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '") +
                          QUARVEL_TEST_PROGRAM_PATH + "' 2>&1";
    std::string output;
    char buffer[256];
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    int status = pclose(pipe);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(output, "QuarvelTest needs a graphical display: start it in a desktop session "
                      "(DISPLAY or WAYLAND_DISPLAY is not set).\n");
}

}  // namespace
