/*
 * Starts the window layer, then blocks in the sender's dialog until it ends.
 */
#include "resource.h"
#include "sender.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*showState*/)
{
    InitCommonControls();
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, SenderDlgProc, 0);
    return 0;
}
