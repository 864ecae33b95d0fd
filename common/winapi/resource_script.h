// The program's resource script (.rc) and the header that names its numbers, embedded as text at
// build time (cmake/DialogResource.cmake). The dialog manager reads its templates from them.
#pragma once

struct ResourceScript {
    const char* script;
    const char* header;
};

// Defined once per program, by the generated resource file.
const ResourceScript& ProgramResourceScript();
