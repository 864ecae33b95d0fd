// The dialog manager's run of a template already read: what DialogBoxParamA does once it has
// found its template. The layer's tests run templates of their own through it.
#pragma once

#include "dialog_template.h"

// Makes the window, sends WM_INITDIALOG (lParam = initParam), shows it unless it was ended
// meanwhile, and runs its modal loop until EndDialog. Returns EndDialog's result, or -1 when no
// window can be made. Call it on the window thread.
INT_PTR RunDialog(const DialogTemplate& dialog, DLGPROC proc, LPARAM initParam);
