// Reads dialog templates from the program's resource script; the subset is in dialog_template.h.
#include "dialog_template.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

namespace {

// The unit every later step works on: Lexer cuts the header and the script into tokens, Tokenize
// turns the #define lines into Symbols entries and puts the rest in a Cursor, and ScriptParser
// reads that Cursor into DialogTemplate values. A token owns its text, so it outlives the buffer
// it was cut from. A default one is an End token, which is what Lexer::Next returns once the text
// is used up.
struct Token {
    enum Kind { End, Name, Number, String, Punct, Directive };
    Kind kind = End;
    std::string text;     // a name, a string's contents, one punctuation character, a directive line
    long long value = 0;  // a number's value
    int line = 0;
};

// Each syntax error ends here as a TemplateError, which abandons the whole parse. Being noreturn,
// it lets functions such as Lexer::Next and Symbols::Value end in a call to it without a return
// value.
[[noreturn]] void Fail(std::string_view source, int line, const std::string& what)
{
    throw TemplateError(std::string(source) + " line " + std::to_string(line) + ": " + what);
}

// Characters are classed and case is folded as in ASCII, whatever the process's locale: in a
// Turkish one, for one, the upper case of "i" is not "I", and "define" would not be "DEFINE".
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsLetterOrDigit(char c) { return IsLetter(c) || IsDigit(c); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Upper(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return result;
}

// Pass the keyword in upper case, as only the token's text is folded. A quoted "BEGIN" is a String
// token and so never counts as the keyword.
bool IsKeyword(const Token& token, std::string_view keyword)
{
    return token.kind == Token::Name && Upper(token.text) == keyword;
}

bool IsPunct(const Token& token, char c)
{
    return token.kind == Token::Punct && token.text.size() == 1 && token.text[0] == c;
}

std::string Describe(const Token& token)
{
    switch (token.kind) {
    case Token::End: return "the end of the text";
    case Token::String: return "the string \"" + token.text + "\"";
    case Token::Punct: return "'" + token.text + "'";
    default: return "\"" + token.text + "\"";
    }
}

// Splits resource text into tokens. A line whose first character (after blanks) is '#' is one
// Directive token holding the rest of the line.
class Lexer {
public:
    Lexer(std::string_view text, std::string_view source, int firstLine = 1)
        : text_(text), source_(source), line_(firstLine)
    {
    }

    // Blanks and comments go first, so that the token gets the line it starts on, even after a
    // comment spanning several lines.
    Token Next()
    {
        SkipBlanksAndComments();
        Token token;
        token.line = line_;
        if (pos_ >= text_.size())
            return token;
        const char c = text_[pos_];
        if (c == '#' && atLineStart_) {
            // On a last line without a newline, find returns npos, the largest size_t, and min
            // brings it back to the end of the text.
            const auto end = std::min(text_.find('\n', pos_), text_.size());
            token.kind = Token::Directive;
            token.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
            // Stops on the newline rather than past it, so that SkipBlanksAndComments counts the
            // line and sets atLineStart_ again.
            pos_ = end;
            return token;
        }
        // From here to the next newline a '#' no longer starts a directive; it ends up as an
        // unexpected character below.
        atLineStart_ = false;
        // Must come before the test for names, or the prefix of L"text" would be read as a name L
        // followed by a string.
        if (c == '"' || (c == 'L' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"'))
            return String(token);
        if (IsDigit(c))
            return Number(token);
        if (IsLetter(c) || c == '_') {
            const auto start = pos_;
            while (pos_ < text_.size() && (IsLetterOrDigit(text_[pos_]) || text_[pos_] == '_'))
                ++pos_;
            token.kind = Token::Name;
            token.text = std::string(text_.substr(start, pos_ - start));
            return token;
        }
        // The punctuation that dialog statements and expressions need. Other characters, such as
        // ';' or '+', are errors wherever they stand outside strings, comments and directive
        // lines.
        if (std::string_view(",|(){}-").find(c) != std::string_view::npos) {
            ++pos_;
            token.kind = Token::Punct;
            token.text = std::string(1, c);
            return token;
        }
        Fail(source_, line_, std::string("unexpected character '") + c + "'");
    }

private:
    // Leaves pos_ on the first character of a token or at the end of the text. Comments do not
    // touch atLineStart_, so a directive may follow a block comment that opens its line.
    void SkipBlanksAndComments()
    {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
                atLineStart_ = true;
            } else if (IsBlank(c)) {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "//") {
                pos_ = std::min(text_.find('\n', pos_), text_.size());
            } else if (text_.substr(pos_, 2) == "/*") {
                const auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos)
                    Fail(source_, line_, "comment without its closing */");
                // The newlines inside a block comment are jumped over, not read one by one, so
                // they are counted here to keep later error messages on the right line.
                line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                     text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Fills in the caller's token with the contents of the string, without prefix or quotes and
    // with escapes resolved: "say ""hi""" gives say "hi".
    Token& String(Token& token)
    {
        if (text_[pos_] == 'L')
            ++pos_;
        ++pos_;  // the opening quote
        token.kind = Token::String;
        for (;;) {
            if (pos_ >= text_.size() || text_[pos_] == '\n')
                Fail(source_, token.line, "string without its closing quote");
            const char c = text_[pos_++];
            if (c == '"') {
                if (pos_ < text_.size() && text_[pos_] == '"') {  // "" stands for one quote
                    token.text += '"';
                    ++pos_;
                    continue;
                }
                return token;
            }
            // The character after a backslash is consumed along with it, so that the quote in \"
            // does not reach the test above and close the string.
            if (c == '\\' && pos_ < text_.size()) {
                const char e = text_[pos_++];
                switch (e) {
                case 'n': token.text += '\n'; break;
                case 't': token.text += '\t'; break;
                case 'r': token.text += '\r'; break;
                case '0': token.text += '\0'; break;
                default: token.text += e; break;  // \\ and \" and the rest stand for themselves
                }
                continue;
            }
            token.text += c;
        }
    }

    // Fills in the caller's token: value gets the number, while text starts after any 0x prefix
    // and keeps the suffix, so 0x10U has the value 16 and the text 10U.
    Token& Number(Token& token)
    {
        int base = 10;
        if (text_.substr(pos_, 2) == "0x" || text_.substr(pos_, 2) == "0X") {
            base = 16;
            pos_ += 2;
        }
        const auto start = pos_;
        while (pos_ < text_.size() && IsHexDigit(text_[pos_]))
            ++pos_;
        const auto digits = text_.substr(start, pos_ - start);
        if (digits.empty())
            Fail(source_, line_, "a number without digits");
        // stoll throws when the digits do not fit a signed 64-bit value. 0xFFFFFFFF fits and stays
        // positive as 4294967295, so 32-bit style masks can be read whole.
        try {
            token.value = std::stoll(std::string(digits), nullptr, base);
        } catch (const std::exception&) {
            Fail(source_, line_, "bad number " + std::string(digits));
        }
        while (pos_ < text_.size() && std::string_view("LlUu").find(text_[pos_]) != std::string_view::npos)
            ++pos_;  // 101L, 0x10U
        // A letter left over after the suffix means the word was no number: 10px stops at the p
        // and is reported as "bad number 10p".
        if (pos_ < text_.size() && IsLetterOrDigit(text_[pos_]))
            Fail(source_, line_, "bad number " + std::string(text_.substr(start, pos_ - start + 1)));
        token.kind = Token::Number;
        token.text = std::string(text_.substr(start, pos_ - start));
        return token;
    }

    std::string_view text_;
    std::string_view source_;
    std::size_t pos_ = 0;
    int line_;
    bool atLineStart_ = true;
};

// Names an expression may use: the #defines seen, then the layer's own constants.
class Symbols {
public:
    // Stores the value as text, not evaluated. A definition may therefore use names defined
    // further down, and one that is no number does no harm until an expression uses it. A second
    // definition of a name replaces the first.
    void Define(std::string name, std::string value, std::string source, int line)
    {
        defines_[std::move(name)] = Definition{std::move(value), std::move(source), line};
    }

    // Tells only whether a name is defined, not whether its value can be evaluated; Value may
    // still throw for it.
    bool Knows(const std::string& name) const
    {
        return defines_.contains(name) || Builtins().contains(name);
    }

    long long Value(const std::string& name, std::string_view source, int line, int depth) const;

private:
    struct Definition {
        std::string value;
        // Source and line of the #define itself, so that an error in its value points there and
        // not to the place that used the name.
        std::string source;
        int line;
    };

    static const std::map<std::string, long long, std::less<>>& Builtins()
    {
// The # operator takes the argument before macro expansion, so the key is the constant's spelling
// even where the constant is itself a macro, while the cast sees its value.
#define ORVEL_CONSTANT(name) {#name, static_cast<long long>(name)}
        static const std::map<std::string, long long, std::less<>> builtins{
            ORVEL_CONSTANT(WS_POPUP),       ORVEL_CONSTANT(WS_CHILD),
            ORVEL_CONSTANT(WS_VISIBLE),     ORVEL_CONSTANT(WS_DISABLED),
            ORVEL_CONSTANT(WS_CAPTION),     ORVEL_CONSTANT(WS_BORDER),
            ORVEL_CONSTANT(WS_SYSMENU),     ORVEL_CONSTANT(WS_THICKFRAME),
            ORVEL_CONSTANT(WS_GROUP),       ORVEL_CONSTANT(WS_MINIMIZEBOX),
            ORVEL_CONSTANT(WS_TABSTOP),     ORVEL_CONSTANT(WS_MAXIMIZEBOX),
            ORVEL_CONSTANT(DS_SETFONT),     ORVEL_CONSTANT(DS_MODALFRAME),
            ORVEL_CONSTANT(ES_LEFT),        ORVEL_CONSTANT(ES_CENTER),
            ORVEL_CONSTANT(ES_RIGHT),       ORVEL_CONSTANT(ES_AUTOHSCROLL),
            ORVEL_CONSTANT(SS_LEFT),        ORVEL_CONSTANT(SS_CENTER),
            ORVEL_CONSTANT(SS_RIGHT),       ORVEL_CONSTANT(BS_PUSHBUTTON),
            ORVEL_CONSTANT(BS_DEFPUSHBUTTON), ORVEL_CONSTANT(BS_CENTER),
            ORVEL_CONSTANT(BS_VCENTER),     ORVEL_CONSTANT(FW_DONTCARE),
            ORVEL_CONSTANT(DEFAULT_CHARSET), ORVEL_CONSTANT(FALSE),
            ORVEL_CONSTANT(TRUE),           ORVEL_CONSTANT(IDOK),
            ORVEL_CONSTANT(IDCANCEL),
        };
#undef ORVEL_CONSTANT
        return builtins;
    }

    std::map<std::string, Definition> defines_;
};

// A read position in a list of tokens that ends with an End token.
class Cursor {
public:
    Cursor(std::vector<Token> tokens, std::string_view source)
        : tokens_(std::move(tokens)), source_(source)
    {
    }

    // Relies on the list ending with an End token, which Tokenize guarantees: pos_ never moves
    // past that token, so the index stays in range even for an empty text.
    const Token& Peek() const { return tokens_[pos_]; }
    bool AtEnd() const { return Peek().kind == Token::End; }
    std::string_view Source() const { return source_; }

    // The reference points into tokens_, which does not change after construction, so it stays
    // valid while the cursor moves on, though not once the cursor is gone. At the end it returns
    // the End token again and again.
    const Token& Take()
    {
        const Token& token = tokens_[pos_];
        if (token.kind != Token::End)
            ++pos_;
        return token;
    }

    bool TakePunct(char c)
    {
        if (!IsPunct(Peek(), c))
            return false;
        Take();
        return true;
    }

    [[noreturn]] void Unexpected(const std::string& wanted) const
    {
        Fail(source_, Peek().line, "expected " + wanted + ", found " + Describe(Peek()));
    }

    void Expect(char c)
    {
        if (!TakePunct(c))
            Unexpected(std::string("'") + c + "'");
    }

    std::string TakeString(const std::string& what)
    {
        if (Peek().kind != Token::String)
            Unexpected(what);
        return Take().text;
    }

private:
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    // Only a view: the string naming the source must outlive the cursor.
    std::string_view source_;
};

// Tokens of a whole text; its #define lines go into the symbols.
Cursor Tokenize(std::string_view text, std::string_view source, Symbols& symbols, int firstLine = 1)
{
    Lexer lexer(text, source, firstLine);
    std::vector<Token> tokens;
    for (;;) {
        Token token = lexer.Next();
        if (token.kind == Token::Directive) {
            // The directive line is split by a lexer of its own that starts at the directive's
            // line number, so errors inside it are reported for the right line.
            Lexer words(token.text, source, token.line);
            const Token directive = words.Next();
            if (IsKeyword(directive, "INCLUDE") || IsKeyword(directive, "PRAGMA"))
                continue;
            if (!IsKeyword(directive, "DEFINE"))
                Fail(source, token.line, "unsupported directive #" + token.text);
            const Token name = words.Next();
            if (name.kind != Token::Name)
                Fail(source, token.line, "#define without a name");
            // Tokens do not carry their position, so the end of the name is searched for in the
            // line. The search starts after the directive word, or a macro named d would be found
            // inside "define". For "define IDD_MAIN 101" the word ends at 6 and the name at 15,
            // which leaves " 101" as the value.
            const auto afterWord = token.text.find(directive.text) + directive.text.size();
            const auto nameEnd = token.text.find(name.text, afterWord) + name.text.size();
            // Only a parenthesis touching the name makes a macro function-like, as in C. With a
            // space between, as in "#define A (1)", the parenthesis belongs to the value.
            if (nameEnd < token.text.size() && token.text[nameEnd] == '(')
                continue;  // a function-like macro: never a resource number
            symbols.Define(name.text, token.text.substr(nameEnd), std::string(source), token.line);
            continue;
        }
        // Noted before the move below, and the End token is stored too, since Cursor needs it as
        // its last element.
        const bool end = token.kind == Token::End;
        tokens.push_back(std::move(token));
        if (end)
            return Cursor(std::move(tokens), source);
    }
}

// Limit on names defined through other names. A lookup from an expression in the script starts at
// depth 1, so a chain of 32 names still resolves, and a cycle such as A defined as B and B as A
// stops with an error instead of exhausting the stack.
constexpr int kMaxDepth = 32;

long long ParseExpression(Cursor& in, const Symbols& symbols, int depth);

// Reads a number, a name, a parenthesized expression or a negated one of these. The minus binds
// tighter than '|', so -1|2 is (-1)|2. Parentheses and minus pass depth on unchanged; only looking
// up a name raises it.
long long ParsePrimary(Cursor& in, const Symbols& symbols, int depth)
{
    const Token& token = in.Peek();
    if (in.TakePunct('(')) {
        const long long value = ParseExpression(in, symbols, depth);
        in.Expect(')');
        return value;
    }
    if (in.TakePunct('-'))
        return -ParsePrimary(in, symbols, depth);
    if (token.kind == Token::Number)
        return in.Take().value;
    if (token.kind == Token::Name) {
        const Token& name = in.Take();
        return symbols.Value(name.text, in.Source(), name.line, depth + 1);
    }
    in.Unexpected("a number or a name");
}

// Reads values joined by '|', the one binary operator there is, and stops at the first token that
// does not continue them. It is up to the caller to check what follows, be it a comma, a
// parenthesis or the end.
long long ParseExpression(Cursor& in, const Symbols& symbols, int depth)
{
    long long value = ParsePrimary(in, symbols, depth);
    while (in.TakePunct('|'))
        value |= ParsePrimary(in, symbols, depth);
    return value;
}

// The #defines are tried before the built-in constants, so a script can redefine one of those. The
// stored text is tokenized and evaluated anew at each use, with names in it resolved against this
// same table at the current depth.
long long Symbols::Value(const std::string& name, std::string_view source, int line, int depth) const
{
    if (depth > kMaxDepth)
        Fail(source, line, "the definition of " + name + " refers to itself");
    if (const auto found = defines_.find(name); found != defines_.end()) {
        const Definition& definition = found->second;
        Symbols scratch;  // a #define value holds no directives
        Cursor in = Tokenize(definition.value, definition.source, scratch, definition.line);
        if (in.AtEnd())
            Fail(definition.source, definition.line, name + " is defined without a value");
        const long long value = ParseExpression(in, *this, depth);
        // The value must be used up entirely: "1 2" would otherwise count as 1.
        if (!in.AtEnd())
            Fail(definition.source, definition.line, "bad value for " + name);
        return value;
    }
    if (const auto found = Builtins().find(name); found != Builtins().end())
        return found->second;
    Fail(source, line, "unknown name " + name);
}

class ScriptParser {
public:
    // Keeps a reference to the symbols, which must outlive the parser.
    ScriptParser(Cursor in, const Symbols& symbols) : in_(std::move(in)), symbols_(symbols) {}

    // A dialog is recognized by its second token, since its name or number comes first. Everything
    // else at this level is skipped without being understood, provided its characters form valid
    // tokens.
    std::vector<DialogTemplate> Parse()
    {
        std::vector<DialogTemplate> dialogs;
        while (!in_.AtEnd()) {
            const Token name = in_.Take();
            if (IsKeyword(in_.Peek(), "DIALOGEX") || IsKeyword(in_.Peek(), "DIALOG")) {
                in_.Take();
                dialogs.push_back(Dialog(name));
            } else {
                SkipStatement(name.line);
            }
        }
        return dialogs;
    }

private:
    static bool IsBegin(const Token& t) { return IsKeyword(t, "BEGIN") || IsPunct(t, '{'); }
    static bool IsEnd(const Token& t) { return IsKeyword(t, "END") || IsPunct(t, '}'); }

    // A statement of another kind: the rest of its line, and the blocks that follow it.
    void SkipStatement(int line)
    {
        while (!in_.AtEnd() && in_.Peek().line == line && !IsBegin(in_.Peek()))
            in_.Take();
        // BEGIN may stand on a later line than the statement, so the blocks are looked for after
        // the line is used up. Nested blocks are counted: in BEGIN BEGIN END END the depth runs 1,
        // 2, 1, 0, and only the last END closes the block.
        while (IsBegin(in_.Peek())) {
            int depth = 0;
            do {
                if (in_.AtEnd())
                    Fail(in_.Source(), in_.Peek().line, "BEGIN without its END");
                const Token& token = in_.Take();
                depth += IsBegin(token) ? 1 : IsEnd(token) ? -1 : 0;
            } while (depth > 0);
        }
    }

    int Int(const std::string& what)
    {
        // Taken before parsing, because afterwards the next token may already be on another line.
        const int line = in_.Peek().line;
        const long long value = ParseExpression(in_, symbols_, 0);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            Fail(in_.Source(), line, what + " out of range");
        return static_cast<int>(value);
    }

    // Goes around the int range check of Int, since style masks use all 32 bits: WS_POPUP is
    // 0x80000000, more than an int holds.
    DWORD Style() { return static_cast<DWORD>(ParseExpression(in_, symbols_, 0)); }

    void Rectangle(int& x, int& y, int& width, int& height)
    {
        x = Int("x");
        in_.Expect(',');
        y = Int("y");
        in_.Expect(',');
        width = Int("width");
        in_.Expect(',');
        height = Int("height");
    }

    // Called with the cursor just past DIALOG or DIALOGEX. A name that has a value, such as
    // IDD_MAIN defined as 101, gives the dialog both its name and its number; a name without one,
    // or a quoted name, gives it a name only.
    DialogTemplate Dialog(const Token& name)
    {
        DialogTemplate dialog;
        dialog.name = name.text;
        if (name.kind == Token::Number)
            dialog.number = static_cast<int>(name.value);
        else if (name.kind == Token::Name && symbols_.Knows(name.text))
            dialog.number = static_cast<int>(symbols_.Value(name.text, in_.Source(), name.line, 0));
        else if (name.kind != Token::Name && name.kind != Token::String)
            Fail(in_.Source(), name.line, "bad dialog name " + Describe(name));

        Rectangle(dialog.x, dialog.y, dialog.width, dialog.height);
        // The help id is read to get past it and to check that it is valid, but is not kept.
        if (in_.TakePunct(','))
            Int("help id");

        // Needed apart from the style itself, so that an explicit STYLE 0 is not taken for a
        // missing one.
        bool styleGiven = false;
        // The statements may come in any order, and a repeated one overrides the earlier. Running
        // out of text ends the loop too, because an End token is not a Name.
        while (!IsBegin(in_.Peek())) {
            const Token& keyword = in_.Peek();
            if (keyword.kind != Token::Name)
                in_.Unexpected("BEGIN or a dialog statement");
            const std::string word = Upper(keyword.text);
            in_.Take();
            if (word == "STYLE") {
                dialog.style = Style();
                styleGiven = true;
            } else if (word == "EXSTYLE") {
                dialog.exStyle = Style();
            } else if (word == "CAPTION") {
                dialog.caption = in_.TakeString("the caption's text");
            } else if (word == "FONT") {
                Font(dialog.font);
                dialog.hasFont = true;
            } else {
                Fail(in_.Source(), keyword.line, "unsupported dialog statement " + keyword.text);
            }
        }
        in_.Take();  // BEGIN

        // As the resource compiler does: a default style without STYLE, and the bits that
        // CAPTION and FONT imply.
        if (!styleGiven)
            dialog.style = WS_POPUP | WS_BORDER | WS_SYSMENU;
        // Comes after the default is filled in, so the implied bits are added to it and not
        // overwritten. They are also added to a STYLE that leaves them out.
        if (!dialog.caption.empty())
            dialog.style |= WS_CAPTION;
        if (dialog.hasFont)
            dialog.style |= DS_SETFONT;

        while (!IsEnd(in_.Peek())) {
            // Checked here so that the message names the unclosed dialog; Control would only
            // report an unexpected token.
            if (in_.AtEnd())
                Fail(in_.Source(), in_.Peek().line, "dialog " + dialog.name + " without its END");
            dialog.controls.push_back(Control());
        }
        in_.Take();  // END
        return dialog;
    }

    // Takes the short form, size and face, as well as the long one. Once a weight is given the
    // italic flag must follow, while the character set stays optional. Fields not given keep the
    // defaults of DialogFont.
    void Font(DialogFont& font)
    {
        font.pointSize = Int("font size");
        in_.Expect(',');
        font.face = in_.TakeString("the font's face name");
        if (in_.TakePunct(',')) {
            font.weight = Int("font weight");
            in_.Expect(',');
            font.italic = Int("italic flag") != 0;
            if (in_.TakePunct(','))
                font.charset = Int("character set");
        }
    }

    // Reads one control: the text where its kind has one, then id, rectangle, and optionally style
    // and extended style. PUSHBUTTON "OK", IDOK, 10, 20, 50, 14 has no style, so it gets WS_CHILD,
    // WS_VISIBLE, BS_PUSHBUTTON and WS_TABSTOP.
    DialogControl Control()
    {
        const Token& keyword = in_.Peek();
        if (keyword.kind != Token::Name)
            in_.Unexpected("a control or END");
        const std::string word = Upper(keyword.text);
        const int line = keyword.line;
        in_.Take();

        struct Statement {
            std::string_view word;
            ControlKind kind;
            DWORD defaults;
            bool hasText;
        };
        // To support another control statement of this shape, add a row. Words are in upper case,
        // as the lookup compares them with the folded keyword.
        static constexpr Statement statements[] = {
            {"LTEXT", ControlKind::Static, SS_LEFT | WS_GROUP, true},
            {"CTEXT", ControlKind::Static, SS_CENTER | WS_GROUP, true},
            {"RTEXT", ControlKind::Static, SS_RIGHT | WS_GROUP, true},
            {"EDITTEXT", ControlKind::Edit, ES_LEFT | WS_BORDER | WS_TABSTOP, false},
            {"PUSHBUTTON", ControlKind::Button, BS_PUSHBUTTON | WS_TABSTOP, true},
            {"DEFPUSHBUTTON", ControlKind::Button, BS_DEFPUSHBUTTON | WS_TABSTOP, true},
        };
        const auto statement = std::ranges::find(statements, word, &Statement::word);
        if (statement == std::end(statements))
            Fail(in_.Source(), line, "unsupported control " + word);

        DialogControl control;
        control.kind = statement->kind;
        if (statement->hasText) {
            control.text = in_.TakeString("the control's text");
            in_.Expect(',');
        }
        control.id = Int("control id");
        in_.Expect(',');
        Rectangle(control.x, control.y, control.width, control.height);
        control.style = WS_CHILD | WS_VISIBLE | statement->defaults;
        if (in_.TakePunct(',')) {
            // Added to the defaults, not put in their place: a style in the script can set further
            // bits but cannot clear WS_VISIBLE or WS_TABSTOP.
            control.style |= Style();
            if (in_.TakePunct(','))
                control.exStyle = Style();
        }
        return control;
    }

    Cursor in_;
    const Symbols& symbols_;
};

bool SameName(std::string_view a, std::string_view b)
{
    return Upper(a) == Upper(b);
}

} // namespace

// Both texts are tokenized to the end before any dialog is parsed, so a #define counts for the
// whole script wherever it stands, and one in the script wins over one of the same name in the
// header. The templates come back in script order; any error throws TemplateError and returns
// none.
std::vector<DialogTemplate> ParseDialogTemplates(std::string_view script, std::string_view header)
{
    Symbols symbols;
    // The tokens are dropped, but the header must still consist of tokens the lexer accepts.
    Tokenize(header, "resource header", symbols);  // only its #defines matter
    Cursor tokens = Tokenize(script, "resource script", symbols);
    return ScriptParser(std::move(tokens), symbols).Parse();
}

// Parses the whole script on each call, so an error in any dialog makes every lookup fail. Of
// several matches the first in the script is returned.
DialogTemplate FindDialogTemplate(const ResourceScript& resources, LPCSTR name)
{
    // Windows passes a resource number in place of a name pointer, as MAKEINTRESOURCE does: a
    // value that fits in 16 bits is the number itself. For 101 the shift gives 0, and the
    // "pointer" must not be read, which is why the string is built from name only in the other
    // case.
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    const bool isNumber = (value >> 16) == 0;
    const std::string wanted = isNumber ? std::to_string(value) : std::string(name);

    for (DialogTemplate& dialog : ParseDialogTemplates(resources.script, resources.header)) {
        if (isNumber ? dialog.number == static_cast<int>(value) : SameName(dialog.name, wanted))
            return std::move(dialog);
    }
    throw TemplateError("no dialog template " + wanted + " in the resource script");
}
