// The layer's record of one dialog window, shared by the dialog manager and message delivery.
//
// An HWND is a small number that names a record. Records are made by DialogBoxParamA and live
// until the process ends, so a handle stays safe to post to (and to end) from any thread after
// its dialog has gone: such calls find the record closed and do nothing.
//
// The window thread is the thread that made the QApplication (InitCommonControls); every widget
// lives there.
#pragma once

#include "winapi.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>

class QEventLoop;
class QWidget;

struct Window {
    explicit Window(DLGPROC procedure) : proc(procedure) {}

    const DLGPROC proc;
    HWND handle = nullptr;

    // Set from any thread.
    std::atomic<bool> open{true};     // until DialogBoxParamA returns
    std::atomic<bool> ending{false};  // EndDialog was called
    std::atomic<INT_PTR> result{0};

    // Window thread only.
    QWidget* widget = nullptr;    // the dialog, from its creation until it is destroyed
    QEventLoop* loop = nullptr;   // the modal loop while it runs
};

// How tests and helpers find the widgets: the dialog's top-level widget carries its HWND (as a
// quintptr) in this property, and each control's objectName is its number in decimal.
inline constexpr const char* kWindowHandleProperty = "orvel_hwnd";

// Calls the dialog procedure with a message for the window, unless the window has no widget (yet
// or any more) or is ending. Window thread only.
inline void Dispatch(Window& window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window.widget != nullptr && !window.ending)
        window.proc(window.handle, message, wParam, lParam);
}

// A new record for a dialog about to be made (thread-safe).
Window& NewWindow(DLGPROC proc);

// The record a handle names, or null for a handle that names none (thread-safe).
Window* FindWindowRecord(HWND handle);

// Runs `task` on the window thread at the next turn of whatever event loop runs there, in the
// order of the calls. False when there is no QApplication. Thread-safe.
bool PostToWindowThread(std::function<void()> task);

// Runs `task` on the window thread and returns when it has finished: at once when called there,
// otherwise from the window thread's event loop while the caller waits. Thread-safe.
void RunOnWindowThread(const std::function<void()>& task);

// An object that is made once and never destroyed: threads of the layer (audio devices, the
// program's receive thread) may still post while the process exits, so nothing they reach may
// be torn down by static destructors under them.
template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args)
    {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    ~Immortal() = default;  // deliberately leaves the object alive

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) std::byte storage_[sizeof(T)];
};
