/* Prints the text of each child window of the top-level window with the given caption, one a
   line, so that a test can read what a message box says. Exit status 1 when no such window. */
#include <windows.h>
#include <stdio.h>

static BOOL CALLBACK PrintText(HWND child, LPARAM unused)
{
    char text[512];
    (void)unused;
    text[0] = '\0';
    SendMessageA(child, WM_GETTEXT, sizeof text, (LPARAM)text);
    if (text[0] != '\0')
        printf("%s\n", text);
    return TRUE;
}

int main(int argc, char** argv)
{
    HWND window;
    if (argc != 2)
        return 2;
    window = FindWindowA(NULL, argv[1]);
    if (window == NULL)
        return 1;
    EnumChildWindows(window, PrintText, 0);
    return 0;
}
