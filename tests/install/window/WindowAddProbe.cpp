// QuarvelTest's own code, linked as the program is (libquarvel.so.0 for every call
// it exports, the toolkit and the rest of the platform beside it), adds the path
// given on the command line through the window's chooser and prints what the list
// then holds. The chooser's file reference is made by one copy of the platform and
// read by the library: this shows that the two are the same copy.
//   window_add_probe PATH
#define QUARVEL_APPLICATION_MAIN QuarvelTestMain
#include "QuarvelTest.cpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>

static void LoadInterfaceDescription() {
    Q_INIT_RESOURCE(QuarvelTest);
}

namespace {

const char *gChosenPath = nullptr;
int gChooserCalls = 0;
int gAlerts = 0;

void AnswerChooser(NavDialogRef, ToolkitChooserAnswer *answer, void *) {
    ToolkitChooserAnswer filled = {};
    filled.choose = true;
    filled.paths[filled.count++] = gChosenPath;
    gChooserCalls++;
    *answer = filled;
}

void CountAlert(AlertType, const char *message, const char *explanation, void *) {
    fprintf(stderr, "alert: %s %s\n", message, explanation);
    gAlerts++;
}

}  // namespace

int main(int argc, char **argv) {
    int status = 1;
    if (argc == 2 && setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0) {
        gChosenPath = argv[1];
        LoadInterfaceDescription();
        ToolkitSetChooserObserver(AnswerChooser, nullptr);
        ToolkitSetAlertObserver(CountAlert, nullptr);
        if (SetupUserInterface() == noErr) {
            DoAddTest();
            QElapsedTimer timer;
            timer.start();
            while (gChooserCalls == 0 && timer.elapsed() < 5000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            QCoreApplication::processEvents();
            for (PLIndex index = 0; gItems != NULL && index < PLArrayGetCount(gItems); index++) {
                auto item = (PLDictionaryRef)PLArrayGetValueAtIndex(gItems, index);
                auto url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
                printf("%s\n", PLStringGetCStringPtr(PLURLGetString(url)));
            }
            status = gChooserCalls == 1 && gAlerts == 0 ? 0 : 1;
        }
    }
    return status;
}
