// The one QApplication of the process, made on the thread that first asks for it (that thread
// becomes the window thread), with the program's identity on the desktop.
#pragma once

// Makes the application unless it exists. False, with a line on stderr, when there is no display
// to open windows on or the process already runs a Qt application without widgets.
bool EnsureApplication();
