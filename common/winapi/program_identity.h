// Who the program is on the desktop and at the audio server. Defined once per program, by the
// generated identity file (cmake/ProgramIdentity.cmake).
#pragma once

struct ProgramIdentity {
    const char* name;         // "orvel_tx": window class, desktop entry name.desktop, icon name
    const char* displayName;  // "orvel sender": the application's name at the audio server
    const char* iconSvg;      // the program's icon, as SVG text
};

const ProgramIdentity& ThisProgram();
