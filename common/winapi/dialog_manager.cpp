// The dialog manager on Qt Widgets: InitCommonControls, DialogBoxParamA, EndDialog, MessageBoxA
// and GetDlgItemTextA.
//
// The window is built from the program's dialog template. Sizes and positions in dialog units
// become pixels by the dialog font's base units, as Windows reckons them: the average width of
// "A".."Z" "a".."z" and the font's height, x = dlu * baseX / 4 and y = dlu * baseY / 8.
//
// Text crosses the 8-bit calls as Latin-1: one byte is one character, both ways. Controls have
// no handles of their own here: WM_COMMAND from a control carries lParam 0, and WM_INITDIALOG's
// wParam is 0. DialogBoxParamA's owner is not used (both programs pass none): the window is
// placed from the screen's top-left corner.
#include "dialog_manager.h"
#include "application.h"
#include "program_identity.h"
#include "window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QThread>
#include <QTimer>
#include <QValidator>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

QString FromAnsi(const char* text)
{
    return text == nullptr ? QString() : QString::fromLatin1(text);
}

QString FromAnsi(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// ---- Dialog units -------------------------------------------------------------------------------

struct BaseUnits {
    int x;
    int y;
};

BaseUnits BaseUnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int alphabet =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(alphabet / 26 + 1) / 2, metrics.height()};
}

int MulDiv(int number, int numerator, int denominator)
{
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

QRect ToPixels(BaseUnits units, int x, int y, int width, int height)
{
    return {MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(width, units.x, 4),
            MulDiv(height, units.y, 8)};
}

QFont DialogFont(const DialogTemplate& dialog)
{
    if (!dialog.hasFont)
        return QApplication::font();
    QFont font(FromAnsi(dialog.font.face));
    font.setStyleHint(QFont::Monospace);  // the face is rarely there; a fixed-pitch one stands in
    font.setPointSize(std::max(1, dialog.font.pointSize));
    if (dialog.font.weight != FW_DONTCARE)
        font.setWeight(static_cast<QFont::Weight>(std::clamp(dialog.font.weight, 1, 1000)));
    font.setItalic(dialog.font.italic);
    return font;
}

// ---- Controls -----------------------------------------------------------------------------------

// An edit field without ES_AUTOHSCROLL takes only as much text as its visible width shows. What
// the user puts in (typed, pasted or dropped) goes in as far as it fits and the rest is dropped:
// a key pressed in a full field changes nothing, a long paste leaves its beginning. Text set by
// the program (setText) is taken whole, as the system's field takes WM_SETTEXT.
class FitsWidth final : public QValidator {
public:
    explicit FitsWidth(QLineEdit* edit) : QValidator(edit), edit_(edit), before_(edit->text())
    {
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { before_ = text; });
    }

    State validate(QString& text, int& cursor) const override
    {
        if (Fits(text))
            return Acceptable;
        // The user's change has just put its characters before the cursor (the modified flag is
        // the user's: setText clears it).
        const qsizetype added = text.size() - before_.size();
        if (!edit_->isModified() || added <= 0 || cursor < added)
            return Invalid;
        for (qsizetype kept = added - 1; kept > 0; --kept) {
            QString shorter = text;
            shorter.remove(cursor - (added - kept), added - kept);
            if (Fits(shorter)) {
                text = shorter;
                cursor -= static_cast<int>(added - kept);
                return Acceptable;
            }
        }
        return Invalid;  // not one character more fits: the field stays as it was
    }

private:
    bool Fits(const QString& text) const { return edit_->fontMetrics().horizontalAdvance(text) <= VisibleWidth(); }

    // The width QLineEdit draws text in without scrolling it.
    int VisibleWidth() const
    {
        QStyleOptionFrame option;
        option.initFrom(edit_);
        option.rect = edit_->contentsRect();
        option.lineWidth =
            edit_->hasFrame() ? edit_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit_) : 0;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        const QRect contents = edit_->style()
                                   ->subElementRect(QStyle::SE_LineEditContents, &option, edit_)
                                   .marginsRemoved(edit_->textMargins());
        constexpr int innerMargin = 2;  // QLineEdit's own, on either side
        constexpr int cursorWidth = 1;  // the cursor after the last character stays in view too
        return contents.width() - 2 * innerMargin - cursorWidth;
    }

    QLineEdit* edit_;
    QString before_;  // the text before the change being checked
};

Qt::Alignment HorizontalAlignment(DWORD style)
{
    // SS_ and ES_ share the values for left (0), centre (1) and right (2).
    if ((style & 0x3) == SS_CENTER)
        return Qt::AlignHCenter;
    if ((style & 0x3) == SS_RIGHT)
        return Qt::AlignRight;
    return Qt::AlignLeft;
}

// ---- The dialog window --------------------------------------------------------------------------

class DialogWidget final : public QDialog {
public:
    DialogWidget(Window& window, const DialogTemplate& dialog) : window_(window)
    {
        setProperty(kWindowHandleProperty, QVariant::fromValue(reinterpret_cast<quintptr>(window.handle)));
        setWindowTitle(FromAnsi(dialog.caption));
        setWindowFlags(FrameFlags(dialog.style));
        setFont(DialogFont(dialog));

        const BaseUnits units = BaseUnitsOf(font());
        const QRect frame = ToPixels(units, dialog.x, dialog.y, dialog.width, dialog.height);
        const QScreen* screen = QGuiApplication::primaryScreen();
        move((screen != nullptr ? screen->geometry().topLeft() : QPoint()) + frame.topLeft());
        if ((dialog.style & WS_THICKFRAME) != 0)
            resize(frame.size());
        else
            setFixedSize(frame.size());
        setEnabled((dialog.style & WS_DISABLED) == 0);

        for (const DialogControl& control : dialog.controls)
            AddControl(control, units);
    }

    // Escape, through QDialog's own key handling.
    void reject() override { Command(IDCANCEL, 0); }

protected:
    // The close box.
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        Command(IDCANCEL, 0);
    }

    // Enter presses the default push button (QDialog does that); with none, it is IDOK.
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool enter = (event->key() == Qt::Key_Return && event->modifiers() == Qt::NoModifier) ||
                           (event->key() == Qt::Key_Enter &&
                            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier);
        const auto buttons = findChildren<QPushButton*>();
        const bool hasDefault = std::ranges::any_of(
            buttons, [](const QPushButton* button) { return button->isDefault() && button->isVisible(); });
        if (enter && !hasDefault) {
            Command(IDOK, BN_CLICKED);
            return;
        }
        QDialog::keyPressEvent(event);
    }

private:
    static Qt::WindowFlags FrameFlags(DWORD style)
    {
        Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
        if ((style & WS_CAPTION) == WS_CAPTION)
            flags |= Qt::WindowTitleHint;
        else if ((style & (WS_BORDER | WS_THICKFRAME)) == 0)
            flags |= Qt::FramelessWindowHint;
        if ((style & WS_SYSMENU) != 0)
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if ((style & WS_MINIMIZEBOX) != 0)
            flags |= Qt::WindowMinimizeButtonHint;
        if ((style & WS_MAXIMIZEBOX) != 0)
            flags |= Qt::WindowMaximizeButtonHint;
        return flags;
    }

    void Command(int id, WORD code) { Dispatch(window_, WM_COMMAND, MAKEWPARAM(id, code), 0); }

    void AddControl(const DialogControl& control, BaseUnits units)
    {
        QWidget* widget = nullptr;
        const int id = control.id;
        switch (control.kind) {
        case ControlKind::Static: {
            auto* label = new QLabel(FromAnsi(control.text), this);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(HorizontalAlignment(control.style) | Qt::AlignTop);
            widget = label;
            break;
        }
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(FromAnsi(control.text), this);
            edit->setFrame((control.style & WS_BORDER) != 0);
            edit->setAlignment(HorizontalAlignment(control.style) | Qt::AlignVCenter);
            if ((control.style & ES_AUTOHSCROLL) == 0)
                edit->setValidator(new FitsWidth(edit));
            connect(edit, &QLineEdit::textChanged, this, [this, id] { Command(id, EN_CHANGE); });
            widget = edit;
            break;
        }
        case ControlKind::Button: {
            auto* button = new QPushButton(FromAnsi(control.text), this);
            // Only the default push button answers Enter: Qt would make another one the default
            // when it has the focus, or when the window has none.
            button->setAutoDefault(false);
            button->setDefault((control.style & 0xF) == BS_DEFPUSHBUTTON);
            connect(button, &QPushButton::clicked, this, [this, id] { Command(id, BN_CLICKED); });
            widget = button;
            break;
        }
        }
        widget->setObjectName(QString::number(id));
        widget->setGeometry(ToPixels(units, control.x, control.y, control.width, control.height));
        if (control.kind != ControlKind::Static)
            widget->setFocusPolicy((control.style & WS_TABSTOP) != 0 ? Qt::StrongFocus : Qt::ClickFocus);
        widget->setEnabled((control.style & WS_DISABLED) == 0);
        if ((control.style & WS_VISIBLE) == 0)
            widget->setVisible(false);
    }

    Window& window_;
};

// ---- Message boxes -------------------------------------------------------------------------------

// A box as the system draws one for MB_OK: its text, one OK button without an icon, no icon of
// its own, in the font of the dialog that owns it, and wide enough for its caption as well as its
// text.
//
// QMessageBox sizes itself for the text, and for the caption in Qt's title-bar font with 50 px
// to spare for the window manager's buttons: too little (openbox, for one, keeps about 100 px of
// a title bar for its buttons, and cut "FAILURE" to "." on a box for "bind failed"). Here the
// caption is measured bold, as title bars draw it, in the box's own font or the desktop's (the
// application's), whichever is wider; and next to it there is room for six title-bar buttons,
// each as wide as the title bar is high. That height is the top of the frame the window manager
// adds: the box's own once it is framed (the box widens then if need be), the owner's until
// then, and the font's height and a margin where neither is known. The window manager's title
// font is its own: a title bar taller than that height is taken to hold a larger font, and the
// caption's width grows with the height left for its text.
class MessageBox final : public QMessageBox {
public:
    MessageBox(QWidget* owner, const QString& caption, const QString& text) : QMessageBox(owner)
    {
        if (owner != nullptr)
            setFont(owner->font());
        setWindowTitle(caption);
        setTextFormat(Qt::PlainText);
        setText(text);
        setIcon(QMessageBox::NoIcon);
        setStandardButtons(QMessageBox::Ok);
        if (QAbstractButton* ok = button(QMessageBox::Ok))
            ok->setIcon(QIcon());  // some styles give standard buttons one
        frameWatch_.setInterval(kFrameWatchMs);
        connect(&frameWatch_, &QTimer::timeout, this, [this] {
            if (Framed() || ++frameLooks_ >= kFrameLooks)
                frameWatch_.stop();
            Widen();
        });
    }

    // The narrowest width that shows the caption whole (QMessageBox itself sees to the text).
    int NeededWidth() const
    {
        QFont bold = font();
        bold.setBold(true);
        const QFontMetrics title(bold);
        QFont desktopBold = QApplication::font();
        desktopBold.setBold(true);
        const QFontMetrics desktop(desktopBold);
        const int bar = TitleBarHeight(title);
        int caption = std::max(title.horizontalAdvance(windowTitle()), desktop.horizontalAdvance(windowTitle()));
        const int textHeight = bar - kTitleBarMargin;
        if (textHeight > desktop.height())
            caption = MulDiv(caption, textHeight, desktop.height());
        const int minimum = 25 * QFontMetrics(font()).averageCharWidth();
        return std::max(minimum, caption + 6 * bar);
    }

protected:
    bool event(QEvent* event) override
    {
        const bool handled = QMessageBox::event(event);
        // QMessageBox fits itself to its contents again on a layout request; a move comes when
        // the window manager has framed the box.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Move)
            Widen();
        return handled;
    }

    // Qt tells of no change of the frame, and the move that comes with the framing may come
    // before Qt knows the frame: a box shown unframed looks again until it is framed, for a while.
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        Widen();
        if (!Framed()) {
            frameLooks_ = 0;
            frameWatch_.start();
        }
    }

    void hideEvent(QHideEvent* event) override
    {
        frameWatch_.stop();
        QMessageBox::hideEvent(event);
    }

private:
    static constexpr int kFrameWatchMs = 50;
    static constexpr int kFrameLooks = 200;  // 10 s: where no window manager frames it, no more

    bool Framed() const { return windowHandle() != nullptr && windowHandle()->frameMargins().top() > 0; }

    int TitleBarHeight(const QFontMetrics& title) const
    {
        for (const QWidget* widget : std::array<const QWidget*, 2>{this, parentWidget()}) {
            if (widget == nullptr || widget->windowHandle() == nullptr)
                continue;
            const int top = widget->windowHandle()->frameMargins().top();
            if (top > 0)
                return top;
        }
        return title.height() + kTitleBarMargin;
    }

    static constexpr int kTitleBarMargin = 8;  // a title bar's height beyond its text's

    void Widen()
    {
        if (!isVisible())
            return;
        // The text's own needs too: QMessageBox may have sized the box before its layout knew them.
        const int needed = std::max(NeededWidth(), layout()->totalMinimumSize().width());
        if (width() < needed)
            setFixedSize(needed, height());
    }

    QTimer frameWatch_;
    int frameLooks_ = 0;
};

QString ControlText(const QWidget* control)
{
    if (const auto* edit = qobject_cast<const QLineEdit*>(control))
        return edit->text();
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    return {};
}

} // namespace

INT_PTR RunDialog(const DialogTemplate& dialog, DLGPROC proc, LPARAM initParam)
{
    if (proc == nullptr || !EnsureApplication())
        return -1;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        std::fprintf(stderr, "%s: DialogBoxParamA called off the thread that made the application\n",
                     ThisProgram().name);
        return -1;
    }

    Window& window = NewWindow(proc);
    auto widget = std::make_unique<DialogWidget>(window, dialog);
    window.widget = widget.get();

    proc(window.handle, WM_INITDIALOG, 0, initParam);  // the result is not used
    if (!window.ending) {
        widget->show();
        QEventLoop loop;
        window.loop = &loop;
        if (!window.ending)  // EndDialog's request to quit may already have run
            loop.exec(QEventLoop::DialogExec);
        window.loop = nullptr;
    }

    window.open = false;
    window.widget = nullptr;
    return window.result;
}

extern "C" {

// The QApplication is never destroyed (see EnsureApplication), and LeakSanitizer then reports
// what fontconfig still holds for Qt's font database at exit, and what libdbus holds for the
// session bus that a desktop's platform theme (GNOME's, for one) connects to. Nothing of ours is
// waived.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
__attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}

void InitCommonControls(void)
{
    EnsureApplication();
}

INT_PTR DialogBoxParamA(HINSTANCE, LPCSTR templateName, HWND, DLGPROC proc, LPARAM initParam)
{
    try {
        return RunDialog(FindDialogTemplate(ProgramResourceScript(), templateName), proc, initParam);
    } catch (const TemplateError& error) {
        std::fprintf(stderr, "%s: DialogBoxParamA: %s\n", ThisProgram().name, error.what());
        return -1;
    }
}

BOOL EndDialog(HWND handle, INT_PTR result)
{
    Window* window = FindWindowRecord(handle);
    if (window == nullptr || !window->open)
        return FALSE;
    window->result = result;
    window->ending = true;
    PostToWindowThread([window] {
        if (window->widget != nullptr)
            window->widget->hide();
        if (window->loop != nullptr)
            window->loop->quit();
    });
    return TRUE;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT)
{
    if (!EnsureApplication()) {
        std::fprintf(stderr, "%s: %s: %s\n", ThisProgram().name, caption != nullptr ? caption : "Error",
                     text != nullptr ? text : "");
        return IDOK;
    }
    RunOnWindowThread([&] {
        const Window* window = FindWindowRecord(owner);
        MessageBox box(window != nullptr ? window->widget : nullptr,
                       caption != nullptr ? FromAnsi(caption) : QStringLiteral("Error"), FromAnsi(text));
        box.exec();
    });
    return IDOK;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int max)
{
    if (buffer == nullptr || max <= 0)
        return 0;
    QByteArray text;
    if (const Window* window = FindWindowRecord(dialog)) {
        RunOnWindowThread([&] {
            if (window->widget != nullptr) {
                const auto* control = window->widget->findChild<QWidget*>(QString::number(id),
                                                                         Qt::FindDirectChildrenOnly);
                text = ControlText(control).toLatin1();
            }
        });
    }
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(text.size()),
                                             static_cast<std::size_t>(max) - 1);
    std::memcpy(buffer, text.constData(), count);
    buffer[count] = '\0';
    return static_cast<UINT>(count);
}

} // extern "C"
