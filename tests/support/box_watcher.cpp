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
    bool mustEnd = false;  // the window's end still to be checked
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
            if (watched.mustEnd && watched.box.isNull())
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
        ++test_;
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
            if (watched.mustEnd && watched.box.isNull())
                CheckOwner(watched, false);
        }
    }

    void Take(QMessageBox* box)
    {
        Watched watched{box, {TextOf(box), CaptionOf(box)}, OwnerOf(box), false, std::nullopt};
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
        if (expected.endsWindow == false)
            CheckGoesOnAfter(box, watched);
        watched.mustEnd = expected.endsWindow == true;
        watched_.push_back(std::move(watched));
        if (expected.whileOpen)
            Post(std::move(expected.whileOpen));  // not from this tick: the watcher keeps watching meanwhile
        else
            Close(box);
    }

    // A window that goes on after its box is looked at once the program has handled the message
    // that showed the box: at the window thread's next turn after the box has gone, before the
    // test can have ended the window itself.
    void CheckGoesOnAfter(QMessageBox* box, const Watched& watched)
    {
        QObject::connect(box, &QObject::destroyed,
                         [this, owner = watched.owner, said = watched.said, test = test_] {
                             Post([this, owner, said, test] {
                                 if (test == test_ && WindowEnded(owner))
                                     ADD_FAILURE() << "the window ended after the message box "
                                                   << Quoted(said)
                                                   << ", although the program goes on after it";
                             });
                         });
    }

    // Once the box has gone, a window that the box ends must end; it may take a moment (the
    // receive thread ends it after its box has closed).
    void CheckOwner(Watched& watched, bool testEnded)
    {
        if (!watched.goneAt)
            watched.goneAt = Clock::now();
        if (!WindowEnded(watched.owner)) {
            if (!testEnded && Clock::now() - *watched.goneAt < kEndLimit)
                return;  // look again at the next tick
            ADD_FAILURE() << "the window did not end after the message box " << Quoted(watched.said);
            if (!testEnded)
                CloseEverything();  // so that the test ends now
        }
        watched.mustEnd = false;
    }

    QTimer timer_;
    int test_ = 0;  // counts the tests, so that a late check of an earlier one is left out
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
