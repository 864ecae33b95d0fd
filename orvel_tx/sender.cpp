/*
 * Captures audio blocks and, once connected, sends them as datagrams, all driven by dialog
 * messages on the window thread, so the globals need no lock. WM_INITDIALOG opens the device and
 * queues the blocks; each MM_WIM_DATA brings one block back, which is sent if a socket is open and
 * then queued again. Connect replaces the socket and destination between blocks while the device
 * stays open.
 */
#include "sender.h"

#include "resource.h"

#include <cstring>

SOCKET g_sendSocket = INVALID_SOCKET;
sockaddr_in g_destination;
HWAVEIN g_waveIn;
AudioBlocks g_captureBlocks;

static void ShowFailure(HWND window, const char* text)
{
    MessageBoxA(window, text, "FAILURE", MB_OK);
    EndDialog(window, 0);
}

static void ShowWarning(HWND window, const char* text)
{
    MessageBoxA(window, text, "WARNING", MB_OK);
}

static void StartCapture(HWND window)
{
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        ShowFailure(window, "WSAStartup failed");
        return;
    }

    WAVEFORMATEX format;
    FillStreamFormat(&format);
    if (waveInOpen(&g_waveIn, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(window), 0,
                   CALLBACK_WINDOW) != 0) {
        ShowFailure(window, "waveInOpen failed");
        return;
    }

    // Every block is queued before capture starts, because sound that arrives while no block is
    // queued is lost.
    for (int i = 0; i < BLOCK_COUNT; ++i) {
        SetUpBlock(&g_captureBlocks, i);
        waveInPrepareHeader(g_waveIn, &g_captureBlocks.headers[i], sizeof(WAVEHDR));
        waveInAddBuffer(g_waveIn, &g_captureBlocks.headers[i], sizeof(WAVEHDR));
    }
    waveInStart(g_waveIn);
}

// A captured block: sent as one datagram if a destination is set, then given back to capture.
static void ForwardBlock(HWND window, WAVEHDR* block)
{
    if (g_sendSocket != INVALID_SOCKET) {
        if (sendto(g_sendSocket, block->lpData, BLOCK_BYTES, 0,
                   reinterpret_cast<const sockaddr*>(&g_destination), sizeof g_destination) < 0) {
            // Off before the box: notifications handled while it is open see no socket.
            closesocket(g_sendSocket);
            g_sendSocket = INVALID_SOCKET;
            ShowWarning(window, "sendto failed");
        }
    }
    // Reached after a failed send too; a block not given back would leave capture one buffer short
    // for good.
    waveInAddBuffer(g_waveIn, block, sizeof(WAVEHDR));
}

// Connect: a fresh broadcast-capable socket, and the typed node's STREAM_PORT as destination.
static void Connect(HWND window)
{
    // Closed before the lookup, so a name that fails to resolve leaves the sender disconnected
    // while capture continues.
    if (g_sendSocket != INVALID_SOCKET) {
        closesocket(g_sendSocket);
        g_sendSocket = INVALID_SOCKET;
    }

    char nodeName[NODENAME_MAX] = "";
    GetDlgItemTextA(window, IDC_NODENAME, nodeName, NODENAME_MAX);

    hostent* host = gethostbyname(nodeName);
    if (host == nullptr || host->h_addr_list[0] == nullptr) {
        ShowWarning(window, "gethostbyname failed");
        return;
    }

    g_sendSocket = socket(AF_INET, SOCK_DGRAM, 0);
    SOCKOPT_FLAG broadcast = SOCKOPT_ON;
    if (setsockopt(g_sendSocket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&broadcast),
                   sizeof broadcast) < 0) {
        // The new socket stays; blocks go on to the destination as it stood.
        ShowWarning(window, "setsockopt failed");
        return;
    }

    std::memset(&g_destination, 0, sizeof g_destination);
    g_destination.sin_family = AF_INET;
    g_destination.sin_port = htons(STREAM_PORT);
    // The resolver's address is already in network byte order, so its four bytes are copied
    // without htonl.
    std::memcpy(&g_destination.sin_addr, host->h_addr_list[0], 4);
}

INT_PTR CALLBACK SenderDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        StartCapture(window);
        break;
    case WM_COMMAND:
        // wParam is compared whole: a click's notification code is 0, so Connect arrives as plain
        // 1002, while an EN_CHANGE from field 1001 would be 0x030003E9 and match neither.
        if (wParam == IDCANCEL) {
            closesocket(g_sendSocket);
            EndDialog(window, 0);
        } else if (wParam == IDC_CONNECT) {
            Connect(window);
        }
        break;
    case MM_WIM_DATA:
        ForwardBlock(window, reinterpret_cast<WAVEHDR*>(lParam));
        break;
    default:
        break;
    }
    return 0;
}
