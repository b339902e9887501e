// Explanations of refused regex texts, for the notes of the compilation's text-less
// ValueError and NotImplementedError. Run only after a compilation has failed: the text is
// read again by a small recogniser of the dialect that stops at the first token the grammar
// cannot take and says, in a user's words, what it found, what fits there and how the form
// the user probably meant is written in this dialect.
#include <cstring>
#include <string>
#include <vector>
#include "vantrel/regex/engine_internal.hpp"

namespace engine {

namespace {

// Turns a refused regex text into a message for its writer. One pass cuts the text into tokens
// with their positions; a second walks them by index, and each check that meets a misfit returns
// false through fail, which stores a single message. Tokens stay unchanged after the scan, so the
// walk can keep pointers to open groups and name the bracket that was never closed. Two further
// functions read the text directly, for bounds that are not numbers and for characters outside the
// dialect. All three give an empty string when they have nothing to explain.
enum class Kind { Char, Class, Special, End, Outside };

// Start and length index the code points of the original string, so hints can quote the source as
// it was written; line and column count from 1.
struct Tok {
    Kind kind;
    Py_UCS4 c;             // the character (for a class or escape: the one after the backslash)
    bool escaped = false;  // a backslash and a special character
    Py_ssize_t start = 0;  // index of its first character in the text
    Py_ssize_t length = 1;
    int line = 1, column = 1;
};

// The dot and the backslash are absent because scan has its own rules for them. The dollar sign is
// absent too, so it is read as an ordinary character.
constexpr const char* kSpecials = "()[]{}-,*+?|^";
constexpr const char* kClassLetters = "dDsSwW";

// Both tests before strchr are needed. It would find the terminating null for 0, and it converts
// its argument to char, so U+012A would be cut to 0x2A and pass for '*'.
bool is_special(Py_UCS4 c) { return c < 128 && c && std::strchr(kSpecials, static_cast<int>(c)); }
bool is_class_letter(Py_UCS4 c) { return c < 128 && c && std::strchr(kClassLetters, static_cast<int>(c)); }

// The dialect's alphabet: the printable ASCII characters (blank to tilde and six whitespace).
bool is_printable(Py_UCS4 c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r' || c == 0x0b || c == 0x0c; }

// One printable ASCII character as a reader sees it, quoted.
std::string quote(Py_UCS4 c) {
    // The default branch casts to char, so c must be ASCII. describe ensures this by answering for
    // Outside tokens without calling quote.
    switch (c) {
        case '\t': return "'\\t' (a tab)";
        case '\n': return "'\\n' (a line feed)";
        case '\r': return "'\\r' (a carriage return)";
        case 0x0b: return "'\\v' (a vertical tab)";
        case 0x0c: return "'\\f' (a form feed)";
        case ' ': return "' ' (a blank)";
        case '\'': return "\"'\"";
        default: return std::string("'") + static_cast<char>(c) + "'";
    }
}

class Recogniser {
public:
    // Keeps a raw view of the string's buffer and takes no reference, so the caller must keep text
    // alive while the Recogniser is in use. The three members are set before scan because scan
    // reads through them.
    explicit Recogniser(PyObject* text) {
        kind_ = PyUnicode_KIND(text);
        data_ = PyUnicode_DATA(text);
        n_ = PyUnicode_GET_LENGTH(text);
        scan();
    }

    // The explanation of the first refusal; "" when the text is accepted.
    std::string explain() {
        i_ = 0;
        if (!regex() && !message_.empty()) return message_;
        return "";
    }

private:
    // k must lie between 0 and n_ - 1; nothing is checked here, so callers test the bound first.
    Py_UCS4 at(Py_ssize_t k) const { return PyUnicode_READ(kind_, data_, k); }

    // The tokens as the regex lexer forms them: a backslash followed by a class letter or a
    // special character (or '.') is one token; any other backslash is an ordinary character.
    void scan() {
        int line = 1, column = 1;
        for (Py_ssize_t k = 0; k < n_;) {
            Tok t{Kind::Char, at(k)};
            t.start = k;
            t.line = line;
            t.column = column;
            Py_UCS4 c = at(k);
            // Testing k + 1 leaves a final backslash as an ordinary character. For two backslashes
            // and a d, the first is followed by neither a class letter nor a special character and
            // stands alone; the second then joins the d as a class.
            if (c == '\\' && k + 1 < n_ && is_class_letter(at(k + 1))) {
                t.kind = Kind::Class;
                t.c = at(k + 1);
                t.length = 2;
            } else if (c == '\\' && k + 1 < n_ && (is_special(at(k + 1)) || at(k + 1) == '.')) {
                t.c = at(k + 1);
                t.escaped = true;
                t.length = 2;
            } else if (c == '.') {
                t.kind = Kind::Class;
            } else if (is_special(c)) {
                t.kind = Kind::Special;
            } else if (!is_printable(c)) {
                t.kind = Kind::Outside;
            }
            for (Py_ssize_t j = 0; j < t.length; ++j) {
                if (at(k + j) == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            k += t.length;
            toks_.push_back(t);
        }
        // The end token sits one past the last character. The walk never steps over it, so peek
        // has a token to return even for an empty text.
        Tok end{Kind::End, 0};
        end.start = n_;
        end.line = line;
        end.column = column;
        toks_.push_back(end);
    }

    const Tok& peek() const { return toks_[i_]; }
    bool special(Py_UCS4 c) const { return peek().kind == Kind::Special && peek().c == c; }

    std::string piece(Py_ssize_t from, Py_ssize_t to) const {
        std::string s;
        // Stops at the end of the text even if to lies beyond it. Non-ASCII characters become '?',
        // which keeps one byte for each code point.
        for (Py_ssize_t k = from; k < to && k < n_; ++k) {
            Py_UCS4 c = at(k);
            s += c < 128 ? static_cast<char>(c) : '?';
        }
        return s;
    }

    std::string short_piece(Py_ssize_t from, Py_ssize_t to) const {
        // A piece of 31 or more characters shrinks to its first 12, three dots and its last 12, 27
        // in all; one of 30 is shown whole.
        return to - from > 30 ? piece(from, from + 12) + "..." + piece(to - 12, to) : piece(from, to);
    }

    std::string where(const Tok& t) const {
        // The line is named only from the second line on, so a one-line regex gets just a column.
        std::string w = t.line > 1 ? "line " + std::to_string(t.line) + ", column " : "column ";
        return w + std::to_string(t.column);
    }

    std::string describe(const Tok& t) const {
        switch (t.kind) {
            case Kind::End: return "the end of the regex";
            // Length tells the two sorts of class apart: the dot takes one character, a letter
            // class two. The letter class is read from the text again because c lacks the
            // backslash.
            case Kind::Class: return t.length == 1 ? "'.' (the class of any character)" : "the class '" + piece(t.start, t.start + 2) + "'";
            case Kind::Special: return quote(t.c);
            case Kind::Char: return t.escaped ? "the escaped character '" + piece(t.start, t.start + 2) + "'" : quote(t.c);
            case Kind::Outside: return "a character outside the dialect";
        }
        return "";
    }

    // The window of the text around `t` with a caret under it, on lines of their own.
    std::string show(const Tok& t) const {
        // For the end token both searches start at n_: the forward one stops at once and the
        // backward one finds the start of the last line.
        Py_ssize_t line_start = t.start, line_end = t.start;
        while (line_start > 0 && at(line_start - 1) != '\n') --line_start;
        while (line_end < n_ && at(line_end) != '\n') ++line_end;
        // The window holds at most 40 characters before the token and 30 from it on, and never
        // crosses into another line.
        Py_ssize_t from = std::max(line_start, t.start - 40), to = std::min(line_end, t.start + 30);
        std::string s, caret;
        // The caret line gets three blanks to match the dots; without them the caret would stand
        // too far left.
        if (from > line_start) s += "...", caret += "   ";
        for (Py_ssize_t k = from; k < to; ++k) {
            Py_UCS4 c = at(k);
            // Tabs, other controls and non-ASCII characters are drawn as one blank each, so the
            // caret's offset equals the number of characters before it.
            s += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : ' ';
            if (k < t.start) caret += ' ';
        }
        if (to < line_end) s += "...";
        return "\n    " + s + "\n    " + caret + "^";
    }

    bool fail(const Tok& t, const std::string& expected, const std::string& hint = "") {
        // The first message is kept and later ones are ignored. The constant false lets a caller
        // report and leave in one return statement.
        if (message_.empty()) {
            message_ = "regex refused at " + where(t) + ": found " + describe(t) + ", expected " + expected + "." +
                       show(t);
            if (!hint.empty()) message_ += "\n" + hint;
        }
        return false;
    }

    static std::string escape_hint(Py_UCS4 c) {
        // The cast needs an ASCII character. For '*' the hint shows \* and, as Python source,
        // "\\*".
        std::string ch(1, static_cast<char>(c));
        return "To match '" + ch + "' itself write \\" + ch +
               " (in Python source \"\\\\" + ch +
               "\"): a backslash before a special character escapes it, before d D s S w W it makes a "
               "class, and before any other character it is an ordinary backslash.";
    }

    static bool starts_atom(const Tok& t) {
        return t.kind == Kind::Char || t.kind == Kind::Class || (t.kind == Kind::Special && (t.c == '(' || t.c == '['));
    }

    // A token that cannot begin an alternative, met where one must begin. `after` says what
    // came before: 0 the start of the text, '|' or '('; `open` is the '(' of the group.
    bool no_atom(Py_UCS4 after, const Tok* open) {
        // The token is not consumed; each path below ends the walk with a message.
        const Tok& t = peek();
        const std::string what = "a character, a class or the start of a group '(' or set '['";
        if (t.kind == Kind::End) {
            if (after == 0) return fail(t, what, "The empty regex is not accepted; every regex matches at least one character or class.");
            // An open group takes precedence over the empty side: for "a|" the hint is about '|',
            // but for "(a|" it names the '(' at column 1.
            if (after == '|' && !open) return fail(t, what, "Every side of '|' needs a regex; for an optional part write (...)?.");
            return fail(t, what, never_closed(open));
        }
        if (t.kind == Kind::Special) {
            switch (t.c) {
                case '*':
                case '+':
                case '?': {
                    std::string hint = "Nothing stands before '" + std::string(1, static_cast<char>(t.c)) +
                                       "' for it to repeat. " + escape_hint(t.c);
                    // A '?' right after '(' suggests group syntax from other dialects, as in
                    // (?:a), so a second line is added to the usual hint.
                    if (t.c == '?' && after == '(')
                        hint += "\nThere are no (?...) groups in this dialect: a group is plain (...).";
                    return fail(t, what, hint);
                }
                case '|':
                    return fail(t, what, "Every side of '|' needs a regex; for an optional part write (...)?.");
                case ')':
                    if (after == '(') return fail(t, what, "An empty group () is not accepted.");
                    return fail(t, what, "Every side of '|' needs a regex; for an optional part write (...)?.");
                case '^':
                    return fail(t, what,
                                "There are no anchors in this dialect: '^' only marks a complemented set right "
                                "after '[', as in [^a-z]. " + escape_hint(t.c));
                case '{':
                    return fail(t, what, "A repetition {n,m} must follow what it repeats. " + escape_hint(t.c));
                default:
                    return fail(t, what, escape_hint(t.c));
            }
        }
        // Only a character outside the dialect gets here, because characters and classes start an
        // atom. It has no hint, since no spelling of it would be accepted.
        return fail(t, what);
    }

    std::string never_closed(const Tok* open) const {
        // With no open group the hint is empty, and fail then leaves the hint line out.
        return open ? "The '(' at " + where(*open) + " is never closed." : "";
    }

    // regex := alternative ('|' alternative)*; alternative := atom+;
    // atom := primary ('{' bound ',' bound '}')? ('*' | '+' | '?')*; primary := a character, a
    // class, '(' regex ')' or a set. Groups nest without recursion: the open '(' are a stack.
    bool regex() {
        // The pointers refer to elements of toks_, which does not grow after the constructor and
        // so never moves them.
        std::vector<const Tok*> open;  // the '(' not yet closed
        Py_UCS4 after = 0;             // what an alternative starts after: 0 (the start), '|' or '('
        for (;;) {
            // An atom must start here.
            const Tok& t = peek();
            const Tok* group = open.empty() ? nullptr : open.back();
            if (t.kind == Kind::Special && t.c == '(') {
                open.push_back(&t);
                ++i_;
                after = '(';
                continue;
            }
            // The '(' was taken above, so what passes this test is a character, a class or '[',
            // the three starts primary_and_postfix can handle.
            if (!starts_atom(t)) return no_atom(after, group);
            if (!primary_and_postfix(t.start)) return false;
            // Complete atoms: more of them, '|', ')' or the end.
            for (;;) {
                const Tok& u = peek();
                group = open.empty() ? nullptr : open.back();
                // Leaves after as it was. The stale value does no harm: the outer loop finds an
                // atom start, or a '(' that sets after again, so no_atom is not called with it.
                if (starts_atom(u)) break;
                if (u.kind == Kind::Special && u.c == '|') {
                    // Going back to the outer loop makes an atom mandatory again, so "a||b" is
                    // refused at the second '|' and "a|" at the end.
                    ++i_;
                    after = '|';
                    break;
                }
                if (group) {
                    if (u.kind == Kind::Special && u.c == ')') {
                        open.pop_back();
                        ++i_;
                        // A closed group is itself an operand, so a repetition or postfix may
                        // follow it. It is measured from its '(', which makes the hint for
                        // "(ab){3}" quote the whole group. The pointer outlives the pop because
                        // only the stack entry was removed.
                        if (!after_primary(group->start)) return false;
                        continue;
                    }
                    if (u.kind == Kind::End) return fail(u, "')' closing the group", never_closed(group));
                    return unexpected_after_atom(u, "')' closing the group");
                }
                // The only way to accept: the end of the text, after a complete atom, with no
                // group open.
                if (u.kind == Kind::End) return true;
                if (u.kind == Kind::Special && u.c == ')')
                    return fail(u, "more of the regex, '|' or its end", "No group is open here. " + escape_hint(')'));
                return unexpected_after_atom(u, "more of the regex, '|' or its end");
            }
        }
    }

    // A token that cannot follow a complete atom.
    bool unexpected_after_atom(const Tok& t, const std::string& expected) {
        // The postfix operators and '{' were already handled by after_primary, so the special
        // characters left here are '^', ']', '}', '-' and ','.
        if (t.kind == Kind::Special) {
            if (t.c == '^')
                return fail(t, expected,
                            "There are no anchors in this dialect: '^' only marks a complemented set right "
                            "after '[', as in [^a-z]. " + escape_hint(t.c));
            return fail(t, expected, escape_hint(t.c));
        }
        return fail(t, expected);
    }

    // A character, a class or a set starting at `first`, then what may follow it.
    bool primary_and_postfix(Py_ssize_t from) {
        const Tok& first = peek();
        // Anything else must be '[', as regex lets no other token through, so set can step over it
        // without a test.
        if (first.kind == Kind::Char || first.kind == Kind::Class) {
            ++i_;
        } else if (!set()) {
            return false;
        }
        return after_primary(from);
    }

    // After a primary that began at index `from`: an optional repetition, then postfix operators.
    bool after_primary(Py_ssize_t from) {
        // The start of the '{' is read before repetition consumes it, so the operand's text ends
        // just before the brace.
        if (special('{') && !repetition(from, peek().start)) return false;
        Py_UCS4 last = 0;
        // Any run of postfix operators is taken, such as a*+?, but no repetition may follow one.
        // last remembers the final operator for that message.
        while (special('*') || special('+') || special('?')) {
            last = peek().c;
            ++i_;
        }
        // A '{' still here comes after an operator or a first repetition. For "a*{2,3}" the hint
        // proposes (a*){n,m}; for "a{1,2}{3,4}" it proposes (a{1,2}){n,m}.
        if (!special('{')) return true;
        const std::string expected = "more of the regex, '|' or its end";
        if (last)
            return fail(peek(), expected,
                        "A repetition cannot follow '" + std::string(1, static_cast<char>(last)) +
                            "'; put both in a group: (" + short_piece(from, peek().start) + "){n,m}.");
        return fail(peek(), expected,
                    "A repetition cannot follow another one; put the first in a group: (" +
                        short_piece(from, peek().start) + "){n,m}.");
    }

    // '{' bound ',' bound '}', after the operand written from index `from` to `to`.
    bool repetition(Py_ssize_t from, Py_ssize_t to) {
        // A long operand is shortened: the hint shows the form, not the whole text.
        auto operand_text = [&] { return short_piece(from, to); };
        Tok open = peek();
        ++i_;
        const std::string both = "This dialect writes a repetition with both bounds, {n,m}.";
        // A missing lower bound is met before any bound is read, so "a{,5}" gets the hint a{0,m}.
        if (special(',')) return fail(peek(), "the lower bound", both + " For at most m write " + operand_text() + "{0,m}.");
        if (special('}')) return fail(peek(), "the lower bound", both);
        Py_ssize_t low_from = peek().start;
        if (!bound("the lower bound")) return false;
        // The bound's text runs from its first token to the token that stopped it, backslashes
        // included, so the hints can repeat what was written.
        std::string low = short_piece(low_from, peek().start);
        // For "a{3}" low is "3", and the hint offers a{3,3}.
        if (special('}'))
            return fail(peek(), "',' and the upper bound",
                        "There is no one-bound repetition here: for exactly " + low + " write " + operand_text() + "{" +
                            low + "," + low + "}.");
        if (!special(','))
            return fail(peek(), "',' and the upper bound", peek().kind == Kind::End ? "The '{' at " + where(open) + " is never closed." : both);
        ++i_;
        // For "a{2,}" the hint is a{2,2}a*: the two required copies, then any number more.
        if (special('}'))
            return fail(peek(), "the upper bound",
                        "There is no open upper bound here: for " + low + " or more write " + operand_text() + "{" + low +
                            "," + low + "}" + operand_text() + "*.");
        if (!bound("the upper bound")) return false;
        if (special('}')) {
            ++i_;
            return true;
        }
        if (special(',')) return fail(peek(), "'}'", "A repetition has exactly two bounds, {n,m}.");
        return fail(peek(), "'}'", peek().kind == Kind::End ? "The '{' at " + where(open) + " is never closed." : both);
    }

    // One or more characters (digits, to pass the later check).
    bool bound(const std::string& name) {
        // Letters pass here because the grammar takes them: "a{x,2}" is accepted by this walk and
        // is a case for explain_bounds. A class such as \d is refused at once.
        if (peek().kind != Kind::Char) {
            if (peek().kind == Kind::End) return fail(peek(), name, "The repetition is never closed.");
            return fail(peek(), name, "A bound is a number, such as 0 or 12.");
        }
        while (peek().kind == Kind::Char) ++i_;
        return true;
    }

    // '[' '^'? element+ ']', element := char ('-' char)?
    bool set() {
        Tok open = peek();
        ++i_;
        // Takes just one '^'; a second one is an unexpected special character and goes to in_set.
        if (special('^')) ++i_;
        const std::string element = "a character or a range such as a-z";
        // Set by the first character or range, so [] and [^] can be told apart from a proper
        // closing bracket.
        bool any = false;
        for (;;) {
            const Tok& t = peek();
            if (t.kind == Kind::Char) {
                ++i_;
                any = true;
                // In [a-z] the 'a' is read first, then the '-', then the 'z' as the upper end. The
                // order of the ends is not compared here. In [a-] the ']' stands where the upper
                // end belongs and gets its own hint.
                if (special('-')) {
                    ++i_;
                    const Tok& high = peek();
                    if (high.kind == Kind::Char) {
                        ++i_;
                        continue;
                    }
                    if (high.kind == Kind::Special && high.c == ']')
                        return fail(high, "the end of the range", "A '-' at the end of a set must be escaped. " + escape_hint('-'));
                    return in_set(high, "the end of the range", open);
                }
                continue;
            }
            if (t.kind == Kind::Special && t.c == ']') {
                if (any) {
                    ++i_;
                    return true;
                }
                return fail(t, element, "A set holds at least one character or range: [] and [^] are not accepted.");
            }
            // The expected text mentions ']' only when the set could already be closed.
            return in_set(t, any ? element + " or ']'" : element, open);
        }
    }

    bool in_set(const Tok& t, const std::string& expected, const Tok& open) {
        // The end of the text is tested first so that the message can name the '[' left open; the
        // later tests choose a hint by the kind of token found.
        if (t.kind == Kind::End) return fail(t, expected, "The '[' at " + where(open) + " is never closed.");
        if (t.kind == Kind::Class) {
            if (t.length == 1)
                return fail(t, expected, "'.' is a class, and no class may stand in a set: write \\. for a dot.");
            return fail(t, expected,
                        "No class may stand in a set: write its members, such as 0-9 for \\d, or use "
                        "an alternative, ([a-f]|\\d).");
        }
        if (t.kind == Kind::Special) {
            if (t.c == '-') return fail(t, expected, "A '-' may only stand between the two ends of a range. " + escape_hint('-'));
            if (t.c == '^') return fail(t, expected, "'^' marks a complement only right after '['. " + escape_hint('^'));
            return fail(t, expected, "The special characters are special inside a set too. " + escape_hint(t.c));
        }
        return fail(t, expected);
    }

    int kind_;
    const void* data_;
    Py_ssize_t n_;
    // Filled once by scan. Adding tokens during the walk could move the elements and break the
    // pointers kept in regex.
    std::vector<Tok> toks_;
    // Index of the next token to read. Only tokens before the end token are stepped over, so it
    // stays within toks_.
    size_t i_ = 0;
    std::string message_;
};

}  // namespace

std::string explain_refusal(PyObject* re) {
    if (!re || !PyUnicode_Check(re)) return "";
    // The Recogniser borrows the string's buffer, so re must stay alive until explain returns.
    Recogniser r(re);
    return r.explain();
}

namespace {

// A (line, column) pair of a record's position property; false when unreadable.
bool position_of(PyObject* record, const char* name, long* line, long* column) {
    // No exception may be pending on entry, because the final PyErr_Occurred test could not tell
    // it from a failed conversion. That single test covers both numbers, since PyLong_AsLong
    // signals failure by setting an exception.
    Ref pair = Ref::steal(PyObject_GetAttrString(record, name));
    if (!pair || !PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) return false;
    *line = PyLong_AsLong(PyTuple_GET_ITEM(pair.get(), 0));
    *column = PyLong_AsLong(PyTuple_GET_ITEM(pair.get(), 1));
    return !PyErr_Occurred();
}

}  // namespace

std::string explain_bounds(PyObject* re, PyObject* errors) {
    if (!re || !PyUnicode_Check(re) || !errors || !PyList_Check(errors)) return "";
    int kind = PyUnicode_KIND(re);
    const void* data = PyUnicode_DATA(re);
    Py_ssize_t n = PyUnicode_GET_LENGTH(re);
    std::string text;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(errors); ++i) {
        long line, column;
        PyObject* record = PyList_GET_ITEM(errors, i);
        // An unreadable record is skipped and its exception cleared, so that explaining one
        // failure does not raise another.
        if (!position_of(record, "start_position", &line, &column)) {
            PyErr_Clear();
            continue;
        }
        // The bound's characters: from its start up to the ',' or '}' that ends it.
        Py_ssize_t k = 0;
        for (long at_line = 1, at_column = 1; k < n && !(at_line == line && at_column == column); ++k) {
            if (PyUnicode_READ(kind, data, k) == '\n') {
                ++at_line;
                at_column = 1;
            } else {
                ++at_column;
            }
        }
        std::string bound;
        // Copies at most 40 characters, so a very long bound cannot swamp the message.
        for (; k < n && bound.size() < 40; ++k) {
            Py_UCS4 c = PyUnicode_READ(kind, data, k);
            // A comma or brace right after a backslash is an escaped character, which the scan
            // counts as part of the bound, so it does not end the copy.
            if ((c == ',' || c == '}') && !(k > 0 && PyUnicode_READ(kind, data, k - 1) == '\\')) break;
            bound += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : ' ';
        }
        // Each readable record adds one line, so several bad bounds are reported together.
        text += std::string(text.empty() ? "" : "\n") + "regex refused at " +
                (line > 1 ? "line " + std::to_string(line) + ", column " : "column ") + std::to_string(column) +
                ": the repetition bound '" + bound + "' is not a number.";
    }
    // The closing advice is given once for all bounds, and is left out when no record could be
    // read.
    if (!text.empty()) text += "\nBoth bounds of a repetition are written with digits only, as in a{2,4}.";
    return text;
}

std::string explain_character(PyObject* re) {
    if (!re || !PyUnicode_Check(re)) return "";
    int kind = PyUnicode_KIND(re);
    const void* data = PyUnicode_DATA(re);
    Py_ssize_t n = PyUnicode_GET_LENGTH(re);
    int line = 1, column = 1;
    for (Py_ssize_t k = 0; k < n; ++k) {
        Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (!is_printable(c)) {
            // repr adds the quotes and writes unprintable characters as escapes, so even an
            // invisible character can be seen in the message.
            Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
            Ref shown = one ? Ref::steal(PyObject_Repr(one.get())) : Ref();
            // The pointer belongs to shown, which stays in scope until the message has been built.
            const char* utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
            // Covers a failure of any of the three steps above: the exception is dropped and a '?'
            // is shown, while the code point is still given.
            if (!utf8) {
                PyErr_Clear();
                utf8 = "?";
            }
            char code[16];
            // At least four hexadecimal digits are written, so 0xE9 gives U+00E9. The longest
            // form, U+10FFFF, fits the buffer with room to spare.
            PyOS_snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            std::string where = line > 1 ? "line " + std::to_string(line) + ", column " : "column ";
            return "regex refused at " + where + std::to_string(column) + ": the character " + utf8 + " (" + code +
                   ") is outside the dialect. A regex may hold only the 100 printable ASCII characters: letters, "
                   "digits, punctuation, blank, tab, line feed, carriage return, vertical tab and form feed.";
        }
        // Positions are counted in code points from 1, as in scan, so both kinds of message agree
        // on a character's place.
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    // Every character belongs to the dialect, so the refusal has some other cause.
    return "";
}

}  // namespace engine
