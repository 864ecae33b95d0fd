/*
 * Plays the user for tests of real dialogs: it finds the showing window, types, pastes and presses
 * keys or buttons in it. No window is remembered between calls; each call searches Qt's top-level
 * widgets again, and dialogs are known by the handle kept in a property. Steps given to When run
 * from the event loop, so a test sets them up before the call that blocks in a dialog. A condition
 * that never holds fails the test and closes all windows, which lets that call return.
 */
#include "gui.h"

#include "winapi/window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

// One waiting When. The deadline decides; the timeout is kept only for the failure's text.
struct Pending {
    std::function<bool()> condition;
    std::function<void()> step;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout;
};

// Checks the condition on every tick of its own timer: one timer per When, so that a When still
// fires while another one's step runs a nested loop (a message box, say).
void Poll(const std::shared_ptr<Pending>& pending)
{
    auto* timer = new QTimer(qApp);  // qApp owns it; it deletes itself when done
    QObject::connect(timer, &QTimer::timeout, timer, [pending, timer] {
        const bool holds = pending->condition();
        // The condition is read before the clock, so one that holds on a late tick still counts.
        if (!holds && Clock::now() <= pending->deadline)
            return;
        // Stopped before the step runs, or a nested loop inside the step would tick again and run
        // it twice. Deletion is put off because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        if (holds) {
            pending->step();
        } else {
            ADD_FAILURE() << "the condition of a gui::When did not hold within "
                          << pending->timeout.count() << " ms";
            CloseEverything();
        }
    });
    timer->start(1ms);
}

// The dialog's own focus widget is used, which Qt keeps even while the window is not the active
// one. With none, the dialog itself gets the key.
QWidget* KeyTarget()
{
    QDialog* dialog = OpenDialog();
    if (dialog == nullptr)
        return nullptr;
    QWidget* focus = dialog->focusWidget();
    return focus != nullptr ? focus : dialog;
}

void Press(Qt::Key key)
{
    QWidget* target = KeyTarget();
    ASSERT_NE(target, nullptr) << "no dialog is showing";
    QTest::keyClick(target, key);
}

// Returns null after a failure that does not stop the test, so callers must check the result.
QLineEdit* Edit(int id)
{
    auto* edit = Control<QLineEdit>(id);
    EXPECT_NE(edit, nullptr) << "no edit field " << id << " in a showing dialog";
    return edit;
}

} // namespace

void Post(std::function<void()> step)
{
    PostToWindowThread(std::move(step));
}

// The time runs from this call, not from the moment the event loop starts.
void When(std::function<bool()> condition, std::function<void()> step,
          std::chrono::milliseconds timeout)
{
    Poll(std::make_shared<Pending>(
        Pending{std::move(condition), std::move(step), Clock::now() + timeout, timeout}));
}

void WhenDialogOpen(std::function<void()> step)
{
    When([] { return OpenDialog() != nullptr; }, std::move(step));
}

// Handles events itself between looks, so timers and windows move on while the test waits. The
// condition is tried at least once, even with a timeout of 0. Running out of time only returns
// false; the caller must report it.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

QDialog* Dialog(HWND handle)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The property is checked first because HandleOf gives null for a widget without one, and
        // a null `handle` would then match any such widget.
        if (widget->property(kWindowHandleProperty).isValid() && HandleOf(widget) == handle)
            return qobject_cast<QDialog*>(widget);
    }
    return nullptr;
}

HWND HandleOf(const QWidget* dialog)
{
    if (dialog == nullptr || !dialog->property(kWindowHandleProperty).isValid())
        return nullptr;
    return reinterpret_cast<HWND>(dialog->property(kWindowHandleProperty).value<quintptr>());
}

HWND OpenDialogHandle()
{
    return HandleOf(OpenDialog());
}

// A handle without a record counts as ended, as does a window that is still on its way out.
bool WindowEnded(HWND window)
{
    const Window* record = FindWindowRecord(window);
    return record == nullptr || record->ending || !record->open;
}

QDialog* OpenDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->property(kWindowHandleProperty).isValid() && widget->isVisible())
            return qobject_cast<QDialog*>(widget);
    }
    return nullptr;
}

void Type(int id, std::string_view text)
{
    if (QLineEdit* edit = Edit(id)) {
        edit->setFocus();
        // Key by key with the character as the key's text: QTest's own key table knows ASCII
        // only.
        for (const QChar c : QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())))
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Goes through the clipboard, whose former text is lost. The text lands at the cursor or replaces
// the selection, not the whole field.
void Paste(int id, std::string_view text)
{
    if (QLineEdit* edit = Edit(id)) {
        QApplication::clipboard()->setText(
            QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
        edit->setFocus();
        edit->paste();
    }
}

void PressEnter()
{
    Press(Qt::Key_Return);
}

void PressEscape()
{
    Press(Qt::Key_Escape);
}

void PressCloseBox()
{
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr) << "no dialog is showing";
    dialog->close();
}

// With several boxes open, the active modal one is preferred, as it is the one that takes input.
QMessageBox* OpenMessageBox()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        return box;
    QMessageBox* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            found = box;
    }
    return found;
}

// Latin-1 gives one byte per character, the same encoding Type and Paste read.
std::string TextOf(const QMessageBox* box)
{
    return box->text().toLatin1().toStdString();
}

std::string CaptionOf(const QMessageBox* box)
{
    return box->windowTitle().toLatin1().toStdString();
}

// The box must have an OK button. It is not touched after the click, which may end it.
bool PressOk()
{
    QMessageBox* box = OpenMessageBox();
    if (box == nullptr)
        return false;
    box->button(QMessageBox::Ok)->click();
    return true;
}

// Boxes are finished with done, which needs no button. Dialogs are ended with -2 whether visible
// or not.
void CloseEverything()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            box->done(QMessageBox::Ok);
        else if (widget->property(kWindowHandleProperty).isValid())
            EndDialog(HandleOf(widget), -2);
    }
}

} // namespace gui
