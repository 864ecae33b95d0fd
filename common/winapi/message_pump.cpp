// Message delivery: window records, and posting to the window thread. Posted messages reach the
// dialog procedure on the window thread one at a time and in the order posted, from whichever
// event loop runs there at the moment: the dialog's own or a message box's.
#include "window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <deque>
#include <future>
#include <mutex>
#include <vector>

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<Window>> windows;  // HWND n names windows[n - 1]
};

Registry& Windows()
{
    static Immortal<Registry> registry;
    return *registry;
}

// Runs tasks on the window thread in the order they were posted. The tasks wait in a queue of
// our own; each one posts a bare wake-up event, and events to one receiver arrive in order, so
// every wake-up runs the oldest task. (Keeping the tasks out of Qt's queue also keeps the
// hand-over visible to the thread sanitizer.)
class Pump final : public QObject {
public:
    explicit Pump(QThread* windowThread) { moveToThread(windowThread); }

    void Post(std::function<void()> task)
    {
        {
            const std::scoped_lock lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        QCoreApplication::postEvent(this, new QEvent(kWakeUp));  // Qt takes ownership
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != kWakeUp)
            return QObject::event(event);
        std::function<void()> task;
        {
            const std::scoped_lock lock(mutex_);
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

private:
    static constexpr auto kWakeUp = static_cast<QEvent::Type>(QEvent::User + 0x0FE1);

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

} // namespace

Window& NewWindow(DLGPROC proc)
{
    Registry& registry = Windows();
    const std::scoped_lock lock(registry.mutex);
    auto& window = registry.windows.emplace_back(std::make_unique<Window>(proc));
    window->handle = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(registry.windows.size()));
    return *window;
}

Window* FindWindowRecord(HWND handle)
{
    const auto number = reinterpret_cast<std::uintptr_t>(handle);
    Registry& registry = Windows();
    const std::scoped_lock lock(registry.mutex);
    if (number == 0 || number > registry.windows.size())
        return nullptr;
    return registry.windows[number - 1].get();
}

bool PostToWindowThread(std::function<void()> task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return false;
    static Immortal<Pump> pump(app->thread());
    pump->Post(std::move(task));
    return true;
}

void RunOnWindowThread(const std::function<void()>& task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        task();
        return;
    }
    std::promise<void> done;
    PostToWindowThread([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* window = FindWindowRecord(handle);
    if (window == nullptr || !window->open)
        return FALSE;
    const bool posted = PostToWindowThread([window, message, wParam, lParam] {
        Dispatch(*window, message, wParam, lParam);
    });
    return posted ? TRUE : FALSE;
}
