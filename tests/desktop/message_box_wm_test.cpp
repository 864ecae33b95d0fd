// Message boxes under a real window manager: openbox on a private X server (with_x.sh), Qt's
// xcb platform. Every message the programs show, under either caption, must leave openbox room
// to draw the caption whole in its title bar: the width openbox gives the caption (its label
// window, inside the title bar of the box's frame) is read from the X server and compared with
// the caption's width in openbox's title font ("sans" 8 pt bold, from Debian's
// /etc/xdg/openbox/rc.xml, or in the size ORVEL_TEST_TITLE_FONT_SIZE gives it: a larger title
// font makes a taller title bar with bigger buttons, and a wider caption).
//
// The OK button must carry no icon (ctest runs this under Qt's GNOME theme, which gives standard
// buttons icons) and the box the font of the window that owns it.
//
// Each box is shown twice: owned by the sender's window while it shows, and from WM_INITDIALOG,
// before the window shows and is framed, as the programs' start-up failures are.
#include "box_watcher.h"
#include "gui.h"
#include "process.h"
#include "program_boxes.h"
#include "resource.h"

#include <QAbstractButton>
#include <QFontInfo>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct XWindow {
    int depth = 0;  // 1 for a child of the window asked about, 2 for a grandchild
    unsigned long id = 0;
    int width = 0, height = 0, x = 0, y = 0;
};

// The window tree below `id`, as xwininfo -tree lists it: "   0xID NAME: (CLASS)  WxH+X+Y  +AX+AY",
// indented by three spaces a level.
std::vector<XWindow> TreeBelow(unsigned long id)
{
    std::vector<XWindow> windows;
    std::istringstream lines(CommandOutput("xwininfo -tree -id " + std::to_string(id) + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos || indent < 5 || line.compare(indent, 2, "0x") != 0)
            continue;
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string word; words >> word;)
            tokens.push_back(word);
        if (tokens.size() < 3)
            continue;
        XWindow w;
        w.depth = (static_cast<int>(indent) - 2) / 3;
        w.id = std::stoul(tokens.front(), nullptr, 16);
        if (std::sscanf(tokens[tokens.size() - 2].c_str(), "%dx%d%d%d", &w.width, &w.height, &w.x, &w.y) != 4)
            continue;
        windows.push_back(w);
    }
    return windows;
}

unsigned long ParentOf(unsigned long id)
{
    const std::string out = CommandOutput("xwininfo -tree -id " + std::to_string(id) + " 2>/dev/null");
    const std::string key = "Parent window id: ";
    const std::size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + key.size()), nullptr, 16);
}

struct Frame {
    int clientWidth = 0;
    int top = 0;    // the frame's top: openbox's title bar and border
    int label = 0;  // the width openbox gives the caption
};

// The frame openbox has put around client window `id`, once it has: the title bar is the
// frame's child as wide as the client at the top, and the caption's label the title bar's
// child that is neither a square (the window icon, the buttons) nor a sliver (the handles).
std::optional<Frame> FrameOf(unsigned long id)
{
    const std::string extents = CommandOutput("xprop -id " + std::to_string(id) + " _NET_FRAME_EXTENTS 2>/dev/null");
    const std::size_t values = extents.find("= ");
    int left = 0, right = 0, top = 0, bottom = 0;
    if (values == std::string::npos ||
        std::sscanf(extents.c_str() + values, "= %d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
        return std::nullopt;
    Frame frame;
    frame.top = top;
    const unsigned long frameWindow = ParentOf(id);
    const std::vector<XWindow> tree = TreeBelow(frameWindow);
    for (const XWindow& w : tree) {
        if (w.id == id)
            frame.clientWidth = w.width;
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const XWindow& title = tree[i];
        if (title.depth != 1 || title.width != frame.clientWidth || title.y > 2 || title.height < 8)
            continue;
        for (std::size_t j = i + 1; j < tree.size() && tree[j].depth == 2; ++j) {
            const XWindow& w = tree[j];
            const bool square = w.width == w.height;
            const bool sliver = w.height <= 3 || w.height >= title.height || w.width <= 4;
            if (!square && !sliver && w.width < 10000)  // 65512 and such: no room at all
                frame.label = std::max(frame.label, w.width);
        }
        return frame;
    }
    return std::nullopt;
}

// openbox's title font as Debian configures it, or in the size x_server.sh gave openbox.
QFont TitleFont()
{
    QFont font(QStringLiteral("Sans"));
    const char* size = std::getenv("ORVEL_TEST_TITLE_FONT_SIZE");
    font.setPointSize(size != nullptr && *size != '\0' ? std::atoi(size) : 8);
    font.setBold(true);
    return font;
}

struct Case {
    std::string text;
    const char* caption;
    bool ownerShown;
};

// Every text the programs show (program_boxes.h), under either caption.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const ProgramBox& box : kProgramBoxes) {
        for (const char* caption : {"FAILURE", "WARNING"}) {
            cases.push_back({std::string(box.text), caption, true});
            cases.push_back({std::string(box.text), caption, false});
        }
    }
    return cases;
}

struct Seen {
    bool shown = false;
    Frame frame;
    int captionWidth = 0;
    int textWidth = 0, textNeeds = 0;
    bool okHasIcon = true;
    QString boxFamily, dialogFamily;
};

Seen g_seen;
const Case* g_case = nullptr;

// Waits until openbox has framed the box at its final width, notes what it found and presses OK.
void MeasureOpenBox(HWND window)
{
    QMessageBox* box = gui::OpenMessageBox();
    g_seen.shown = true;
    g_seen.captionWidth = QFontMetrics(TitleFont()).horizontalAdvance(box->windowTitle());
    const unsigned long id = box->winId();
    // Framed, with Qt aware of the frame (the box may widen then), and openbox's title bar as
    // wide as the box is now.
    gui::WaitUntil([&] {
        if (box->windowHandle()->frameMargins().top() <= 0)
            return false;
        const std::optional<Frame> frame = FrameOf(id);
        if (frame)
            g_seen.frame = *frame;
        return frame && frame->clientWidth == box->width();
    }, 20s);
    // A box framed before Qt knew its frame widens once Qt hears of it: time for that, done as
    // soon as openbox leaves the caption room enough.
    gui::WaitUntil([&] {
        const std::optional<Frame> frame = FrameOf(id);
        if (frame && frame->clientWidth == box->width())
            g_seen.frame = *frame;
        return g_seen.frame.label >= g_seen.captionWidth;
    }, 5s);
    const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label != nullptr) {
        g_seen.textWidth = label->width();
        g_seen.textNeeds = label->sizeHint().width();
    }
    g_seen.okHasIcon = !box->button(QMessageBox::Ok)->icon().isNull();
    g_seen.boxFamily = QFontInfo(box->font()).family();
    g_seen.dialogFamily = QFontInfo(gui::Dialog(window)->font()).family();
    gui::PressOk();
}

void ShowBox(HWND window)
{
    gui::ExpectBox({g_case->text, g_case->caption, [window] { MeasureOpenBox(window); }});
    MessageBoxA(window, g_case->text.c_str(), g_case->caption, MB_OK);
}

INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG) {
        if (!g_case->ownerShown) {
            ShowBox(window);
            EndDialog(window, 0);
        } else {
            gui::WhenDialogOpen([window] {
                gui::WaitUntil([window] { return gui::Dialog(window)->windowHandle()->frameMargins().top() > 0; }, 10s);
                ShowBox(window);
                EndDialog(window, 0);
            });
        }
    }
    return 0;
}

TEST(MessageBoxUnderAWindowManager, EveryCaptionFitsItsTitleBar)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under tests/desktop/with_x.sh";
    SCOPED_TRACE(testing::Message() << "title font: " << QFontInfo(TitleFont()).family().toStdString());
    for (const Case& c : Cases()) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" under " << c.caption
                                        << (c.ownerShown ? ", window shown" : ", from WM_INITDIALOG"));
        g_case = &c;
        g_seen = Seen{};
        DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, Procedure, 0);
        ASSERT_TRUE(g_seen.shown);
        std::printf("%-22s %-8s %-20s box %3d px, title bar %2d px, caption room %3d px, caption %2d px\n",
                    c.text.c_str(), c.caption, c.ownerShown ? "window shown" : "from WM_INITDIALOG",
                    g_seen.frame.clientWidth, g_seen.frame.top, g_seen.frame.label, g_seen.captionWidth);
        EXPECT_GE(g_seen.frame.label, g_seen.captionWidth)
            << "openbox cuts the caption: box " << g_seen.frame.clientWidth << " px wide, title bar "
            << g_seen.frame.top << " px high, room for the caption " << g_seen.frame.label
            << " px, the caption needs " << g_seen.captionWidth << " px";
        EXPECT_GE(g_seen.textWidth, g_seen.textNeeds) << "the text is cut";
        EXPECT_FALSE(g_seen.okHasIcon);
        EXPECT_EQ(g_seen.boxFamily.toStdString(), g_seen.dialogFamily.toStdString());
    }
}

} // namespace
