// The cursor: the watch while the program waits, the arrow otherwise. See Toolkit.h.
#include <QApplication>
#include <QCursor>

#include "ToolkitPrivate.h"

static bool gWatchShown = false;

// Qt applies an override cursor to every window at once and tells the window
// system then, so the watch shows although the program's thread is busy.
OSStatus SetThemeCursor(ThemeCursor cursor) {
    OSStatus err = noErr;

    if (cursor != kThemeArrowCursor && cursor != kThemeWatchCursor) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = EnsureApplication();
    }
    if (err == noErr) {
        bool watch = cursor == kThemeWatchCursor;
        if (watch && !gWatchShown) {
            QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        } else if (!watch && gWatchShown) {
            QApplication::restoreOverrideCursor();
        }
        gWatchShown = watch;
        if (gCursorObserver != nullptr) {
            gCursorObserver(cursor, gCursorObserverRefcon);
        }
    }
    return err;
}
