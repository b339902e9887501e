// The scan step and current token of the public lexers, and their `tokens` runs.
#include "native/raised.hpp"
#include "vantrel/lexer/lexer_internal.hpp"

using native::Ref;

namespace lexer {

// The base's own step, stepping over every token that the ignore automaton matches whole.
// An enumeration without INVALID_TOKEN first fails here when the text starts with text no kind
// matches: the failure gets its note.
int move_next_body(BaseLexerObject* self) {
    int r = dravel.scan_step(self, 1);
    if (r < 0) note_missing_invalid(self->_enum_type);
    return r;
}

namespace {

// Adds a record to the lexer's error set (read afresh: a rule may have re-run the constructor).
int record(LexerObject* self, PyObject* error) {
    Ref errors = held(self->_errors);
    if (!errors || !PySet_Check(errors.get())) {
        native::err_none_attribute("add");
        return -1;
    }
    return PySet_Add(errors.get(), error);
}

}  // namespace

// The current token after its kind's rules ran and an invalid token was recorded.
PyObject* current_body(BaseLexerObject* b) {
    LexerObject* self = reinterpret_cast<LexerObject*>(b);
    Ref token = Ref::borrow(b->_current_token ? b->_current_token : Py_None);
    if (!PyObject_TypeCheck(token.get(), types.Token)) return token.release();
    Ref kind = Ref::borrow(reinterpret_cast<TokenObject*>(token.get())->_type);
    if (!kind) kind = Ref::none();

    Ref rules = held(self->_rules);
    if (rules && PyDict_Check(rules.get()) && has_rules(rules.get())) {
        PyObject* found = find_by_kind(rules.get(), kind.get());
        if (!found && PyErr_Occurred()) return nullptr;
        Ref set = Ref::borrow(found);
        if (set && !PyAnySet_Check(set.get())) {
            native::err_expected("set", set.get());
            return nullptr;
        }
        // A rule may add rules: run over the set as it stood.
        Ref list = set && PySet_GET_SIZE(set.get()) ? Ref::steal(PySequence_List(set.get())) : Ref();
        if (set && PySet_GET_SIZE(set.get()) && !list) return nullptr;
        for (Py_ssize_t i = 0; list && i < PyList_GET_SIZE(list.get()); ++i) {
            PyObject* rule = PyList_GET_ITEM(list.get(), i);
            if (!native::element_is(rule, lexical.LexicalRule)) return nullptr;
            auto* r = reinterpret_cast<LexicalRuleObject*>(rule);
            Ref error = Ref::steal(r->ops->check(r, token.get()));
            if (!error) {
                // Inside a `tokens` run a StopIteration would read as the end of the text.
                native::stop_iteration_as_runtime_error("lexical rule");
                return nullptr;
            }
            if (error.get() != Py_None && record(self, error.get()) < 0) return nullptr;
        }
    }

    Ref enum_type = Ref::borrow(b->_enum_type ? b->_enum_type : Py_None);
    Ref invalid_kind = invalid_member(enum_type.get());
    if (!invalid_kind) return nullptr;
    int invalid = kinds_equal(kind.get(), invalid_kind.get());
    if (invalid < 0) return nullptr;
    if (invalid) {
        Ref error = invalid_token_error(token.get());
        if (!error || record(self, error.get()) < 0) return nullptr;
    }
    return token.release();
}

namespace {

// Where the last token read starts, kept by a run for the end-of-input positions.
void take_position(native::GeneratorObject* g, BaseLexerObject* b) {
    PyObject* t = b->_current_token;
    if (!t || !PyObject_TypeCheck(t, types.AST)) return;
    g->ints[0] = as_ast(t)->_start_line;
    g->ints[1] = as_ast(t)->_start_column;
}

int32_t line_of(native::GeneratorObject* g) { return static_cast<int32_t>(g->ints[0]); }
int32_t column_of(native::GeneratorObject* g) { return static_cast<int32_t>(g->ints[1]); }

// The end-of-input token, placed after the last token read, or the end of the run.
PyObject* deliver_eof(native::GeneratorObject* g, LexerObject* self) {
    Ref eof = held(self->_eof);
    if (!eof) return nullptr;
    place_eof(eof.get(), line_of(g), column_of(g));
    return eof.release();
}

// ---- Lexer ----

enum LexerPhase { kLexStart, kLexScan, kLexDelivered, kLexDone };

PyObject* lexer_run_step(native::GeneratorObject* g) {
    LexerObject* self = as_lexer(g->owner);
    BaseLexerObject* b = &self->base;
    switch (g->phase) {
        case kLexStart:
            g->ints[0] = 1;
            g->ints[1] = 1;
            g->phase = kLexScan;
            if (b->ops->initialize(b) < 0) return nullptr;
            break;
        case kLexDelivered:  // the consumer asked for the item after a token
            take_position(g, b);
            g->phase = kLexScan;
            break;
        case kLexDone:
            return nullptr;
        default:
            break;
    }
    int more = b->ops->_move_next(b);
    if (more < 0) return nullptr;
    if (more) {
        PyObject* token = b->ops->_current(b);
        if (token) g->phase = kLexDelivered;
        return token;
    }
    g->phase = kLexDone;
    return deliver_eof(g, self);
}

// ---- IdentedLexer ----

enum IdentPhase { kStart, kOuter, kRise, kFall, kDeliverCur, kEndFall, kEof, kDone };
// What the next request does first: the change that follows a delivered item.
enum Pending { kNothing, kLevelUp, kLevelDown, kRemember };

// The run's locals: objs[0] the current indentation run (list), objs[1] the last delivered
// token of the text, objs[2] `cur`; ints[0], ints[1] line and column, ints[2] the pending change.
PyObject*& idents_of(native::GeneratorObject* g) { return g->objs[0]; }
PyObject*& last_of(native::GeneratorObject* g) { return g->objs[1]; }
PyObject*& cur_of(native::GeneratorObject* g) { return g->objs[2]; }

TokenObject* token_or_fail(PyObject* o) {
    if (o && PyObject_TypeCheck(o, types.Token)) return reinterpret_cast<TokenObject*>(o);
    native::err_cannot_convert(o ? o : Py_None, types.Token);
    return nullptr;
}

// cur = _current(), and the run's position moves to the token read.
int read_current(native::GeneratorObject* g, BaseLexerObject* b) {
    Ref cur = Ref::steal(b->ops->_current(b));
    if (!cur) return -1;
    if (!token_or_fail(cur.get())) return -1;
    native::assign(cur_of(g), std::move(cur));
    take_position(g, b);
    return 0;
}

// A whitespace-only token inside a line, not holding a line break.
bool is_blank(TokenObject* t) {
    PyObject* text = t->_text;
    if (!text || !PyUnicode_Check(text) || t->base._start_column <= 1) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\n' || !Py_UNICODE_ISSPACE(c)) return false;
    }
    return true;
}

// The blank token's invalid-token record leaves the error set (it may be gone already).
int forget_blank(IdentedLexerObject* self, TokenObject* t) {
    Ref kind = Ref::borrow(t->_type ? t->_type : Py_None);
    int invalid = is_invalid_text(kind.get());
    if (invalid <= 0) return invalid;
    Ref error = invalid_token_error(as_obj(t));
    if (!error) return -1;
    Ref errors = held(self->base._errors);
    if (!errors || !PySet_Check(errors.get())) {
        native::err_none_attribute("remove");
        return -1;
    }
    return PySet_Discard(errors.get(), error.get()) < 0 ? -1 : 0;
}

int is_ident_kind(IdentedLexerObject* self, PyObject* token) {
    Ref kind = Ref::borrow(reinterpret_cast<TokenObject*>(token)->_type);
    Ref ident = Ref::borrow(self->_ident_type ? self->_ident_type : Py_None);
    return kinds_equal(kind ? kind.get() : Py_None, ident.get());
}

// An IDENT or DEDENT token at (line, column).
PyObject* indentation_token(IdentedLexerObject* self, bool indent, int32_t line, int32_t column) {
    Ref kind = Ref::borrow(self->_ident_type ? self->_ident_type : Py_None);
    PyObject* s = indent ? self->_indent_symbol : self->_dedent_symbol;
    Ref symbol = Ref::borrow(s ? s : Py_None);
    return types.call_token(indent ? NATIVE_STR("IDENT") : NATIVE_STR("DEDENT"), kind.get(), symbol.get(), line, column);
}

PyObject* dedent_at_cur(native::GeneratorObject* g, IdentedLexerObject* self) {
    Ref cur = Ref::borrow(cur_of(g));
    TokenObject* t = token_or_fail(cur.get());
    if (!t) return nullptr;
    return indentation_token(self, false, t->base._start_line, t->base._start_column);
}

// One outer step: takes the next token and decides what follows it. 1 when the run goes on
// with the phase set, 0 when the token was dropped, -1 on error.
int outer_step(native::GeneratorObject* g, IdentedLexerObject* self) {
    BaseLexerObject* b = &self->base.base;
    int more = b->ops->_move_next(b);
    if (more < 0) return -1;
    if (!more) {
        g->phase = kEndFall;
        return 1;
    }
    self->_ident_counter = 0;
    Ref idents = Ref::borrow(idents_of(g));
    if (PyList_SetSlice(idents.get(), 0, PyList_GET_SIZE(idents.get()), nullptr) < 0) return -1;
    if (read_current(g, b) < 0) return -1;

    TokenObject* cur = reinterpret_cast<TokenObject*>(cur_of(g));
    if (is_blank(cur)) return forget_blank(self, cur) < 0 ? -1 : 0;

    int ident = is_ident_kind(self, cur_of(g));
    if (ident < 0) return -1;
    if (ident) {
        if (reinterpret_cast<TokenObject*>(cur_of(g))->base._start_column > 1) return 0;
        // The run of indentation tokens that starts the line; the token after it is `cur`.
        for (;;) {
            ident = is_ident_kind(self, cur_of(g));
            if (ident < 0) return -1;
            if (!ident) break;
            more = b->ops->_move_next(b);
            if (more < 0) return -1;
            if (!more) break;
            if (PyList_Append(idents.get(), cur_of(g)) < 0) return -1;
            self->_ident_counter += 1;
            if (read_current(g, b) < 0) return -1;
        }
        g->phase = kRise;
        return 1;
    }

    // Any other token: on a later line than the last one delivered it closes every level.
    Ref last = Ref::borrow(last_of(g));
    bool later = last && last.get() != Py_None && PyObject_TypeCheck(last.get(), types.AST) &&
                 as_ast(last.get())->_start_line < line_of(g);
    g->phase = later ? kFall : kDeliverCur;
    return 1;
}

PyObject* idented_run_step(native::GeneratorObject* g) {
    IdentedLexerObject* self = as_idented(g->owner);
    BaseLexerObject* b = &self->base.base;
    switch (g->ints[2]) {
        case kLevelUp:
            self->_last_ident_value += 1;
            break;
        case kLevelDown:
            self->_last_ident_value -= 1;
            break;
        case kRemember:
            native::assign_borrowed(last_of(g), cur_of(g) ? cur_of(g) : Py_None);
            break;
        default:
            break;
    }
    g->ints[2] = kNothing;
    for (;;) {
        switch (g->phase) {
            case kStart: {
                Ref idents = Ref::steal(PyList_New(0));
                if (!idents) return nullptr;
                native::assign(idents_of(g), std::move(idents));
                native::assign(last_of(g), Ref::none());
                g->ints[0] = 1;
                g->ints[1] = 1;
                g->phase = kOuter;
                if (b->ops->initialize(b) < 0) return nullptr;
                break;
            }
            case kOuter:
                if (outer_step(g, self) < 0) return nullptr;
                break;
            case kRise: {
                if (!(self->_last_ident_value < self->_ident_counter)) {
                    g->phase = kFall;
                    break;
                }
                // The IDENT that raises the level from L stands at the run's (L + 1)-th token.
                Ref idents = Ref::borrow(idents_of(g));
                Py_ssize_t at = static_cast<Py_ssize_t>(self->_last_ident_value) + PyList_GET_SIZE(idents.get()) -
                                self->_ident_counter;
                if (at < 0 || at >= PyList_GET_SIZE(idents.get())) {
                    PyErr_SetString(PyExc_IndexError, "list index out of range");
                    return nullptr;
                }
                ASTObject* t = as_ast(PyList_GET_ITEM(idents.get(), at));
                PyObject* token = indentation_token(self, true, t->_start_line, t->_start_column);
                if (token) g->ints[2] = kLevelUp;
                return token;
            }
            case kFall: {
                if (!(self->_ident_counter < self->_last_ident_value)) {
                    g->phase = kDeliverCur;
                    break;
                }
                PyObject* token = dedent_at_cur(g, self);
                if (token) g->ints[2] = kLevelDown;
                return token;
            }
            case kDeliverCur:
                g->phase = kOuter;
                g->ints[2] = kRemember;
                return Py_NewRef(cur_of(g) ? cur_of(g) : Py_None);
            case kEndFall: {
                if (!(self->_last_ident_value >= 1)) {
                    g->phase = kEof;
                    break;
                }
                PyObject* token = indentation_token(self, false, line_of(g), column_of(g));
                if (token) g->ints[2] = kLevelDown;
                return token;
            }
            case kEof:
                g->phase = kDone;
                return deliver_eof(g, &self->base);
            default:
                return nullptr;
        }
    }
}

}  // namespace

PyObject* new_lexer_run(LexerObject* self) { return native::new_generator(as_obj(self), lexer_run_step); }

PyObject* new_idented_run(IdentedLexerObject* self) { return native::new_generator(as_obj(self), idented_run_step); }

}  // namespace lexer
