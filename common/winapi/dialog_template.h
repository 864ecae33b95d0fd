// A dialog template as the program's resource script describes it: the same DIALOGEX statement
// that windres compiles on Windows, read here from the embedded text of the script and its header.
//
// The subset read: `#include` and `#pragma` lines (skipped), `#define NAME value` lines (in the
// header or the script), `//` and `/* */` comments, and the statement
//
//     NAME DIALOGEX x, y, width, height
//     STYLE expr | EXSTYLE expr | CAPTION "text" | FONT size, "face"[, weight, italic, charset]
//     BEGIN (or {)
//         LTEXT|CTEXT|RTEXT "text", id, x, y, width, height[, style[, exstyle]]
//         EDITTEXT id, x, y, width, height[, style[, exstyle]]
//         PUSHBUTTON|DEFPUSHBUTTON "text", id, x, y, width, height[, style[, exstyle]]
//     END (or })
//
// where an expression is numbers and names joined by `|`. Names are the header's defines and the
// layer's own constants (WS_POPUP, SS_LEFT, ...). Other top-level statements, for example the
// manifest's `1 24 "orvel.manifest"`, are skipped. Strings are kept as the script's bytes.
#pragma once

#include "winapi.h"
#include "resource_script.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum class ControlKind { Static, Edit, Button };

struct DialogControl {
    ControlKind kind = ControlKind::Static;
    int id = 0;
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;  // dialog units
    DWORD style = 0;                           // the statement's default styles included
    DWORD exStyle = 0;
};

struct DialogFont {
    int pointSize = 8;
    std::string face;
    int weight = FW_DONTCARE;
    bool italic = false;
    int charset = DEFAULT_CHARSET;
};

struct DialogTemplate {
    std::string name;  // the template's name as written, for messages
    int number = -1;   // its resource number, -1 when the name is not a number
    int x = 0, y = 0, width = 0, height = 0;  // dialog units
    DWORD style = 0;
    DWORD exStyle = 0;
    std::string caption;
    bool hasFont = false;
    DialogFont font;
    std::vector<DialogControl> controls;  // in template order
};

// A template that is missing or cannot be read; what() says which and where.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every dialog template of the script, in script order. Throws TemplateError.
std::vector<DialogTemplate> ParseDialogTemplates(std::string_view script, std::string_view header);

// The template that DialogBoxParamA's template argument names: a resource number
// (MAKEINTRESOURCEA) or a name, compared without regard to case. Throws TemplateError.
DialogTemplate FindDialogTemplate(const ResourceScript& resources, LPCSTR name);
