// The process entry point: hands over to the program's WinMain with the module instance, no
// previous instance, the command line behind the program's name and the show state, and ends the
// process with WinMain's result. The arguments are not handed to anything else.
#include "winapi.h"

#include <string>

namespace {
char g_module;
} // namespace

int main(int argc, char** argv)
{
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return WinMain(reinterpret_cast<HINSTANCE>(&g_module), nullptr, commandLine.data(),
                   SW_SHOWDEFAULT);
}
