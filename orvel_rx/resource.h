// Resource numbers of the receiver's window, shared by its code and its dialog description.
#pragma once

#define IDD_MAIN 101
