// The dialog manager and message delivery with real widgets on the offscreen platform: the
// sender's window as its template describes it, WM_INITDIALOG, the keyboard and the close box,
// posted messages (also while a message box is open), calls from a second thread, the edit
// field's width limit and GetDlgItemTextA.
#include "box_watcher.h"
#include "gui.h"
#include "resource.h"
#include "winapi/dialog_manager.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lies in the range above WM_USER that Windows leaves to applications, so TestMessages() can pick
// the tests' own messages out of a record that also holds WM_INITDIALOG and WM_COMMAND.
constexpr UINT WM_TEST = WM_USER + 1;

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool onWindowThread;
    bool insideBox;  // while a box opened by the procedure was open
};

// What the recording procedure saw; reset for every test.
struct Record {
    // The defaults of the two AtInit flags are the failing values: if WM_INITDIALOG never came,
    // existedAtInit would stay false and visibleAtInit true, and the test that reads them would
    // fail.
    HWND window = nullptr;
    bool existedAtInit = false;
    bool visibleAtInit = true;
    std::string buttonTextAtInit;
    std::vector<Message> messages;
    int boxes = 0;
    std::function<void(HWND, UINT, WPARAM, LPARAM)> onMessage;  // a test's own reaction
};

// Global because a dialog procedure is a plain function pointer and can capture nothing. The
// vector has no lock, so other threads get a copy of the window handle and leave the record to the
// window thread.
Record g_record;
std::thread::id g_windowThread;

// Notes what WM_INITDIALOG finds, then records the message, then runs the test's reaction. The
// reaction may open a box, and messages delivered meanwhile come in here again, nested in the
// outer call.
INT_PTR CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        g_record.window = window;
        const QDialog* dialog = gui::Dialog(window);
        g_record.existedAtInit = dialog != nullptr;
        g_record.visibleAtInit = dialog != nullptr && dialog->isVisible();
        char text[32];
        GetDlgItemTextA(window, IDC_CONNECT, text, sizeof text);
        g_record.buttonTextAtInit = text;
    }
    // Recorded before the reaction runs, so a reaction that counts messages counts the one it is
    // handling, and nested messages line up behind the one that opened the box. The last field is
    // taken on arrival: the message that opens a box is itself marked as outside it.
    g_record.messages.push_back(
        {message, wParam, lParam, std::this_thread::get_id() == g_windowThread, g_record.boxes > 0});
    // A reaction must not assign a new Record to g_record: that would destroy the function object
    // while it is running.
    if (g_record.onMessage)
        g_record.onMessage(window, message, wParam, lParam);
    return 0;
}

// A box from inside the procedure, counted so that messages know they came during it.
void BoxFromProcedure(HWND window, const char* text, const char* caption)
{
    // MessageBoxA returns once the box is closed, so the count stays above zero for as long as
    // messages can arrive during the box. A count, unlike a flag, would also survive one box
    // inside another.
    ++g_record.boxes;
    MessageBoxA(window, text, caption, MB_OK);
    --g_record.boxes;
}

// Blocks until somebody calls EndDialog and returns the value given there. Whatever is to end the
// dialog, a WhenDialogOpen action or g_record.onMessage, must therefore be set up before this
// call.
INT_PTR RunSender(LPARAM initParam = 0)
{
    return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, RecordingProc, initParam);
}

// The WM_COMMAND parameters the procedure got, edit-change notifications left out.
std::vector<WPARAM> Commands()
{
    std::vector<WPARAM> commands;
    for (const Message& m : g_record.messages) {
        // The high word of wParam is the notification code, the low word the control's id. Without
        // this filter, text typed by a test would add one entry per character in front of the
        // command it looks for.
        if (m.message == WM_COMMAND && HIWORD(m.wParam) != EN_CHANGE)
            commands.push_back(m.wParam);
    }
    return commands;
}

// The wParam values of the WM_TEST messages in order of arrival; posters number their messages
// there, so the result shows loss, duplicates and reordering alike.
std::vector<WPARAM> TestMessages()
{
    std::vector<WPARAM> numbers;
    for (const Message& m : g_record.messages) {
        if (m.message == WM_TEST)
            numbers.push_back(m.wParam);
    }
    return numbers;
}

// Counts Show events of dialog windows.
class ShowCounter final : public QObject {
public:
    // A filter on the application object sees the events of every object in the GUI thread, so the
    // counter can be in place before the dialog exists.
    ShowCounter() { qApp->installEventFilter(this); }
    ~ShowCounter() override { qApp->removeEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // The property tells dialog windows from child widgets and message boxes, which send Show
        // events too: a box shown during WM_INITDIALOG must leave the count at 0.
        if (event->type() == QEvent::Show && object->property("orvel_hwnd").isValid())
            ++shows;
        // False passes the event on to its target; true would swallow it and change the behaviour
        // under test.
        return false;
    }
};

class DialogManager : public testing::Test {
protected:
    void SetUp() override
    {
        // Clears the previous test's reaction as well as its messages. Tests that loop over cases
        // reset the record again themselves, and do so before they set onMessage, which the reset
        // would wipe out. The test body runs on this same thread, so its id is the window
        // thread's.
        g_record = Record{};
        g_windowThread = std::this_thread::get_id();
    }
    void TearDown() override
    {
        // A window left open here would be taken for the next test's, since the helpers look for
        // whatever dialog or box is open.
        EXPECT_EQ(gui::OpenDialog(), nullptr);
        EXPECT_EQ(gui::OpenMessageBox(), nullptr);
    }
};

// A small window of the test's own, 100 x 50 dialog units, with these controls.
DialogTemplate TestDialog(std::vector<DialogControl> controls, DWORD style = WS_POPUP | WS_CAPTION)
{
    DialogTemplate dialog;
    dialog.width = 100;
    dialog.height = 50;
    dialog.style = style;
    dialog.controls = std::move(controls);
    return dialog;
}

// Pixels of a length in dialog units by the Windows rule, for the dialog's font.
struct DialogUnits {
    // The horizontal base is the average letter width, rounded. If the 52 letters are 350 px wide,
    // 350 / 26 is 13 and (13 + 1) / 2 gives 7, where the exact average is 6.73.
    explicit DialogUnits(const QFont& font)
    {
        const QFontMetrics metrics(font);
        const int alphabet = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        baseX = (alphabet / 26 + 1) / 2;
        baseY = metrics.height();
    }
    // Four horizontal units make one baseX and eight vertical units one baseY. With baseX 7, X(10)
    // is 17.5 and rounds to 18; dividing by the integer 4 would cut it to 17.
    int X(int dlu) const { return static_cast<int>(std::lround(dlu * baseX / 4.0)); }
    int Y(int dlu) const { return static_cast<int>(std::lround(dlu * baseY / 8.0)); }
    int baseX;
    int baseY;
};

} // namespace

TEST_F(DialogManager, BuildsTheSenderWindowFromItsTemplate)
{
    gui::WhenDialogOpen([] {
        QDialog* dialog = gui::OpenDialog();
        EXPECT_EQ(dialog, gui::Dialog(g_record.window));
        EXPECT_EQ(dialog->windowTitle().toStdString(), "orvel_tx");

        // font() reports the font that was asked for, QFontInfo the one the system found for it.
        // The name is therefore checked on the request, and only the fixed pitch on the match,
        // which may be a substitute.
        EXPECT_EQ(dialog->font().family().toStdString(), "Lucida Console");
        EXPECT_EQ(dialog->font().pointSize(), 8);
        EXPECT_TRUE(QFontInfo(dialog->font()).fixedPitch()) << QFontInfo(dialog->font()).family().toStdString();

        // Expected sizes are worked out from the dialog's own font, so they hold for whichever
        // font was matched and need no fixed pixel numbers.
        const DialogUnits dlu(dialog->font());
        const QPoint screen = QGuiApplication::primaryScreen()->geometry().topLeft();
        EXPECT_EQ(dialog->pos(), screen + QPoint(dlu.X(10), dlu.Y(150)));
        EXPECT_EQ(dialog->size(), QSize(dlu.X(200), dlu.Y(100)));

        const Qt::WindowFlags flags = dialog->windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
        // Qt fixes a window's size by making its minimum and maximum equal, so any difference
        // between them means the user can resize it.
        EXPECT_NE(dialog->minimumSize(), dialog->maximumSize()) << "not resizable";

        auto* label = gui::Control<QLabel>(IDC_NODENAME_LABEL);
        auto* edit = gui::Control<QLineEdit>(IDC_NODENAME);
        auto* button = gui::Control<QPushButton>(IDC_CONNECT);
        ASSERT_NE(label, nullptr);
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(label->text().toStdString(), "Nodename:");
        EXPECT_EQ(edit->text().toStdString(), "");
        EXPECT_TRUE(edit->hasFrame());
        EXPECT_EQ(button->text().toStdString(), "Connect");
        EXPECT_TRUE(button->isDefault());
        EXPECT_EQ(label->geometry(), QRect(dlu.X(10), dlu.Y(10), dlu.X(100), dlu.Y(15)));
        EXPECT_EQ(edit->geometry(), QRect(dlu.X(10), dlu.Y(30), dlu.X(100), dlu.Y(15)));
        EXPECT_EQ(button->geometry(), QRect(dlu.X(10), dlu.Y(50), dlu.X(35), dlu.Y(15)));
        EXPECT_EQ(edit->focusPolicy(), Qt::StrongFocus);

        EndDialog(g_record.window, 0);
    });
    EXPECT_EQ(RunSender(), 0);
}

TEST_F(DialogManager, FrameFollowsTheStyleBits)
{
    struct Case {
        DWORD style;
        bool resizable, minimize, maximize, close;
    };
    // Each flag follows one style bit: WS_THICKFRAME makes the window resizable, WS_MINIMIZEBOX
    // and WS_MAXIMIZEBOX give their buttons, WS_SYSMENU the close box. The first style lacks the
    // WS_MAXIMIZEBOX bit, 0x00010000; the last has a caption and nothing more.
    const Case cases[] = {
        {0x90CE0040, true, true, false, true},  // both programs' windows
        {WS_POPUP | WS_CAPTION | WS_SYSMENU, false, false, false, true},
        {WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, true,
         true, true, true},
        {WS_POPUP | WS_CAPTION, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.style);
        const DialogTemplate dialog = TestDialog({}, c.style);
        // Capturing the loop's case by reference works because RunDialog does not return until
        // this action has ended the dialog.
        gui::WhenDialogOpen([&c] {
            QDialog* window = gui::OpenDialog();
            const Qt::WindowFlags flags = window->windowFlags();
            EXPECT_EQ(window->minimumSize() != window->maximumSize(), c.resizable);
            EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), c.minimize);
            EXPECT_EQ(flags.testFlag(Qt::WindowMaximizeButtonHint), c.maximize);
            EXPECT_EQ(flags.testFlag(Qt::WindowCloseButtonHint), c.close);
            EndDialog(g_record.window, 0);
        });
        RunDialog(dialog, RecordingProc, 0);
    }
}

TEST_F(DialogManager, InitDialogComesFirstAndBeforeTheWindowShows)
{
    // The 7 is an arbitrary result that must come back out of DialogBoxParamA, as 0x5EED must come
    // in as the lParam of WM_INITDIALOG.
    gui::WhenDialogOpen([] { EndDialog(g_record.window, 7); });
    EXPECT_EQ(RunSender(0x5EED), 7);

    ASSERT_FALSE(g_record.messages.empty());
    const Message& first = g_record.messages.front();
    EXPECT_EQ(first.message, WM_INITDIALOG);
    EXPECT_EQ(first.wParam, 0u);
    EXPECT_EQ(first.lParam, 0x5EED);
    EXPECT_TRUE(g_record.existedAtInit);
    EXPECT_FALSE(g_record.visibleAtInit);
    EXPECT_EQ(g_record.buttonTextAtInit, "Connect");  // the controls exist already
}

// A program that fails while it starts shows a box (or not) and ends the dialog from
// WM_INITDIALOG: the window never shows, the box does.
TEST_F(DialogManager, DialogEndedDuringInitDialogNeverShows)
{
    for (const bool withBox : {false, true}) {
        SCOPED_TRACE(withBox ? "with a box" : "without a box");
        g_record = Record{};
        g_record.onMessage = [withBox](HWND window, UINT message, WPARAM, LPARAM) {
            if (message != WM_INITDIALOG)
                return;
            if (withBox) {
                // The expectation has to stand before MessageBoxA is called, because that call
                // blocks until its action presses OK.
                gui::ExpectBox({"waveInOpen failed", "FAILURE", [window] {
                                    EXPECT_FALSE(gui::Dialog(window)->isVisible());
                                    gui::PressOk();
                                }});
                MessageBoxA(window, "waveInOpen failed", "FAILURE", MB_OK);
            }
            EndDialog(window, 5);
        };
        // Made anew for each pass, so that the count covers this run alone.
        ShowCounter counter;
        EXPECT_EQ(RunSender(), 5);
        EXPECT_EQ(counter.shows, 0);
    }
}

TEST_F(DialogManager, KeysButtonAndCloseBoxSendCommandsAndCloseNothing)
{
    struct Case {
        const char* name;
        std::function<void()> action;
        WPARAM command;
    };
    // BN_CLICKED is 0, so a click's wParam equals the button's id. The bare 2 is IDCANCEL, which
    // Escape and the close box send although the window has no control with that id.
    const Case cases[] = {
        {"Enter in the edit field", [] { gui::Type(IDC_NODENAME, "host"); gui::PressEnter(); },
         MAKEWPARAM(IDC_CONNECT, BN_CLICKED)},
        {"Enter", [] { gui::PressEnter(); }, MAKEWPARAM(IDC_CONNECT, BN_CLICKED)},
        {"a click on Connect", [] { gui::Control<QPushButton>(IDC_CONNECT)->click(); },
         MAKEWPARAM(IDC_CONNECT, BN_CLICKED)},
        {"Escape", [] { gui::PressEscape(); }, 2},
        {"Escape in the edit field", [] { gui::Type(IDC_NODENAME, "x"); gui::PressEscape(); }, 2},
        {"the close box", [] { gui::PressCloseBox(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_record = Record{};
        gui::WhenDialogOpen([&c] {
            c.action();
            // The procedure returns 0 for these commands and does nothing else, so a window that
            // is gone here was closed by the dialog manager. Closing is left to EndDialog.
            EXPECT_EQ(gui::OpenDialog(), gui::Dialog(g_record.window)) << "the window closed by itself";
            EndDialog(g_record.window, 0);
        });
        RunSender();
        // Comparing the whole list also catches a command sent twice, for instance by both the key
        // and the button it presses.
        EXPECT_EQ(Commands(), std::vector<WPARAM>{c.command});
    }
}

// Enter presses the default push button, and only that one: a push button that is not the
// default does not answer it, and with no default button in the window Enter is IDOK.
TEST_F(DialogManager, EnterPressesTheDefaultButtonAndIsIdOkWithoutOne)
{
    struct Case {
        const char* name;
        DWORD buttonStyle;
        WPARAM command;
    };
    // The ids tell the two routes apart: the button is 5 and the field 7, so IDOK, which is 1, can
    // come only from the fallback for a window without a default button.
    const Case cases[] = {
        {"a push button", BS_PUSHBUTTON, MAKEWPARAM(IDOK, BN_CLICKED)},
        {"a default push button", BS_DEFPUSHBUTTON, MAKEWPARAM(5, BN_CLICKED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogTemplate dialog = TestDialog({
            {ControlKind::Edit, 7, "", 5, 5, 50, 12, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 0},
            {ControlKind::Button, 5, "Go", 5, 20, 30, 12, WS_CHILD | WS_VISIBLE | WS_TABSTOP | c.buttonStyle, 0},
        });
        g_record = Record{};
        gui::WhenDialogOpen([] {
            gui::Type(7, "x");
            gui::PressEnter();
            EndDialog(g_record.window, 0);
        });
        RunDialog(dialog, RecordingProc, 0);
        EXPECT_EQ(Commands(), std::vector<WPARAM>{c.command});
    }
}

TEST_F(DialogManager, TypingSendsEditChanges)
{
    gui::WhenDialogOpen([] {
        gui::Type(IDC_NODENAME, "ab");
        EndDialog(g_record.window, 0);
    });
    RunSender();

    // Each typed character is a change of its own, so "ab" must give two notifications, not one
    // for the finished text.
    int changes = 0;
    for (const Message& m : g_record.messages)
        changes += m.message == WM_COMMAND && m.wParam == MAKEWPARAM(IDC_NODENAME, EN_CHANGE);
    EXPECT_EQ(changes, 2);
}

// Posted from another thread, messages reach the procedure on the window thread one by one in
// the order posted; also while a box that the procedure opened is open, as the sender's capture
// notifications do while it shows a warning.
TEST_F(DialogManager, PostedMessagesArriveInOrderAlsoWhileABoxIsOpen)
{
    constexpr int count = 2000;
    for (const bool withBox : {false, true}) {
        SCOPED_TRACE(withBox ? "box open" : "no box");
        g_record = Record{};
        // Atomic because the window thread sets it while the poster spins on it; refused goes the
        // other way, counted by the poster and read after the join.
        std::atomic<bool> boxShowing{false};
        std::atomic<int> refused{0};
        std::thread poster;

        g_record.onMessage = [&](HWND window, UINT message, WPARAM wParam, LPARAM) {
            if (message != WM_TEST)
                return;
            // Message 0 opens the box from inside its own handling and does not return until OK,
            // so the other 1999 can be delivered only by the event loop of the box.
            if (withBox && wParam == 0) {
                gui::ExpectBox({"sendto failed", "WARNING", [&] {
                                    boxShowing = true;
                                    // OK is pressed once all 2000 are recorded. Should messages be
                                    // held back until the box closes, this condition would never
                                    // come true.
                                    gui::When([] { return TestMessages().size() == count; },
                                              [] { gui::PressOk(); });
                                }});
                BoxFromProcedure(window, "sendto failed", "WARNING");
            }
            // With a box this holds twice: for message 1999, while the box is still open, and
            // again for message 0 when the box has closed. EndDialog thus has to cope with a
            // second call, and with ending a dialog whose box is up.
            if (static_cast<int>(TestMessages().size()) == count)
                EndDialog(window, 0);
        };
        gui::WhenDialogOpen([&] {
            // The handle is copied into the thread's closure, so that the poster does not read
            // g_record while the window thread is writing to it.
            poster = std::thread([&, window = g_record.window] {
                for (int i = 0; i < count; ++i) {
                    // Message 0 goes out alone; the rest wait until the box is up, so they are
                    // really posted during it and not already queued when it opens.
                    if (i == 1 && withBox) {
                        while (!boxShowing)
                            std::this_thread::yield();
                    }
                    // The lParam is three times the wParam, message 5 carrying 15, which shows
                    // that the two values of a message stay together.
                    if (!PostMessageA(window, WM_TEST, static_cast<WPARAM>(i), 3 * static_cast<LPARAM>(i)))
                        ++refused;
                }
            });
        });
        RunSender();
        poster.join();

        EXPECT_EQ(refused, 0);
        std::vector<WPARAM> expected(count);
        for (int i = 0; i < count; ++i)
            expected[static_cast<std::size_t>(i)] = static_cast<WPARAM>(i);
        EXPECT_EQ(TestMessages(), expected);
        for (const Message& m : g_record.messages) {
            EXPECT_TRUE(m.onWindowThread);
            if (m.message == WM_TEST) {
                EXPECT_EQ(m.lParam, static_cast<LPARAM>(3 * m.wParam));
                // Message 0 was recorded before its reaction raised the box count, so it is the
                // one message that counts as outside.
                EXPECT_EQ(m.insideBox, withBox && m.wParam != 0) << m.wParam;
            }
        }
    }
}

TEST_F(DialogManager, EndDialogFromAnotherThread)
{
    std::thread ender;
    gui::WhenDialogOpen([&] { ender = std::thread([window = g_record.window] { EndDialog(window, 42); }); });
    EXPECT_EQ(RunSender(), 42);
    ender.join();
}

// The receiver's receive thread reports a failure in a box owned by the window, waits for OK,
// then ends the dialog.
TEST_F(DialogManager, MessageBoxFromAnotherThreadShowsOnTheWindowAndWaitsForOk)
{
    std::thread receiver;
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
    gui::WhenDialogOpen([&] {
        receiver = std::thread([&, window = g_record.window] {
            result = MessageBoxA(window, "bind failed", "FAILURE", MB_OK);
            returned = true;
            EndDialog(window, 0);
        });
        // Set after the thread has started, yet in time: the box is a widget and belongs to the
        // window thread, which is busy with this action until it returns.
        gui::ExpectBox({"bind failed", "FAILURE", [&] {
            QMessageBox* box = gui::OpenMessageBox();
            EXPECT_EQ(box->parentWidget(), gui::Dialog(g_record.window));
            EXPECT_TRUE(box->isModal());
            EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
            EXPECT_EQ(box->buttons().size(), 1);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            EXPECT_TRUE(box->button(QMessageBox::Ok)->icon().isNull()) << "an icon on OK";
            EXPECT_EQ(box->font(), gui::Dialog(g_record.window)->font()) << "not the window's font";
            EXPECT_FALSE(returned) << "MessageBoxA returned before OK";
            gui::PressOk();
        }});
    });
    // The 0 comes from the receiver's EndDialog, which it reaches only after its MessageBoxA has
    // returned.
    EXPECT_EQ(RunSender(), 0);
    receiver.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, IDOK);
}

TEST_F(DialogManager, MessageBoxWithoutOwner)
{
    gui::ExpectBox({"text", "caption", [] {
        EXPECT_EQ(gui::OpenMessageBox()->parentWidget(), nullptr);
        gui::PressOk();
    }});
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OK), IDOK);
}

// Dialogs run one after another; a handle stays safe to use after its dialog ended, and reaches
// nothing any more.
TEST_F(DialogManager, HandlesOfEndedDialogsAreHarmless)
{
    gui::WhenDialogOpen([] { EndDialog(g_record.window, 0); });
    RunSender();
    // Kept apart because the record, and the handle in it, is reset below for the second dialog.
    const HWND ended = g_record.window;
    EXPECT_EQ(PostMessageA(ended, WM_TEST, 1, 0), FALSE);
    EXPECT_EQ(EndDialog(ended, 0), FALSE);
    // Starts out non-empty, so the empty string afterwards shows that the call terminates the
    // buffer even when it finds no window.
    char text[8] = "x";
    EXPECT_EQ(GetDlgItemTextA(ended, IDC_CONNECT, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    for (const HWND bogus : {HWND{}, reinterpret_cast<HWND>(0x12345678)})
        EXPECT_EQ(PostMessageA(bogus, WM_TEST, 1, 0), FALSE);

    g_record = Record{};
    gui::WhenDialogOpen([ended] {
        // A new dialog must not get the old handle's value; otherwise a late message for the ended
        // dialog would land in this one.
        EXPECT_NE(g_record.window, ended);
        EXPECT_EQ(PostMessageA(ended, WM_TEST, 1, 0), FALSE);
        EXPECT_EQ(PostMessageA(g_record.window, WM_TEST, 2, 0), TRUE);
        // PostMessageA returns before the message is delivered, so the dialog has to stay open
        // until it arrives. Only the 2 may be in the record then.
        gui::When([] { return !TestMessages().empty(); }, [] { EndDialog(g_record.window, 0); });
    });
    RunSender();
    EXPECT_EQ(TestMessages(), std::vector<WPARAM>{2});
}

// Without ES_AUTOHSCROLL the field takes only what fits its width, typed or pasted: a paste goes
// in as far as it fits, at the cursor, and the rest of it (its end) is dropped; a full field
// takes nothing more. With ES_AUTOHSCROLL, the text scrolls and the field takes everything.
TEST_F(DialogManager, EditFieldTakesOnlyWhatFitsItsWidth)
{
    const std::string longText(200, 'W');
    gui::WhenDialogOpen([&] {
        auto* edit = gui::Control<QLineEdit>(IDC_NODENAME);
        gui::Type(IDC_NODENAME, longText);
        // What fits is the measure for the rest of the test. The font has a fixed pitch, so the
        // same number of characters fits whether they are W, x or a mixture.
        const std::string taken = edit->text().toStdString();
        EXPECT_GT(taken.size(), 5u);
        EXPECT_LT(taken.size(), longText.size());
        EXPECT_EQ(taken, longText.substr(0, taken.size()));
        EXPECT_LT(edit->fontMetrics().horizontalAdvance(edit->text()), edit->contentsRect().width());

        gui::Type(IDC_NODENAME, "i");  // nothing more goes in
        EXPECT_EQ(edit->text().toStdString(), taken);

        // Pasted into the empty field: as far as typing goes, and it is the paste's beginning
        // that stays.
        const std::string paste = "start-" + std::string(200, 'x') + "-end";
        edit->clear();
        gui::Paste(IDC_NODENAME, paste);
        EXPECT_EQ(edit->text().toStdString(), paste.substr(0, taken.size()))
            << "a paste that does not fit must keep its beginning";
        const std::string full = edit->text().toStdString();
        // The count of recorded messages stands in for EN_CHANGE: a paste that puts nothing in
        // must not report a change either.
        const std::size_t changes = g_record.messages.size();
        gui::Paste(IDC_NODENAME, "xyz");  // full: nothing goes in, and nothing is reported
        EXPECT_EQ(edit->text().toStdString(), full);
        EXPECT_EQ(g_record.messages.size(), changes);

        // Pasted between two characters: those stay where they are, the paste fills the room.
        edit->clear();
        gui::Type(IDC_NODENAME, "ab");
        // The cursor stands between a and b. If 14 characters fit, 12 of the paste go in, making
        // "a" + 12 + "b", and the cursor ends at 13, behind the pasted part and before the b.
        edit->setCursorPosition(1);
        gui::Paste(IDC_NODENAME, paste);
        const std::string between = edit->text().toStdString();
        EXPECT_EQ(between.size(), taken.size()) << between;
        EXPECT_EQ(between, "a" + paste.substr(0, taken.size() - 2) + "b")
            << "a paste that does not fit must keep its beginning";
        EXPECT_EQ(edit->cursorPosition(), static_cast<int>(taken.size()) - 1);

        edit->clear();
        // Short enough to fit, so it must go in whole: the limit cuts nothing that has room.
        gui::Paste(IDC_NODENAME, "127.0.0.1");
        EXPECT_EQ(edit->text().toStdString(), "127.0.0.1");
        EndDialog(g_record.window, 0);
    });
    RunSender();

    const DialogTemplate scrolling = TestDialog(
        {{ControlKind::Edit, 7, "", 5, 5, 50, 12, WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 0}});
    gui::WhenDialogOpen([&] {
        gui::Type(7, longText);
        EXPECT_EQ(gui::Control<QLineEdit>(7)->text().toStdString(), longText);
        EndDialog(g_record.window, 0);
    });
    RunDialog(scrolling, RecordingProc, 0);
}

TEST_F(DialogManager, GetDlgItemTextCopiesAtMostOneLessThanTheBuffer)
{
    struct Case {
        std::string text;
        int max;
        UINT copied;
    };
    // The limit includes the terminating zero: of 128 characters into 128 bytes, 127 are copied,
    // and a limit of 1 leaves room for the zero alone.
    const Case cases[] = {
        {"", 128, 0},
        {"localhost", 128, 9},
        {std::string(127, 'a'), 128, 127},
        {std::string(128, 'b'), 128, 127},
        {std::string(300, 'c'), 128, 127},
        {"abc", 1, 0},
        {"caf\xE9", 128, 4},  // Latin-1: one byte per character
    };
    gui::WhenDialogOpen([&] {
        auto* edit = gui::Control<QLineEdit>(IDC_NODENAME);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.text.size() << " characters into " << c.max);
            // Set directly, not typed: the field is 100 dialog units wide, about 25 characters of
            // a fixed-pitch font, so typing could not get the long texts in.
            edit->setText(QString::fromLatin1(c.text.data(), static_cast<qsizetype>(c.text.size())));
            char buffer[400];
            // The buffer is larger than any limit in the table and filled with a marker, so the
            // byte at index max shows whether the call wrote beyond what it was allowed.
            std::memset(buffer, '#', sizeof buffer);
            EXPECT_EQ(GetDlgItemTextA(g_record.window, IDC_NODENAME, buffer, c.max), c.copied);
            EXPECT_EQ(std::string(buffer, c.copied), c.text.substr(0, c.copied));
            EXPECT_EQ(buffer[c.copied], '\0');
            EXPECT_EQ(buffer[c.max], '#') << "wrote past the buffer";
        }
        // With a size of 0 there is no room even for the terminating zero, so the byte must stay
        // as it was.
        char untouched = '#';
        EXPECT_EQ(GetDlgItemTextA(g_record.window, IDC_NODENAME, &untouched, 0), 0u);
        EXPECT_EQ(untouched, '#');

        char text[32];
        EXPECT_EQ(GetDlgItemTextA(g_record.window, IDC_NODENAME_LABEL, text, sizeof text), 9u);
        EXPECT_STREQ(text, "Nodename:");
        // No control has this id. The buffer still holds "Nodename:" from the call before, so the
        // empty string shows that it was cleared.
        EXPECT_EQ(GetDlgItemTextA(g_record.window, 4242, text, sizeof text), 0u);
        EXPECT_STREQ(text, "");
        EndDialog(g_record.window, 0);
    });
    RunSender();
}

TEST_F(DialogManager, GetDlgItemTextFromAnotherThread)
{
    std::thread reader;
    std::atomic<bool> done{false};
    std::string text;
    gui::WhenDialogOpen([&] {
        reader = std::thread([&, window = g_record.window] {
            char buffer[32];
            GetDlgItemTextA(window, IDC_CONNECT, buffer, sizeof buffer);
            text = buffer;
            done = true;
        });
        // Waiting by condition keeps the window thread handling events, which the reader's call
        // may depend on; a join here would stop it. The text is a plain string, read only after
        // the join below.
        gui::When([&] { return done.load(); }, [] { EndDialog(g_record.window, 0); });
    });
    RunSender();
    reader.join();
    EXPECT_EQ(text, "Connect");
}
