/*
 * Starts the window layer, runs the receiver's dialog until it ends, and returns zero.
 */
#include "receiver.h"
#include "resource.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*showState*/)
{
    InitCommonControls();
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, ReceiverDlgProc, 0);
    return 0;
}
