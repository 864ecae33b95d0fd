// Our platform layer for systems other than Windows: the subset of the Windows API that orvel's
// programs call, with the same names, types and constants, implemented over Qt Widgets (dialogs,
// message boxes, message delivery), libpulse (audio devices), POSIX sockets and std::thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#define WINAPI
#define CALLBACK
#define APIENTRY

using BYTE = unsigned char;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using LONG = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using HANDLE = void*;
using MMRESULT = UINT;

// Tags left incomplete here, used only behind pointers: they keep the handle types distinct, so
// passing an HWAVEIN where an HWAVEOUT is expected fails to compile, which plain void* handles
// would allow.
struct HWND__;
struct HINSTANCE__;
struct HWAVEIN__;
struct HWAVEOUT__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using HWAVEIN = HWAVEIN__*;
using HWAVEOUT = HWAVEOUT__*;
using LPHWAVEIN = HWAVEIN*;
using LPHWAVEOUT = HWAVEOUT*;

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// The halves of a packed 32-bit value: for 0x030003E9 LOWORD gives 0x03E9 (1001) and HIWORD gives
// 0x0300; bits above 31 are dropped.
constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Both arguments are masked to a byte, so a large low part cannot spill into the high one:
// MAKEWORD(2, 2) is 0x0202, the version the programs pass to WSAStartup.
constexpr WORD MAKEWORD(unsigned low, unsigned high)
{
    return static_cast<WORD>((low & 0xFF) | ((high & 0xFF) << 8));
}
// Inverse of LOWORD and HIWORD: MAKEWPARAM(1001, EN_CHANGE) is 0x030003E9. With BN_CLICKED as the
// high part the result equals the bare control id.
constexpr WPARAM MAKEWPARAM(unsigned low, unsigned high)
{
    return static_cast<WPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
// Carries a resource number in the pointer itself: 101 becomes address 0x65, which must not be
// dereferenced as a string. The WORD cast keeps it below 0x10000, the range by which numbers are
// told from names.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA

// ---- Window messages, commands and styles ---------------------------------------------------
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_CHANGE = 0x0300;

constexpr UINT MB_OK = 0x00000000;

constexpr int SW_SHOWDEFAULT = 10;

constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
// Shares its bit with WS_MINIMIZEBOX, as WS_TABSTOP does with WS_MAXIMIZEBOX: the bit means
// grouping or tab order on a control and a title-bar button on a top-level window.
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD DS_SETFONT = 0x00000040;
constexpr DWORD DS_MODALFRAME = 0x00000080;

// Class-specific styles reuse the low 16 bits: 0x0001 is ES_CENTER, SS_CENTER or BS_DEFPUSHBUTTON
// depending on the control, so the class must be known before a style is decoded.
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_CENTER = 0x0300;
constexpr DWORD BS_VCENTER = 0x0C00;

constexpr int FW_DONTCARE = 0;
constexpr int DEFAULT_CHARSET = 1;

// ---- Waveform audio ---------------------------------------------------------------------------
constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_MULAW = 7;
// All bits set, 0xFFFFFFFF as an unsigned id: asks for the default device instead of a numbered
// one.
constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);
constexpr DWORD CALLBACK_NULL = 0x00000000;
// The callback argument of the open call is then an HWND cast to DWORD_PTR, and block
// notifications reach that window's procedure with the WAVEHDR pointer in lParam.
constexpr DWORD CALLBACK_WINDOW = 0x00010000;

constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;
constexpr DWORD WHDR_INQUEUE = 0x00000010;

// For PCM and 8-bit mu-law, nBlockAlign is nChannels * wBitsPerSample / 8 and nAvgBytesPerSec is
// nSamplesPerSec * nBlockAlign; 16000 Hz mono at 8 bits gives 1 and 16000.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
using LPCWAVEFORMATEX = const WAVEFORMATEX*;

// One block lent to a device: header and data must stay in place from waveInAddBuffer or
// waveOutWrite until the matching MM_WIM_DATA or MM_WOM_DONE hands back the same pointer.
struct WAVEHDR {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    // Left to the program; the receiver accesses it from two threads as an atomic busy flag.
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};
using LPWAVEHDR = WAVEHDR*;

// ---- Sockets ----------------------------------------------------------------------------------
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr int WSAEMSGSIZE = EMSGSIZE;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

extern "C" {

// ---- Dialog manager (Qt Widgets) ------------------------------------------------------------
void InitCommonControls(void);
// Does not return until the dialog has ended; InitCommonControls has to come first, since it makes
// the QApplication whose thread owns the widgets.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                        LPARAM initParam);
// Callable from any thread, as the receive thread does after a failure; once it is called,
// Dispatch passes no further messages to the dialog procedure.
BOOL EndDialog(HWND dialog, INT_PTR result);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int max);

// ---- Message delivery to the window thread --------------------------------------------------
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Waveform audio (libpulse) --------------------------------------------------------------
MMRESULT waveInOpen(LPHWAVEIN device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT size);
MMRESULT waveInStart(HWAVEIN device);
MMRESULT waveInClose(HWAVEIN device);  // the programs never close; tests do
MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size);
MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size);
MMRESULT waveOutClose(HWAVEOUT device);

// ---- Sockets (POSIX underneath) -------------------------------------------------------------
int WSAStartup(WORD version, LPWSADATA data);
int closesocket(SOCKET s);
int WSAGetLastError(void);

// ---- Threads ----------------------------------------------------------------------------------
HANDLE CreateThread(void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID argument, DWORD flags, DWORD* threadId);
void Sleep(DWORD milliseconds);

// ---- The program's entry point, called by the layer's main() ------------------------------
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showState);

} // extern "C"
