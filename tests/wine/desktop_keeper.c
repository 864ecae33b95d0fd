/* Keeps Wine's desktop up for a whole test session. Wine starts its desktop process (explorer)
   for the first program that needs the desktop window and ends it once the last program has
   ended; on a busy machine the program that starts it may give up waiting ("The explorer process
   failed to start"). With this program running, the desktop is started once, before the tests.
   Prints "ready" once the desktop window is there and belongs to the desktop process, then waits
   until it is ended. Exit status 1 when the desktop did not come up. */
#include <windows.h>
#include <stdio.h>

int main(void)
{
    DWORD owner = 0;
    HWND desktop = GetDesktopWindow();
    if (desktop == NULL || GetWindowThreadProcessId(desktop, &owner) == 0 || owner == 0 ||
        owner == GetCurrentProcessId()) {
        fprintf(stderr, "desktop_keeper: the desktop did not come up\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
