// The Windows Sockets names over POSIX sockets. socket, bind, sendto, recvfrom, setsockopt and
// gethostbyname are the system's own; only start-up and closing have other names.
#include "winapi.h"

#include <cstring>

extern "C" int WSAStartup(WORD version, LPWSADATA data)
{
    // POSIX sockets need no start-up; report the version asked for, as a service that has it.
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = version;
        data->wHighVersion = MAKEWORD(2, 2);
        std::strcpy(data->szDescription, "POSIX sockets");
        std::strcpy(data->szSystemStatus, "Running");
        data->iMaxUdpDg = 65507;
    }
    return 0;
}

extern "C" int closesocket(SOCKET s)
{
    if (s == INVALID_SOCKET)
        return SOCKET_ERROR;
    return ::close(s);
}

extern "C" int WSAGetLastError(void)
{
    return errno;
}
