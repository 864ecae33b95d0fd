// CreateThread over std::thread. The thread runs detached at once; the handle it returns is a
// token that says the thread started, and needs no closing.
#include "winapi.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace {
std::atomic<DWORD> g_nextThreadId{1};
char g_threadHandle;
} // namespace

extern "C" HANDLE CreateThread(void* /*security*/, std::size_t /*stackSize*/,
                               LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD /*flags*/,
                               DWORD* threadId)
{
    if (start == nullptr)
        return nullptr;
    try {
        std::thread(start, argument).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = g_nextThreadId.fetch_add(1);
    return &g_threadHandle;
}

extern "C" void Sleep(DWORD milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
