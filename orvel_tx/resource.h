// Resource numbers of the sender's window, shared by its code and its dialog description.
#pragma once

#define IDD_MAIN 101
#define IDC_NODENAME_LABEL 1000
#define IDC_NODENAME 1001
#define IDC_CONNECT 1002
