// The sender: captures the default recording device continuously and, once Connect has set a
// destination, sends every captured block as one datagram to that destination's STREAM_PORT.
#pragma once

#include "audio_link.h"

constexpr int NODENAME_MAX = 128;  // the node name: at most 127 characters and a zero

extern SOCKET g_sendSocket;         // the current datagram socket, or INVALID_SOCKET
extern sockaddr_in g_destination;   // where every block goes
extern HWAVEIN g_waveIn;
extern AudioBlocks g_captureBlocks;

INT_PTR CALLBACK SenderDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
