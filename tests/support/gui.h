// Helpers for tests that drive real dialogs of the platform layer, with real widgets on Qt's
// offscreen platform.
//
// Link the library orvel_gui_support (tests/CMakeLists.txt). It brings its own gtest main
// (gui_main.cpp): that sets QT_QPA_PLATFORM=offscreen unless it is set already, calls
// InitCommonControls() and runs the tests, so the test thread is the window thread. Do not link
// gtest_main as well.
//
// A test calls DialogBoxParamA itself, which blocks until EndDialog; what should happen inside
// the running dialog is scheduled beforehand with Post or When, and runs inside the dialog's
// event loop (or a message box's). For example:
//
//     gui::WhenDialogOpen([] {
//         gui::Type(IDC_NODENAME, "localhost");
//         gui::PressEnter();
//     });
//     DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, SenderDlgProc, 0);
//
// How widgets are found: a dialog's top-level widget carries its HWND in the property
// "orvel_hwnd", and each control's objectName is its number in decimal, so
// dialog->findChild<QLineEdit*>("1001") is control 1001.
#pragma once

#include "winapi/winapi.h"

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace gui {

using namespace std::chrono_literals;

// Runs `step` on the window thread at the next turn of whatever event loop runs there.
void Post(std::function<void()> step);

// Runs `step` on the window thread once `condition` holds, checking it about every millisecond
// from whatever event loop runs there. When it does not hold within `timeout`, the test fails
// and everything open is ended (CloseEverything), so the test does not hang.
void When(std::function<bool()> condition, std::function<void()> step,
          std::chrono::milliseconds timeout = 10s);

// When(a dialog is showing, step): the usual start of a test's work inside a dialog.
void WhenDialogOpen(std::function<void()> step);

// Spins the window thread's events until `condition` holds. False when it did not within
// `timeout` (no failure is recorded: assert on the result).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// The dialog window of a handle, shown or not yet; null when it has none (any more).
QDialog* Dialog(HWND handle);

// The dialog window that is showing, or null.
QDialog* OpenDialog();

// The handle of a dialog window, or null for a widget that is none.
HWND HandleOf(const QWidget* dialog);

// The handle of the dialog window that is showing, or null.
HWND OpenDialogHandle();

// True once EndDialog has been called for the window (it may still show for a moment), and for
// a handle that names no window.
bool WindowEnded(HWND window);

// Control `id` of the showing dialog, or null (also when it is not a T).
template <class T = QWidget>
T* Control(int id)
{
    QDialog* dialog = OpenDialog();
    return dialog != nullptr ? dialog->findChild<T*>(QString::number(id)) : nullptr;
}

// Gives the showing dialog's edit field `id` the focus and types `text` into it key by key, as
// a user would (Latin-1). The field may refuse keys, as it does when full.
void Type(int id, std::string_view text);

// Pastes `text` into the showing dialog's edit field `id` through the clipboard.
void Paste(int id, std::string_view text);

// Keys and the close box of the showing dialog. The keys go to its focused control, or to the
// dialog itself when none has the focus.
void PressEnter();
void PressEscape();
void PressCloseBox();  // a close request, as the window's close box makes

// The message box that is showing (the innermost when several are), or null.
QMessageBox* OpenMessageBox();

// Text and caption of a box, as the 8-bit calls passed them (Latin-1).
std::string TextOf(const QMessageBox* box);
std::string CaptionOf(const QMessageBox* box);

// Presses OK on the showing message box; false when none shows. Boxes the test expects are
// declared with gui::ExpectBox (box_watcher.h); any other box fails the test.
bool PressOk();

// Presses OK on every message box and ends every dialog that is open (EndDialog with -2).
void CloseEverything();

} // namespace gui
