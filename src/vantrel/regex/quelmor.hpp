// vantrel.regex.quelmor: the regular-expression language. Its grammar symbols, the regex
// syntax tree with each node's automaton, the reductors that build the tree, the validation
// walk, and the three entry points from which the regex engine builds its shared walker,
// lexer and parser.
#pragma once
#include "native/native.hpp"
#include "vantrel/common/types.hpp"
#include "vantrel/analysis/context.hpp"
#include "vantrel/analysis/visitor.hpp"
#include "vantrel/lexer/dravel.hpp"
#include "vantrel/parser/parser.hpp"

inline constexpr const char* kQuelmorModule = "vantrel.regex.quelmor";

// ---- syntax tree ----

// Operation table of RegexAST: AST's, then the automaton translation (internal, no script
// override). CharSetExplicitAST appends `_add_char`.
struct RegexASTOps {
    ASTOps base;
    PyObject* (*_get_automaton)(ASTObject* self);  // 1: DFA or NFA
};

struct CharSetExplicitASTOps {
    RegexASTOps base;
    int (*_add_char)(ASTObject* self, PyObject* ch);  // 2: 0, or -1 with an exception set
};

// Object fields are None until the constructor ran.
struct RegexASTObject {
    ASTObject base;
};

struct CharASTObject {
    RegexASTObject base;
    PyObject* _char;  // str or None
};

struct RegexBinaryASTObject {
    RegexASTObject base;
    PyObject* _left;   // RegexAST
    PyObject* _right;  // RegexAST
};

struct OrASTObject {
    RegexBinaryASTObject base;
};

struct ConcatenationASTObject {
    RegexASTObject base;
    PyObject* _sequence;  // list of RegexAST (the very list given) or None
};

struct ConstantRegexASTObject {
    RegexASTObject base;
    PyObject* _re;  // str or None: the predefined class's token text
};

struct RegexUnaryASTObject {
    RegexASTObject base;
    PyObject* _regex;  // RegexAST or None
};

struct KleeneStarASTObject {
    RegexUnaryASTObject base;
};
struct PositiveClosureASTObject {
    RegexUnaryASTObject base;
};
struct OptionalASTObject {
    RegexUnaryASTObject base;
};

// A plain CharSetAST links two parts of a bracket set's contents.
struct CharSetASTObject {
    RegexASTObject base;
    PyObject* _next;       // CharSetAST or None
    PyObject* _preceding;  // CharSetAST or None
};

struct CharSetExplicitASTObject {
    CharSetASTObject base;
    PyObject* _char_set;  // set of str (the node's own, handed out live)
};

struct CharRangeASTObject {
    CharSetASTObject base;
    PyObject* _left;   // CharAST
    PyObject* _right;  // CharAST
};

struct ComplementCharSetASTObject {
    CharSetASTObject base;
    PyObject* _char_set;  // CharSetAST or None
};

struct RepeatPatternASTObject {
    RegexASTObject base;
    PyObject* _min;    // StringAST
    PyObject* _max;    // StringAST
    PyObject* _regex;  // RegexAST or None
};

// The text of a repetition bound; an AST but no RegexAST.
struct StringASTObject {
    ASTObject base;
    PyObject* _string;  // str
};

// ---- validation walk ----

struct RegexContextObject {
    ContextObject base;
    PyObject* _runtime_errors;  // list of RuntimeError
    PyObject* _values;          // dict node -> the record added last for it
};

struct RegexASTChildrenSelectorObject {
    ASTChildrenSelectorObject base;
};

struct RepeatPatternASTVisitorObject {
    ASTVisitorObject base;
};

namespace quelmor_detail {
struct SeenIndex;  // private: identities of the nodes in `_seen`
}

struct PostOrderStrategyObject {
    TraversalStrategyObject base;
    PyObject* _stack;  // list of nodes still to return; the last is the top
    PyObject* _seen;   // list of expanded nodes, in order of expansion
    quelmor_detail::SeenIndex* seen_index;  // private: null until the first expansion
};

// ---- entry points ----

// Each returns a new reference, or NULL with an exception set. Every call builds new objects.
using QuelmorWalkerFn = PyObject*();                // (ASTWalker, RegexContext)
using QuelmorLexerFn = BaseLexerObject*();          // initialised BaseLexer for regex text
using QuelmorParserFn = BottomUpParserObject*();    // LALR(1) parser of the regex grammar

inline constexpr const char* kQuelmorWalkerSig = "PyObject *(void)";
inline constexpr const char* kQuelmorLexerSig = "BaseLexerObject *(void)";
inline constexpr const char* kQuelmorParserSig = "BottomUpParserObject *(void)";
// The minimal DFA of a regex tree, as `to_deterministic` and `minimize` make it from the
// tree's automaton, built on the native core; None (a new reference) when the step-by-step
// path must run instead; NULL with an exception set. Not among the specified entry points:
// a capsule under the private module attribute `_compile_minimal`, its name the full path.
using QuelmorCompileFn = PyObject*(PyObject*);
inline constexpr const char* kQuelmorCompileCapsule = "vantrel.regex.quelmor._compile_minimal";
// BaseLexer.initialize's `_dfa` from the set of the kinds' automata and the lexer's
// enumeration, on the same core (union, determinisation, completion, minimisation from the
// partition by kinds); None (a new reference) for the step-by-step path. With the lexer's
// TokenType (or NULL), `*values` gets a dict of each state id to its kinds, or stays NULL.
// Under the private attribute `_lexer_minimal`; `dravel` fetches it when it first
// initialises a lexer.
using LexerMinimalFn = PyObject*(PyObject* automatons, PyObject* enum_type, PyObject* token_type, PyObject** values);
inline constexpr const char* kLexerMinimalCapsule =
    "vantrel.regex.quelmor._lexer_minimal(automatons, enum_type, token_type, values)";

struct QuelmorEntryPoints {
    QuelmorWalkerFn* get_regex_ast_walker = nullptr;
    QuelmorLexerFn* build_regex_lexer = nullptr;
    QuelmorParserFn* build_quelmor = nullptr;
    QuelmorCompileFn* compile_minimal = nullptr;

    int bind() {
        using native::bind_entry_point;
        compile_minimal = reinterpret_cast<QuelmorCompileFn*>(PyCapsule_Import(kQuelmorCompileCapsule, 0));
        if (!compile_minimal) return -1;
        if (bind_entry_point(kQuelmorModule, "_get_regex_ast_walker", kQuelmorWalkerSig, &get_regex_ast_walker) < 0)
            return -1;
        if (bind_entry_point(kQuelmorModule, "_build_regex_lexer", kQuelmorLexerSig, &build_regex_lexer) < 0)
            return -1;
        return bind_entry_point(kQuelmorModule, "_build_quelmor", kQuelmorParserSig, &build_quelmor);
    }
};

// The classes of `quelmor`, imported with the layout check.
struct QuelmorClasses {
    PyTypeObject* RegexAST = nullptr;
    PyTypeObject* CharAST = nullptr;
    PyTypeObject* RegexBinaryAST = nullptr;
    PyTypeObject* ConcatenationAST = nullptr;
    PyTypeObject* OrAST = nullptr;
    PyTypeObject* ConstantRegexAST = nullptr;
    PyTypeObject* RegexUnaryAST = nullptr;
    PyTypeObject* KleeneStarAST = nullptr;
    PyTypeObject* PositiveClosureAST = nullptr;
    PyTypeObject* OptionalAST = nullptr;
    PyTypeObject* CharSetAST = nullptr;
    PyTypeObject* CharSetExplicitAST = nullptr;
    PyTypeObject* CharRangeAST = nullptr;
    PyTypeObject* ComplementCharSetAST = nullptr;
    PyTypeObject* RepeatPatternAST = nullptr;
    PyTypeObject* StringAST = nullptr;
    PyTypeObject* RegexContext = nullptr;
    PyTypeObject* RegexASTChildrenSelector = nullptr;
    PyTypeObject* RepeatPatternASTVisitor = nullptr;
    PyTypeObject* PostOrderStrategy = nullptr;

    int import() {
        struct Entry {
            PyTypeObject** slot;
            const char* name;
            size_t size;
        } entries[] = {
            {&RegexAST, "RegexAST", sizeof(RegexASTObject)},
            {&CharAST, "CharAST", sizeof(CharASTObject)},
            {&RegexBinaryAST, "RegexBinaryAST", sizeof(RegexBinaryASTObject)},
            {&ConcatenationAST, "ConcatenationAST", sizeof(ConcatenationASTObject)},
            {&OrAST, "OrAST", sizeof(OrASTObject)},
            {&ConstantRegexAST, "ConstantRegexAST", sizeof(ConstantRegexASTObject)},
            {&RegexUnaryAST, "RegexUnaryAST", sizeof(RegexUnaryASTObject)},
            {&KleeneStarAST, "KleeneStarAST", sizeof(KleeneStarASTObject)},
            {&PositiveClosureAST, "PositiveClosureAST", sizeof(PositiveClosureASTObject)},
            {&OptionalAST, "OptionalAST", sizeof(OptionalASTObject)},
            {&CharSetAST, "CharSetAST", sizeof(CharSetASTObject)},
            {&CharSetExplicitAST, "CharSetExplicitAST", sizeof(CharSetExplicitASTObject)},
            {&CharRangeAST, "CharRangeAST", sizeof(CharRangeASTObject)},
            {&ComplementCharSetAST, "ComplementCharSetAST", sizeof(ComplementCharSetASTObject)},
            {&RepeatPatternAST, "RepeatPatternAST", sizeof(RepeatPatternASTObject)},
            {&StringAST, "StringAST", sizeof(StringASTObject)},
            {&RegexContext, "RegexContext", sizeof(RegexContextObject)},
            {&RegexASTChildrenSelector, "RegexASTChildrenSelector", sizeof(RegexASTChildrenSelectorObject)},
            {&RepeatPatternASTVisitor, "RepeatPatternASTVisitor", sizeof(RepeatPatternASTVisitorObject)},
            {&PostOrderStrategy, "PostOrderStrategy", sizeof(PostOrderStrategyObject)},
        };
        for (auto& e : entries)
            if (!(*e.slot = native::import_type(kQuelmorModule, e.name, e.size))) return -1;
        return 0;
    }
};

#ifdef VANTREL_QUELMOR_MODULE
// Shared between the module's own source files only.
#include <initializer_list>
#include <vector>
#include "native/function.hpp"
#include "vantrel/automaton/automaton.hpp"
#include "vantrel/common/table.hpp"
#include "vantrel/grammar/grammar.hpp"
#include "vantrel/parser/stelmark.hpp"

namespace quelmor_detail {

using native::Ref;
using Args = PyObject* const*;
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

extern TypesClasses types;
extern AutomatonClasses automata;
extern GrammarClasses grammars;
extern ContextClasses contexts;
extern VisitorClasses visitors;
extern PyTypeObject* BaseLexerType;
extern PyTypeObject* TableType;

// Bound entry points of `automaton` and `stelmark`.
extern AutomatonFn1 get_word_automaton;
extern AutomatonFn1 automaton_union;
extern WordsWithValueFn get_words_automaton_with_value;
extern AutomatonClosureFn automaton_closure;
extern AutomatonFn2 automaton_concatenation;
extern StelmarkBuildAttributedFn* build_merrow_from_attributed;

// The module's namespace (the module lives as long as the process).
extern PyObject* module_dict;

extern PyTypeObject RegexASTType, CharASTType, RegexBinaryASTType, ConcatenationASTType, OrASTType,
    ConstantRegexASTType, RegexUnaryASTType, KleeneStarASTType, PositiveClosureASTType, OptionalASTType,
    CharSetASTType, CharSetExplicitASTType, CharRangeASTType, ComplementCharSetASTType, RepeatPatternASTType,
    StringASTType, RegexContextType, RegexASTChildrenSelectorType, RepeatPatternASTVisitorType,
    PostOrderStrategyType;

// A name of the module's namespace, read at each use (scripts may rebind it); NameError
// when it is missing.
Ref global(PyObject* name);

template <class T>
T* as(PyObject* o) { return reinterpret_cast<T*>(o); }
inline PyObject* obj(void* o) { return reinterpret_cast<PyObject*>(o); }
// A new list of the given objects.
inline PyObject* list_of(std::initializer_list<PyObject*> items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SET_ITEM(list, i++, Py_NewRef(item));
    return list;
}

// A field for reading: None stands in for one the collector already cleared.
inline PyObject* field(PyObject* f) { return f ? f : Py_None; }

// ---- nodes (quelmor_nodes.cpp) ----

// Node construction from C values, as the reductors do: the class's own constructor steps
// with its checks. Each returns a new node or NULL.
PyObject* new_char(PyObject* ch, const int32_t* span);
PyObject* new_concatenation(PyObject* sequence, PyObject* symbol, const int32_t* span);
PyObject* new_or(PyObject* left, PyObject* right);
PyObject* new_constant(PyObject* re, const int32_t* span);
PyObject* new_closure(PyTypeObject* type, PyObject* regex, const int32_t* span);
PyObject* new_char_set(PyObject* symbol, const int32_t* span);
PyObject* new_explicit_set(const int32_t* span);
PyObject* new_range(PyObject* left, PyObject* right);
PyObject* new_complement(PyObject* char_set, const int32_t* span);
PyObject* new_repeat(PyObject* regex, PyObject* min, PyObject* max, const int32_t* span);
PyObject* new_string(PyObject* string, int32_t line, int32_t column);

inline const RegexASTOps* regex_ops(PyObject* node) {
    return reinterpret_cast<const RegexASTOps*>(as<ASTObject>(node)->ops);
}

int ready_nodes(PyObject* module);

// ---- automata (quelmor_automata.cpp) ----

// Node kinds, as the translation tells them apart.
enum class Kind { Abstract, Char, Constant, Explicit, Range, Complement, Chain, Or, Concatenation, Star, Plus,
                  Optional, Repeat };

// The `_get_automaton` slot of each kind.
PyObject* get_automaton_abstract(ASTObject* self);
template <Kind K>
PyObject* get_automaton(ASTObject* self);

// The most copied states a repetition may build.
inline constexpr long long kMaxRepeatStates = 100000;
// The most states and moves (transitions and epsilon moves) that the automata built by one
// translation may hold together, intermediate results included. The identifiers of combined
// automata hash their operands' whole content at every step, so folds cost the square of
// their length (nested closures the cube); this bounds the time a huge regex can take. On
// the native core it admits a literal of about 3,260 characters and an alternation of 1,000
// keywords of 10 letters (about 30 million; some 8 s, half of it hashing).
inline constexpr long long kMaxTranslationSize = 32000000;

// The most states and moves one automaton of a translation may hold. The identifier of an
// automaton is a digest of its whole canonical text (some 75 bytes per state or move), built
// before the next combination; this keeps one such text, and so the memory, a few hundred MB.
inline constexpr long long kMaxAutomatonSize = 4000000;

// Counts an automaton of `size` states and moves into `spent` (with `keep` false only checks
// that `size` more would fit: a fold's minimum); past a limit, ValueError naming it. Both
// translation roads count with it.
inline bool spend_translation(long long& spent, long long size, bool keep = true) {
    if (keep && size > kMaxAutomatonSize) {
        PyErr_Format(PyExc_ValueError,
                     "regex too large: one of its automata exceeds the limit of %lld states and moves",
                     kMaxAutomatonSize);
        return false;
    }
    if (size <= kMaxTranslationSize - spent) {
        if (keep) spent += size;
        return true;
    }
    PyErr_Format(PyExc_ValueError,
                 "regex too large: its automata exceed the limit of %lld states and moves a translation may build",
                 kMaxTranslationSize);
    return false;
}

// `t == ReTokenType.<member>` (1, 0, -1 with an error), both read from the namespace now.
int kind_is(PyObject* t, PyObject* member);

// Helpers of the translation that the native core shares (quelmor_automata.cpp).
Kind node_kind(PyObject* node);
// The operand nodes of a node, in the order their automata are built.
bool node_operands(PyObject* node, Kind kind, std::vector<Ref>* out);
// New sets of the characters of a predefined class and of a range node.
Ref predefined_chars(PyObject* re);
Ref range_chars(PyObject* node);
// The code points of a namespace text (`digits`, `printable`, ...), and those of the set a
// predefined class computes from them: 1; 0 when a text is bound to something else than an
// exact str (the class's set is then read as it is made); -1 with an error.
int text_code_points(PyObject* name, std::vector<Py_UCS4>* out);
int class_code_points(PyObject* re, std::vector<Py_UCS4>* out);
// The code points of a range node's ends; false with the error of `ord` on a faulty end.
bool range_bounds(PyObject* node, Py_UCS4* lo, Py_UCS4* hi);
// A repetition bound's value.
bool repeat_bound(PyObject* bound, int32_t* out);
// What a concatenation fold of these operands builds at least, and what the unions of the
// chain of `|` that `top` heads build at least (quelmor_core.cpp).
long long fold_minimum(const std::vector<Ref>& operands);
long long union_chain_minimum(PyObject* top);
// Whether a node of `kind` about to be opened above the translation's `stack` of frames heads
// a chain of `|`: a `|` that is not the left operand of another checks the whole chain.
template <class Frames>
bool heads_union_chain(Kind kind, const Frames& stack) {
    return kind == Kind::Or && !(!stack.empty() && stack.back().kind == Kind::Or && stack.back().done == 0);
}

// ---- the native translation core (quelmor_core.cpp) ----
// The automaton of a tree, made natively; NULL with `*fallback` set when the step-by-step
// translation must run instead (no error set), NULL with an error otherwise.
PyObject* translate_native(PyObject* root, bool* fallback);
// The `_compile_minimal` entry point.
PyObject* compile_minimal(PyObject* root);
PyObject* lexer_minimal(PyObject* automatons, PyObject* enum_type, PyObject* token_type, PyObject** values);
// At load: what the core checks at each translation, the shared digest counters, and the
// private `_translations()`: the translations (compilations, lexer initialisations) run so
// far natively and step by step.
int core_load(PyObject* module);

// ---- reductors, walk, builders ----
int add_reductors(PyObject* module);
int ready_walk(PyObject* module);
PyObject* get_regex_ast_walker();
BaseLexerObject* build_regex_lexer();
BottomUpParserObject* build_quelmor();
// A module function whose annotations resolve in the module's namespace.
int add_module_function(PyObject* module, const native::FunctionSpec* spec);

}  // namespace quelmor_detail
#endif
