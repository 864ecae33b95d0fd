// The one platform header the programs include. On Windows it is the system's own API; elsewhere
// it is our platform layer, which offers the same subset under the same names.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <commctrl.h>
#else
#include "winapi/winapi.h"
#endif

// A yes/no socket option switched on. Windows Sockets takes it as one byte holding the digit 1;
// POSIX sockets want an int.
#ifdef _WIN32
using SOCKOPT_FLAG = char;
constexpr SOCKOPT_FLAG SOCKOPT_ON = '1';
#else
using SOCKOPT_FLAG = int;
constexpr SOCKOPT_FLAG SOCKOPT_ON = 1;
#endif
