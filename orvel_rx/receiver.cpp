#include "receiver.h"

#include <atomic>
#include <cstring>

HWND g_dialog;
HWAVEOUT g_waveOut;
AudioBlocks g_playbackBlocks;

// The busy flag hands a block between the two threads without a lock: the receive thread alone
// sets it (0 to 1, when it claims a free block), the window thread alone clears it (1 to 0, when
// the device has played the block). The clear releases the block, the test for 0 acquires it.
static std::atomic_ref<DWORD_PTR> BusyFlag(WAVEHDR* block)
{
    return std::atomic_ref<DWORD_PTR>(block->dwUser);
}

static void ShowFailure(const char* text)
{
    MessageBoxA(g_dialog, text, "FAILURE", MB_OK);
    EndDialog(g_dialog, 0);
}

static void StartPlayback(HWND window)
{
    g_dialog = window;

    WAVEFORMATEX format;
    FillStreamFormat(&format);
    if (waveOutOpen(&g_waveOut, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(window), 0,
                    CALLBACK_WINDOW) != 0) {
        ShowFailure("waveOutOpen failed");
        return;
    }

    for (int i = 0; i < BLOCK_COUNT; ++i) {
        SetUpBlock(&g_playbackBlocks, i);
        waveOutPrepareHeader(g_waveOut, &g_playbackBlocks.headers[i], sizeof(WAVEHDR));
    }

    // Last: the thread relies on the window, the device and three free prepared blocks.
    DWORD threadId;
    if (CreateThread(nullptr, 0, ReceiveThreadProc, nullptr, 0, &threadId) == nullptr)
        ShowFailure("CreateThread failed");
}

INT_PTR CALLBACK ReceiverDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        StartPlayback(window);
        break;
    case WM_COMMAND:
        if (wParam == IDCANCEL)
            EndDialog(window, 0);
        break;
    case MM_WOM_DONE:
        BusyFlag(reinterpret_cast<WAVEHDR*>(lParam)).store(0, std::memory_order_release);
        break;
    default:
        break;
    }
    return 0;
}

// ---- Receive thread -------------------------------------------------------------------------

constexpr DWORD RECEIVE_RETRY_MS = 10;       // pause after a failed receive
constexpr char MULAW_SILENCE = '\xFF';

static char s_receiveArea[BLOCK_BYTES];

// Receives one datagram into the receive area: the number of its bytes there, or -1 when the
// receive failed and delivered nothing. A longer datagram keeps its first BLOCK_BYTES.
static int ReceiveDatagram(SOCKET s)
{
    sockaddr_in sender;
    socklen_t senderLength = sizeof sender;
    int received = static_cast<int>(recvfrom(s, s_receiveArea, BLOCK_BYTES, 0,
                                             reinterpret_cast<sockaddr*>(&sender), &senderLength));
    if (received < 0 && WSAGetLastError() == WSAEMSGSIZE)
        received = BLOCK_BYTES;  // truncated to the area, the bytes are there
    return received;
}

// The lowest-numbered free block, claimed; or null when all are queued.
static WAVEHDR* ClaimFreeBlock()
{
    for (int i = 0; i < BLOCK_COUNT; ++i) {
        WAVEHDR* block = &g_playbackBlocks.headers[i];
        if (BusyFlag(block).load(std::memory_order_acquire) == 0) {
            BusyFlag(block).store(1, std::memory_order_relaxed);
            return block;
        }
    }
    return nullptr;
}

DWORD WINAPI ReceiveThreadProc(LPVOID /*argument*/)
{
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        ShowFailure("WSAStartup failed");
        return 0;
    }

    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(STREAM_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        ShowFailure("bind failed");
        return 0;
    }

    for (;;) {
        const int received = ReceiveDatagram(s);
        if (received < 0) {
            // Nothing arrived: replaying the area would repeat old sound, and retrying at once
            // would spin if the failure persists.
            Sleep(RECEIVE_RETRY_MS);
            continue;
        }
        // A short datagram is followed by silence, not by the tail of an earlier one.
        std::memset(s_receiveArea + received, MULAW_SILENCE, BLOCK_BYTES - received);

        WAVEHDR* block = ClaimFreeBlock();
        if (block == nullptr)
            continue;  // all blocks queued: dropped
        std::memcpy(block->lpData, s_receiveArea, BLOCK_BYTES);
        waveOutWrite(g_waveOut, block, sizeof(WAVEHDR));
    }
}
