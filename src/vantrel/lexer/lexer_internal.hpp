// What the files of `lexer` share.
#pragma once
#include "native/generator.hpp"
#include "vantrel/analysis/lexical.hpp"
#include "vantrel/automaton/automaton.hpp"
#include "vantrel/common/types.hpp"
#include "vantrel/lexer/lexer.hpp"
#include "vantrel/regex/engine.hpp"

namespace lexer {

extern PyTypeObject LexerType;
extern PyTypeObject IdentedLexerType;
extern DravelClasses dravel;
extern TypesClasses types;
extern AutomatonClasses automata;
extern LexicalClasses lexical;
extern EngineParseFn* parse;  // engine's `_parse`: regex text -> new minimal DFA

extern LexerOps lexer_ops;
extern LexerOps lexer_bodies;  // Lexer's own bodies
extern IdentedLexerOps idented_ops;

inline LexerObject* as_lexer(PyObject* o) { return reinterpret_cast<LexerObject*>(o); }
inline IdentedLexerObject* as_idented(PyObject* o) { return reinterpret_cast<IdentedLexerObject*>(o); }
template <class T>
inline PyObject* as_obj(T* o) { return reinterpret_cast<PyObject*>(o); }
inline ASTObject* as_ast(PyObject* o) { return reinterpret_cast<ASTObject*>(o); }

using Args = PyObject* const*;
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A field held for an operation; None (a half-built lexer) gives an empty Ref.
inline native::Ref held(PyObject* field) { return native::Ref::borrow(field && field != Py_None ? field : nullptr); }

// Fetches TokenType and its own comparison methods (at load).
int init_kinds();

// `a == b` for token kinds. Members of enumerations that keep TokenType's own `__eq__` are
// equal only when identical, which is answered without running that script code.
int kinds_equal(PyObject* a, PyObject* b);

// `dict[kind]` as a borrowed value, NULL when absent (or with an error set). A member of an
// enumeration that keeps TokenType's own `__eq__` and `__hash__` is found in a small dict of
// such members without running them.
PyObject* find_by_kind(PyObject* dict, PyObject* kind);

// Whether any rule set of `rules` (a Lexer's `_rules`) holds a rule. The sets are the lexers'
// own and only `add_rule` fills them, telling `note_rule_added`.
int has_rules(PyObject* rules);
void note_rule_added();

// The INVALID_TOKEN member of a token-kind class, looked up by name.
native::Ref invalid_member(PyObject* enum_type);
native::Ref invalid_member_lookup(PyObject* enum_type);
// Adds a note to a raised AttributeError when `enum_type` has no INVALID_TOKEN member.
void note_missing_invalid(PyObject* enum_type);

// Adds a note to the ValueError of a membership test when the lexer has no enumeration yet
// (built without the annotation check, no kind registered): `then` is what to do after
// registering one.
void note_no_enumeration_yet(LexerObject* self, const char* then);

// A kind equals the text "INVALID_TOKEN" (the scan's and the indentation step's test).
int is_invalid_text(PyObject* kind);

// A new LexicalError "Invalid token" with the span of `token`.
native::Ref invalid_token_error(PyObject* token);

// Writes the end-of-input token's span in place: (line, column + 1) to (line, column + 2).
void place_eof(PyObject* eof, int32_t line, int32_t column);

// Lexer's constructor body, run by IdentedLexer's first.
int lexer_init_body(PyObject* self, std::array<PyObject*, 3>& a);
int lexer_traverse(PyObject* o, visitproc visit, void* arg);
int lexer_clear(PyObject* o);
PyObject* lexer_new(PyTypeObject* type, PyObject* args, PyObject* kwds);

// The scan step and current token of both lexers, and their `tokens` runs.
int move_next_body(BaseLexerObject* self);
PyObject* current_body(BaseLexerObject* self);
PyObject* new_lexer_run(LexerObject* self);
PyObject* new_idented_run(IdentedLexerObject* self);

// IdentedLexer's class, set up once Lexer is ready.
int ready_idented(PyObject* module);

}  // namespace lexer
