// vantrel.grammar.grammar: context-free grammars, their productions, FIRST and FOLLOW sets.
// The parser builder and the regex engine read these fields directly and call the
// operation tables and the exported entry points declared here.
#pragma once
#include <cstdint>
#include "native/native.hpp"

inline constexpr const char* kGrammarModule = "vantrel.grammar.grammar";

// One production head -> body. Immutable once constructed; the hash covers head and body
// only, so two productions of equal head and body hash alike in every process.
struct ProductionObject {
    PyObject_HEAD
    PyObject* _head;        // Symbol, or None before the constructor ran
    PyObject* _production;  // list of Symbols (a private copy), or None
    int64_t _hash;          // content hash of head and body
};

// The bodies of one head. `_productions` maps the body as a tuple without epsilon terminals
// (so [epsilon] is the empty tuple) to the body list as it was given, in order of addition.
// A Production's `_production` is that body without epsilon terminals too.
struct ProductionsSetObject {
    PyObject_HEAD
    PyObject* _head;         // Symbol or None
    PyObject* _productions;  // dict or None
};

// The same, with the reductor of each body, under the same keys.
struct AttributedProductionsSetObject {
    ProductionsSetObject base;
    PyObject* _reductors;  // dict or None
};

struct GrammarObject;
struct AttributedGrammarObject;

// Operation table of Grammar, in slot order. Every slot dispatches to a script override.
struct GrammarOps {
    int (*_derives_in_epsilon)(GrammarObject* self, PyObject* symbol);        // 0: 1 / 0, -1 on error
    PyObject* (*_make_firsts)(GrammarObject* self);                           // 1: dict {Symbol: set} (or None from an override)
    PyObject* (*_make_follows)(GrammarObject* self);                          // 2: dict {Symbol: set} (or None from an override)
    PyObject* (*_add_production)(GrammarObject* self, PyObject* head, PyObject* body);  // 3: None
    PyObject* (*_id)(GrammarObject* self);                                    // 4: hashable object (str)
    PyObject* (*first)(GrammarObject* self, PyObject* symbols);               // 5: set of terminals (or None from an override)
    PyObject* (*follow)(GrammarObject* self, PyObject* symbol);               // 6: set of terminals (or None from an override)
    PyObject* (*to_dict)(GrammarObject* self);                                // 7: dict {head: [body, ...]} (or None)
};

struct AttributedGrammarOps {
    GrammarOps base;
    PyObject* (*_add_attributed_production)(AttributedGrammarObject* self, PyObject* head, PyObject* body,
                                            PyObject* reductor);               // 8: None
    PyObject* (*get_reductor)(AttributedGrammarObject* self, PyObject* production);  // 9: any object
};

struct GrammarObject {
    PyObject_HEAD
    const GrammarOps* ops;
    PyObject* _start_symbol;           // Symbol or None
    PyObject* _end_symbol;             // the terminal whose text is U+0000, or None
    PyObject* _terminals;              // set: terminals of the bodies (no epsilon)
    PyObject* _non_terminals;          // set: start symbol, heads and nonterminals of the bodies
    PyObject* _symbols;                // set: _terminals and _non_terminals together
    PyObject* _productions;            // dict head -> ProductionsSet, in order of addition
    PyObject* _productions_by_symbol;  // dict head -> set of Production
    // Derived data, rebuilt on demand after every change of the productions (NULL: stale).
    PyObject* cache_firsts;    // dict nonterminal -> tuple of terminals (epsilon left out)
    PyObject* cache_nullable;  // frozenset of the nonterminals that derive the empty text
    PyObject* cache_follows;   // dict symbol -> tuple of terminals
    PyObject* cache_id;        // str
    // Counts the drops of the derived data: what was read before a change is never kept.
    uint64_t changes;
};

struct AttributedGrammarObject {
    GrammarObject base;
};

// Exported entry points and their signature texts (importers compare them exactly).
// `_augment_grammar`: a new Grammar with a fresh start symbol S' and S' -> [start] added.
using AugmentGrammarFn = GrammarObject*(GrammarObject* g);
inline constexpr const char* kAugmentGrammarSig = "GrammarObject *(GrammarObject *)";
// `_is_left_regular`, `_is_right_regular`: 1 or 0, -1 with an exception set.
using IsRegularFn = int(GrammarObject* g);
inline constexpr const char* kIsLeftRegularSig = "int (GrammarObject *)";
inline constexpr const char* kIsRightRegularSig = "int (GrammarObject *)";

// The classes of `grammar`, imported with the layout check, and their operation tables.
struct GrammarClasses {
    PyTypeObject* SymbolNotPresentInGrammarException = nullptr;
    PyTypeObject* Production = nullptr;
    PyTypeObject* ProductionsSet = nullptr;
    PyTypeObject* AttributedProductionsSet = nullptr;
    PyTypeObject* Grammar = nullptr;
    PyTypeObject* AttributedGrammar = nullptr;
    const GrammarOps* grammar_ops = nullptr;
    const AttributedGrammarOps* attributed_grammar_ops = nullptr;

    int import() {
        using native::import_type;
        if (!(SymbolNotPresentInGrammarException = import_type(kGrammarModule, "SymbolNotPresentInGrammarException",
                                                               sizeof(PyBaseExceptionObject))))
            return -1;
        if (!(Production = import_type(kGrammarModule, "Production", sizeof(ProductionObject)))) return -1;
        if (!(ProductionsSet = import_type(kGrammarModule, "ProductionsSet", sizeof(ProductionsSetObject)))) return -1;
        if (!(AttributedProductionsSet = import_type(kGrammarModule, "AttributedProductionsSet",
                                                     sizeof(AttributedProductionsSetObject))))
            return -1;
        if (!(Grammar = import_type(kGrammarModule, "Grammar", sizeof(GrammarObject)))) return -1;
        if (!(AttributedGrammar = import_type(kGrammarModule, "AttributedGrammar", sizeof(AttributedGrammarObject))))
            return -1;
        if (!(grammar_ops = static_cast<const GrammarOps*>(native::fetch_ops(Grammar)))) return -1;
        if (!(attributed_grammar_ops = static_cast<const AttributedGrammarOps*>(native::fetch_ops(AttributedGrammar))))
            return -1;
        return 0;
    }
};

// The entry points an importer may bind; bind only those it uses.
struct GrammarEntryPoints {
    AugmentGrammarFn* augment_grammar = nullptr;
    IsRegularFn* is_left_regular = nullptr;
    IsRegularFn* is_right_regular = nullptr;

    int bind_augment() { return native::bind_entry_point(kGrammarModule, "_augment_grammar", kAugmentGrammarSig, &augment_grammar); }
    int bind_regular() {
        if (native::bind_entry_point(kGrammarModule, "_is_left_regular", kIsLeftRegularSig, &is_left_regular) < 0)
            return -1;
        return native::bind_entry_point(kGrammarModule, "_is_right_regular", kIsRightRegularSig, &is_right_regular);
    }
};

#ifdef VANTREL_GRAMMAR_MODULE
// Shared between the module's own source files only.
#include <string>
#include <structmember.h>
#include "vantrel/common/types.hpp"

namespace grammar_internal {

extern TypesClasses types;
extern PyObject* EndSymbol;        // Symbol("\0", True)
extern PyObject* EpsilonSymbol;    // Symbol("epsilon", True, True)
extern PyObject* NotPresentError;  // SymbolNotPresentInGrammarException
extern PyTypeObject ProductionType;
extern PyTypeObject ProductionsSetType;
extern PyTypeObject AttributedProductionsSetType;
extern PyTypeObject GrammarType;
extern PyTypeObject AttributedGrammarType;

inline bool is_symbol(PyObject* o) { return o && PyObject_TypeCheck(o, types.Symbol); }
inline SymbolObject* sym(PyObject* o) { return reinterpret_cast<SymbolObject*>(o); }
// The epsilon terminal (any terminal with the epsilon flag).
inline bool is_epsilon(PyObject* s) { return sym(s)->_is_terminal && sym(s)->_is_epsilon; }

void raise_not_present(PyObject* symbol);

// Calls `f(ProductionObject*)` for every production of `_productions_by_symbol`, after checking
// that each value is exactly a set of Productions whose head is a Symbol and whose body is
// exactly a list. `keep` receives the lists of productions visited, which hold them (and so
// their heads and bodies) alive while `f` or its caller keeps borrowed pointers; script code
// (a symbol's __hash__) may run meanwhile. `f` returns false with an error set to stop.
template <class F>
bool for_each_production(GrammarObject* g, native::Ref& keep, F&& f) {
    keep = native::Ref::steal(PyList_New(0));
    native::Ref items = native::Ref::steal(PyDict_Items(g->_productions_by_symbol));
    if (!keep || !items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* set = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (!PySet_CheckExact(set)) {
            native::err_expected("set", set);
            return false;
        }
        native::Ref members = native::Ref::steal(PySequence_List(set));
        if (!members || PyList_Append(keep.get(), members.get()) < 0) return false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(members.get()); ++j) {
            PyObject* p = PyList_GET_ITEM(members.get(), j);
            if (!native::element_is(p, &ProductionType)) return false;
            auto* po = reinterpret_cast<ProductionObject*>(p);
            if (!native::element_is(po->_head, types.Symbol)) return false;
            if (!PyList_CheckExact(po->_production)) {
                native::err_expected("list", po->_production);
                return false;
            }
            if (!f(po)) return false;
        }
    }
    return true;
}

// Whether the grammar's constructor ran (TypeError "'NoneType' object is not iterable" if not).
bool grammar_ready(GrammarObject* g);
void invalidate(GrammarObject* g);
bool encode_symbol(std::string& out, PyObject* s);
bool encode_production(std::string& out, PyObject* head, PyObject* body);
PyObject* copy_body(PyObject* body);
PyObject* add_production_core(GrammarObject* g, PyObject* head, PyObject* body, PyObject* reductor);
int grammar_setup(GrammarObject* g, PyObject* start);

// grammar_analysis.cpp: nullable, FIRST and FOLLOW, kept until the next change.
int derives_in_epsilon_body(GrammarObject* g, PyObject* symbol);
PyObject* make_firsts_body(GrammarObject* g);
PyObject* make_follows_body(GrammarObject* g);
PyObject* first_body(GrammarObject* g, PyObject* symbols);
PyObject* follow_body(GrammarObject* g, PyObject* symbol);
PyObject* id_body(GrammarObject* g);

// grammar_entry.cpp: the exported entry points.
GrammarObject* augment_grammar(GrammarObject* g);
int is_left_regular(GrammarObject* g);
int is_right_regular(GrammarObject* g);

}  // namespace grammar_internal
#endif
