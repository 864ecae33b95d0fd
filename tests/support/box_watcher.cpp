#include "box_watcher.h"

#include "gui.h"
#include "program_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <utility>

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

// How long a window may take to end after a box that ends it: the receive thread ends the
// window after its box has closed, on its own time.
constexpr auto kEndLimit = std::chrono::seconds(10);

struct Watched {
    QPointer<QMessageBox> box;  // null once the box has gone
    ShownBox said;
    HWND owner = nullptr;
    std::optional<bool> endsWindow;  // still to be checked once the box has gone
    std::optional<Clock::time_point> goneAt;
};

std::string Quoted(const ShownBox& box)
{
    return "\"" + box.text + "\" (caption \"" + box.caption + "\")";
}

void Close(QMessageBox* box)
{
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->done(QMessageBox::Ok);
}

HWND OwnerOf(const QMessageBox* box)
{
    const QWidget* owner = box->parentWidget();
    return owner != nullptr ? HandleOf(owner->window()) : nullptr;
}

class BoxWatcher final : public testing::EmptyTestEventListener {
public:
    BoxWatcher()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start(2);
    }

    void Expect(ExpectedBox box) { expected_.push_back(std::move(box)); }
    const std::vector<ShownBox>& Shown() const { return shown_; }

    void OnTestStart(const testing::TestInfo&) override { Reset(); }

    // Listeners hear of a test's end before the result printer does, so failures added here
    // still count for the test and show with it.
    void OnTestEnd(const testing::TestInfo&) override
    {
        for (Watched& watched : watched_) {
            if (watched.endsWindow && watched.box.isNull())
                CheckOwner(watched, true);
        }
        for (const ExpectedBox& box : expected_)
            ADD_FAILURE() << "the test expected a message box " << Quoted({box.text, box.caption})
                          << " that never showed";
        Reset();
    }

private:
    void Reset()
    {
        expected_.clear();
        watched_.clear();
        shown_.clear();
    }

    bool Seen(const QMessageBox* box) const
    {
        for (const Watched& watched : watched_) {
            if (watched.box == box)
                return true;
        }
        return false;
    }

    void Tick()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && !Seen(box))
                Take(box);
        }
        for (Watched& watched : watched_) {
            if (watched.endsWindow && watched.box.isNull())
                CheckOwner(watched, false);
        }
    }

    void Take(QMessageBox* box)
    {
        Watched watched{box, {TextOf(box), CaptionOf(box)}, OwnerOf(box), std::nullopt, std::nullopt};
        shown_.push_back(watched.said);
        if (expected_.empty()) {
            ADD_FAILURE() << "a message box showed that the test did not expect: "
                          << Quoted(watched.said);
            watched_.push_back(std::move(watched));
            Close(box);
            return;
        }
        ExpectedBox expected = std::move(expected_.front());
        expected_.pop_front();
        if (watched.said.text != expected.text || watched.said.caption != expected.caption) {
            ADD_FAILURE() << "a message box " << Quoted(watched.said) << " showed where the test expected "
                          << Quoted({expected.text, expected.caption});
            watched_.push_back(std::move(watched));
            Close(box);
            return;
        }
        if (expected.endsWindow && watched.owner == nullptr) {
            ADD_FAILURE() << "the message box " << Quoted(watched.said) << " has no owner window";
            expected.endsWindow.reset();
        }
        watched.endsWindow = expected.endsWindow;
        watched_.push_back(std::move(watched));
        if (expected.whileOpen)
            Post(std::move(expected.whileOpen));  // not from this tick: the watcher keeps watching meanwhile
        else
            Close(box);
    }

    // Once the box has gone: its owner must have ended, or must still run. A window that a box
    // ends may take a moment (the receive thread ends it after its box); one that goes on is
    // checked at the first look, before the test can have ended it itself.
    void CheckOwner(Watched& watched, bool testEnded)
    {
        const bool ended = WindowEnded(watched.owner);
        if (!watched.goneAt)
            watched.goneAt = Clock::now();
        if (!*watched.endsWindow) {
            if (ended)
                ADD_FAILURE() << "the window ended after the message box " << Quoted(watched.said)
                              << ", although the program goes on after it";
        } else if (!ended) {
            if (!testEnded && Clock::now() - *watched.goneAt < kEndLimit)
                return;  // look again at the next tick
            ADD_FAILURE() << "the window did not end after the message box " << Quoted(watched.said);
            if (!testEnded)
                CloseEverything();  // so that the test ends now
        }
        watched.endsWindow.reset();
    }

    QTimer timer_;
    std::deque<ExpectedBox> expected_;
    std::vector<Watched> watched_;
    std::vector<ShownBox> shown_;
};

BoxWatcher* g_watcher = nullptr;

BoxWatcher& Watcher()
{
    if (g_watcher == nullptr)
        throw std::logic_error("no box watcher: link orvel_gui_support's main");
    return *g_watcher;
}

} // namespace

void ExpectBox(ExpectedBox box)
{
    Watcher().Expect(std::move(box));
}

void ExpectProgramBox(std::string_view text, std::function<void()> whileOpen)
{
    const ProgramBox& box = ProgramBoxSaying(text);
    ExpectBox({std::string(box.text), std::string(box.caption), std::move(whileOpen), box.EndsWindow()});
}

std::vector<ShownBox> ShownBoxes()
{
    return Watcher().Shown();
}

void InstallBoxWatcher()
{
    g_watcher = new BoxWatcher;  // the listener list owns it
    testing::UnitTest::GetInstance()->listeners().Append(g_watcher);
}

} // namespace gui
