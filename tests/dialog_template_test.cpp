// Reading dialog templates from resource scripts: the two programs' real scripts, the resource
// compiler's rules for styles, broken scripts, and DialogBoxParamA's failures that come before
// any window exists.
#include "winapi/dialog_template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadSourceFile(const std::string& path)
{
    std::ifstream file(std::string(ORVEL_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// One dialog around the given lines.
std::string Script(const std::string& body, const std::string& statements = "")
{
    return "#include <windows.h>\n"
           "7 DIALOGEX 1, 2, 3, 4\n" +
           statements + "BEGIN\n" + body + "END\n";
}

INT_PTR CALLBACK NoProc(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

} // namespace

// Both programs' windows: the frame they share, and each one's caption, place and controls. The
// sender's script is read as embedded in its library (what its dialog manager reads), the
// receiver's from the source tree; each holds one dialog.
TEST(DialogTemplate, ProgramWindows)
{
    struct Control {
        int id;
        ControlKind kind;
        const char* text;
        int x, y, width, height;
        DWORD style;
    };
    struct Program {
        const char* caption;
        std::vector<DialogTemplate> dialogs;
        int x, y;
        std::vector<Control> controls;
    };
    const Program programs[] = {
        {"orvel_tx",
         ParseDialogTemplates(ProgramResourceScript().script, ProgramResourceScript().header),
         10,
         150,
         {
             // visible child, SS_LEFT, WS_GROUP
             {1000, ControlKind::Static, "Nodename:", 10, 10, 100, 15, 0x50020000},
             // visible child, ES_LEFT, WS_BORDER, WS_TABSTOP; no ES_AUTOHSCROLL
             {1001, ControlKind::Edit, "", 10, 30, 100, 15, 0x50810000},
             // visible child, BS_DEFPUSHBUTTON, BS_CENTER, BS_VCENTER, WS_TABSTOP
             {1002, ControlKind::Button, "Connect", 10, 50, 35, 15, 0x50010F01},
         }},
        {"orvel_rx",
         ParseDialogTemplates(ReadSourceFile("orvel_rx/orvel_rx.rc"), ReadSourceFile("orvel_rx/resource.h")),
         10,
         10,
         {}},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.caption);
        ASSERT_EQ(program.dialogs.size(), 1u);
        const DialogTemplate& dialog = program.dialogs[0];
        EXPECT_EQ(dialog.number, 101);
        EXPECT_EQ(dialog.caption, program.caption);
        EXPECT_EQ(dialog.x, program.x);
        EXPECT_EQ(dialog.y, program.y);
        EXPECT_EQ(dialog.width, 200);
        EXPECT_EQ(dialog.height, 100);
        EXPECT_EQ(dialog.style, 0x90CE0040u);
        EXPECT_EQ(dialog.exStyle, 0u);
        EXPECT_TRUE(dialog.hasFont);
        EXPECT_EQ(dialog.font.pointSize, 8);
        EXPECT_EQ(dialog.font.face, "Lucida Console");
        EXPECT_EQ(dialog.font.weight, 0);
        EXPECT_FALSE(dialog.font.italic);
        EXPECT_EQ(dialog.font.charset, 1);

        ASSERT_EQ(dialog.controls.size(), program.controls.size());
        for (std::size_t i = 0; i < program.controls.size(); ++i) {
            const Control& expected = program.controls[i];
            SCOPED_TRACE("control " + std::to_string(expected.id));
            const DialogControl& control = dialog.controls[i];
            EXPECT_EQ(control.id, expected.id);
            EXPECT_EQ(control.kind, expected.kind);
            EXPECT_EQ(control.text, expected.text);
            EXPECT_EQ(control.x, expected.x);
            EXPECT_EQ(control.y, expected.y);
            EXPECT_EQ(control.width, expected.width);
            EXPECT_EQ(control.height, expected.height);
            EXPECT_EQ(control.style, expected.style);
            EXPECT_EQ(control.exStyle, 0u);
        }
    }
}

TEST(DialogTemplate, FindsTemplateByNumberOrName)
{
    const ResourceScript& sender = ProgramResourceScript();
    EXPECT_EQ(FindDialogTemplate(sender, MAKEINTRESOURCEA(101)).caption, "orvel_tx");
    EXPECT_EQ(FindDialogTemplate(sender, "idd_main").caption, "orvel_tx");
    try {
        FindDialogTemplate(sender, MAKEINTRESOURCEA(102));
        ADD_FAILURE() << "template 102 was found";
    } catch (const TemplateError& error) {
        EXPECT_STREQ(error.what(), "no dialog template 102 in the resource script");
    }
}

// A control's style is what the script gives ORed with its statement's defaults and
// WS_CHILD | WS_VISIBLE, as the resource compiler makes it.
TEST(DialogTemplate, ControlStylesAddTheStatementDefaults)
{
    struct Case {
        const char* line;
        const char* text;
        ControlKind kind;
        DWORD style;
    };
    const Case cases[] = {
        {"LTEXT \"a\", 5, 1, 2, 3, 4", "a", ControlKind::Static, 0x50020000},
        {"CTEXT \"b\", 5, 1, 2, 3, 4", "b", ControlKind::Static, 0x50020001},
        {"RTEXT \"c\", 5, 1, 2, 3, 4, WS_DISABLED", "c", ControlKind::Static, 0x58020002},
        {"EDITTEXT 5, 1, 2, 3, 4", "", ControlKind::Edit, 0x50810000},
        {"EDITTEXT 5, 1, 2, 3, 4, ES_AUTOHSCROLL", "", ControlKind::Edit, 0x50810080},
        {"PUSHBUTTON \"d\", 5, 1, 2, 3, 4", "d", ControlKind::Button, 0x50010000},
        {"DEFPUSHBUTTON \"e\", 5, 1, 2, 3, 4, BS_CENTER", "e", ControlKind::Button, 0x50010301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto dialogs = ParseDialogTemplates(Script(std::string(c.line) + "\n"), "");
        ASSERT_EQ(dialogs.size(), 1u);
        ASSERT_EQ(dialogs[0].controls.size(), 1u);
        const DialogControl& control = dialogs[0].controls[0];
        EXPECT_EQ(control.kind, c.kind);
        EXPECT_EQ(control.text, c.text);
        EXPECT_EQ(control.id, 5);
        EXPECT_EQ(control.style, c.style);
    }
}

// Names from the header, other resources around the dialog, braces, comments and quotes.
TEST(DialogTemplate, ReadsTheScriptAroundTheTemplate)
{
    const std::string header = "#pragma once\n"
                               "#define IDD_OTHER 300 // a comment\n"
                               "#define IDC_FIELD (IDD_OTHER | 0x7)\n"
                               "#define MAKE_ID(x) x\n";
    const std::string script = "#include \"resource.h\"\n"
                               "STRINGTABLE\nBEGIN\n  1 \"one\"\nEND\n"
                               "/* a block\n   comment */\n"
                               "IDD_OTHER DIALOGEX 0, 0, 50, 20\n"
                               "CAPTION \"say \"\"hi\"\"\"\n"
                               "{\n"
                               "  EDITTEXT IDC_FIELD, 1, 1, 48, 10\n"
                               "}\n"
                               "1 24 \"orvel.manifest\"\n";

    const auto dialogs = ParseDialogTemplates(script, header);

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].number, 300);
    EXPECT_EQ(dialogs[0].caption, "say \"hi\"");
    // No STYLE: the default popup, with the caption's bits.
    EXPECT_EQ(dialogs[0].style, WS_POPUP | WS_BORDER | WS_SYSMENU | WS_CAPTION);
    ASSERT_EQ(dialogs[0].controls.size(), 1u);
    EXPECT_EQ(dialogs[0].controls[0].id, 303);  // 300 | 7
}

TEST(DialogTemplate, BrokenScriptsSayWhatAndWhere)
{
    struct Case {
        std::string script;
        std::string header;
        std::string message;
    };
    const Case cases[] = {
        {Script("", "STYLE WS_POPUP | WS_NOSUCH\n"), "",
         "resource script line 3: unknown name WS_NOSUCH"},
        {Script("", "CAPTION \"orvel\n"), "", "resource script line 3: string without its closing quote"},
        {Script("COMBOBOX 5, 1, 2, 3, 4\n"), "", "resource script line 4: unsupported control COMBOBOX"},
        {Script("LTEXT \"a\" 5, 1, 2, 3, 4\n"), "", "resource script line 4: expected ',', found \"5\""},
        {Script("", "MENU IDR_MENU\n"), "", "resource script line 3: unsupported dialog statement MENU"},
        {"7 DIALOGEX 1, 2, 3, 4\nBEGIN\nLTEXT \"a\", 5, 1, 2, 3, 4\n", "",
         "resource script line 4: dialog 7 without its END"},
        {"#if 0\n", "", "resource script line 1: unsupported directive #if 0"},
        {Script("EDITTEXT IDC_LOOP, 1, 2, 3, 4\n"), "#define IDC_LOOP IDC_LOOP\n",
         "resource header line 1: the definition of IDC_LOOP refers to itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            ParseDialogTemplates(c.script, c.header);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Failures that come before any window: DialogBoxParamA says why on stderr and returns -1.
TEST(DialogBoxFailure, MissingTemplate)
{
    testing::internal::CaptureStderr();
    const INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(999), nullptr, NoProc, 0);
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, -1);
    // Under the program's own name (the sender's, whose core this test links).
    EXPECT_EQ(said, "orvel_tx: DialogBoxParamA: no dialog template 999 in the resource script\n");
}

TEST(DialogBoxFailure, NoDisplay)
{
    // In a child process: this one keeps its environment, and a failure here must not abort.
    EXPECT_EXIT(
        {
            unsetenv("QT_QPA_PLATFORM");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            InitCommonControls();
            const INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(101), nullptr, NoProc, 0);
            std::exit(result == -1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^orvel_tx: no display to open a window on");
}
