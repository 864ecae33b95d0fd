// The receiver: plays every datagram that arrives on STREAM_PORT in the first free playback
// block, and drops it while all BLOCK_COUNT blocks are queued.
#pragma once

#include "audio_link.h"

extern HWND g_dialog;               // the window, also used by the receive thread
extern HWAVEOUT g_waveOut;
extern AudioBlocks g_playbackBlocks;  // dwUser of each header is its busy flag

INT_PTR CALLBACK ReceiverDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
DWORD WINAPI ReceiveThreadProc(LPVOID argument);
