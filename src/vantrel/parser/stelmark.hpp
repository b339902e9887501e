// vantrel.parser.stelmark: the parser builder. Closures, gotos and kernels of LR item sets,
// canonical collections, SLR / LR(1) / LALR(1) tables, the conflict exceptions and the
// constructions of ready BottomUpParsers. Importers bind the entry points declared here.
#pragma once
#include "native/native.hpp"
#include "native/exclusive.hpp"
#include "native/gc.hpp"
#include "vantrel/grammar/grammar.hpp"
#include "vantrel/parser/merrow.hpp"
#include "vantrel/parser/fennick.hpp"
#include "vantrel/parser/parser.hpp"

inline constexpr const char* kStelmarkModule = "vantrel.parser.stelmark";

// Conflict exceptions. Every field is None until a constructor sets it.
struct ParserBuildingConflictObject {
    PyBaseExceptionObject base;
    PyObject* _symbol;      // Symbol or None
    PyObject* _production;  // Production or None
};

// SLR / LR1 / LALR base classes and their shift/reduce classes.
struct ParserBuildingConflictKObject {
    ParserBuildingConflictObject base;
    PyObject* _state;  // the variant's state class, or None
    PyObject* _next;   // the variant's state class, or None
};

// The reduce/reduce classes.
struct ReduceReduceConflictObject {
    ParserBuildingConflictKObject base;
    PyObject* _old;  // Production or None
    PyObject* _new;  // Production or None
};

// Exported entry points: each returns a new reference, or NULL with an exception set.
using StelmarkTableFn = PyObject*(PyObject* table);
using StelmarkGotoFn = PyObject*(PyObject* items, PyObject* x, GrammarObject* g);
using StelmarkClosureFn = PyObject*(PyObject* items, GrammarObject* g);
using StelmarkKernelFn = PyObject*(PyObject* state, GrammarObject* g);
using StelmarkGrammarFn = PyObject*(GrammarObject* g);
using StelmarkLalrStatesFn = PyObject*(GrammarObject* g, int keep_edge_propagation_info);
using StelmarkBuildFn = BottomUpParserObject*(GrammarObject* g);
using StelmarkBuildAttributedFn = BottomUpParserObject*(AttributedGrammarObject* g);

inline constexpr const char* kStelmarkTableSig = "PyObject *(PyObject *)";
inline constexpr const char* kStelmarkGotoSig = "PyObject *(PyObject *, SymbolObject *, GrammarObject *)";
inline constexpr const char* kStelmarkClosureSig = "PyObject *(PyObject *, GrammarObject *)";
inline constexpr const char* kStelmarkKernelLr0Sig = "PyObject *(LR0StateObject *, GrammarObject *)";
inline constexpr const char* kStelmarkKernelLr1Sig = "PyObject *(LR1StateObject *, GrammarObject *)";
inline constexpr const char* kStelmarkKernelLalrSig = "PyObject *(LALRStateObject *, GrammarObject *)";
inline constexpr const char* kStelmarkGrammarSig = "PyObject *(GrammarObject *)";
inline constexpr const char* kStelmarkLalrStatesSig = "PyObject *(GrammarObject *, int)";
inline constexpr const char* kStelmarkBuildSig = "BottomUpParserObject *(GrammarObject *)";
inline constexpr const char* kStelmarkBuildAttributedSig = "BottomUpParserObject *(AttributedGrammarObject *)";
// The process-wide turn that parser builds and regex compilations take.
using StelmarkTurnFn = native::Exclusive*();
inline constexpr const char* kStelmarkTurnSig = "native::Exclusive *()";

// The classes of `stelmark`, imported with the layout check.
struct StelmarkClasses {
    PyTypeObject* ParserBuilder = nullptr;
    PyTypeObject* ParserBuildingConflictException = nullptr;
    PyTypeObject* SLRParserBuildingConflictException = nullptr;
    PyTypeObject* LR1ParserBuildingConflictException = nullptr;
    PyTypeObject* LALRParserBuildingConflictException = nullptr;
    PyTypeObject* SLRShiftReduceConflictException = nullptr;
    PyTypeObject* LR1ShiftReduceConflictException = nullptr;
    PyTypeObject* LALRShiftReduceConflictException = nullptr;
    PyTypeObject* SLRReduceReduceConflictException = nullptr;
    PyTypeObject* LR1ReduceReduceConflictException = nullptr;
    PyTypeObject* LALRReduceReduceConflictException = nullptr;

    int import() {
        using native::import_type;
        struct Entry {
            PyTypeObject** slot;
            const char* name;
            size_t size;
        } entries[] = {
            {&ParserBuilder, "ParserBuilder", sizeof(PyObject)},
            {&ParserBuildingConflictException, "ParserBuildingConflictException", sizeof(ParserBuildingConflictObject)},
            {&SLRParserBuildingConflictException, "SLRParserBuildingConflictException",
             sizeof(ParserBuildingConflictKObject)},
            {&LR1ParserBuildingConflictException, "LR1ParserBuildingConflictException",
             sizeof(ParserBuildingConflictKObject)},
            {&LALRParserBuildingConflictException, "LALRParserBuildingConflictException",
             sizeof(ParserBuildingConflictKObject)},
            {&SLRShiftReduceConflictException, "SLRShiftReduceConflictException", sizeof(ParserBuildingConflictKObject)},
            {&LR1ShiftReduceConflictException, "LR1ShiftReduceConflictException", sizeof(ParserBuildingConflictKObject)},
            {&LALRShiftReduceConflictException, "LALRShiftReduceConflictException",
             sizeof(ParserBuildingConflictKObject)},
            {&SLRReduceReduceConflictException, "SLRReduceReduceConflictException", sizeof(ReduceReduceConflictObject)},
            {&LR1ReduceReduceConflictException, "LR1ReduceReduceConflictException", sizeof(ReduceReduceConflictObject)},
            {&LALRReduceReduceConflictException, "LALRReduceReduceConflictException",
             sizeof(ReduceReduceConflictObject)},
        };
        for (auto& e : entries)
            if (!(*e.slot = import_type(kStelmarkModule, e.name, e.size))) return -1;
        return 0;
    }
};

// The entry points the regex modules bind.
struct StelmarkEntryPoints {
    StelmarkBuildAttributedFn* build_merrow_from_attributed = nullptr;
    StelmarkTurnFn* turn = nullptr;

    int bind_merrow_from_attributed() {
        return native::bind_entry_point(kStelmarkModule, "_build_merrow_from_attributed", kStelmarkBuildAttributedSig,
                                        &build_merrow_from_attributed);
    }
    int bind_turn() { return native::bind_entry_point(kStelmarkModule, "_turn", kStelmarkTurnSig, &turn); }
};

#ifdef VANTREL_STELMARK_MODULE
// Shared between the module's own source files only.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include "vantrel/common/types.hpp"

namespace stelmark {

using native::Ref;

enum Variant { LR0 = 0, LR1 = 1, LALR = 2 };

struct Classes {
    TypesClasses types;
    GrammarClasses grammar;
    ParserClasses parser;
    OskelClasses oskel;
    FennickClasses fennick;
    MerrowClasses merrow;
    PyTypeObject* item[3];   // LR0Item, LR1Item, LALRItem
    PyTypeObject* state[3];  // LR0State, LR1State, LALRState
};
extern Classes cls;
extern GrammarEntryPoints grammar_eps;
extern PyObject* module_dict;  // the module's namespace (names looked up at every use)

// Exception classes, by variant: base, shift/reduce, reduce/reduce.
extern PyTypeObject* conflict_sr[3];
extern PyTypeObject* conflict_rr[3];

// Operations share the module-wide closure caches, and a LALR(1) build grows the lookahead
// sets of cached items in place: a build that another thread's build interleaves with (script
// code inside either lets the threads switch) may read sets half-grown and give wrong tables.
// So operations take turns; an operation started from script code inside one on the same
// thread goes on within it, as it always did. Regex compilations take the same turn (one lock
// for both, so no two threads can each hold one and wait for the other).
extern native::Exclusive operations;
// Operations running (of the thread that has the turn): a fork that cut one leaves the caches
// half-made.
extern long operations_running;

// Runs an operation in its turn so that no C++ exception reaches the interpreter.
template <class F>
PyObject* guarded(F body) {
    native::Exclusive::Turn turn(operations);
    if (!turn) return nullptr;
    struct Running {
        Running() { ++operations_running; }
        ~Running() { --operations_running; }
    } running;
    return native::guarded("in the parser builder", body);
}

// A module-level name looked up now; NameError when missing.
Ref module_name(const char* name);
// The text form of BottomUpParserAction.<member> (SHIFT, REDUCE or ACCEPT), looked up now.
Ref action_text(const char* member);
Ref action_text_now(const char* member);

// Item-set operations (stelmark_items.cpp).
PyObject* closure(Variant v, PyObject* items, GrammarObject* g);
PyObject* goto_set(Variant v, PyObject* items, PyObject* x, GrammarObject* g);
PyObject* kernel_items(Variant v, PyObject* state, GrammarObject* g);
PyObject* closure_lr0(PyObject* items, GrammarObject* g);
PyObject* closure_lr1(PyObject* items, GrammarObject* g);
PyObject* closure_lalr(PyObject* items, GrammarObject* g);
PyObject* goto_lr0(PyObject* items, PyObject* x, GrammarObject* g);
PyObject* goto_lr1(PyObject* items, PyObject* x, GrammarObject* g);
PyObject* goto_lalr(PyObject* items, PyObject* x, GrammarObject* g);
PyObject* get_kernel_items_lr0(PyObject* state, GrammarObject* g);
PyObject* get_kernel_items_lr1(PyObject* state, GrammarObject* g);
PyObject* get_kernel_items_lalr(PyObject* state, GrammarObject* g);
// A new item of the variant's exact class (vector call), from head, left, right and, for
// LR(1), the lookahead, for LALR(1) the lookahead set (nullptr: the default).
Ref make_item(Variant v, PyObject* head, PyObject* left, PyObject* right, PyObject* extra);
Ref make_state(Variant v, PyObject* items, PyObject* index);
// An item's head and sides as they are now, each held: script code that runs later (a
// symbol's __eq__, an override) may re-initialise the item and free what it held. The sides
// must be lists (TypeError otherwise).
struct ItemParts {
    Ref head, left, right;
};
bool item_parts(PyObject* item, ItemParts& out);
// A new item of the variant from `parts`, the left side copied with `moved` appended and the
// right side without its first symbol when `moved` is given.
Ref make_item_from(Variant v, const ItemParts& parts, PyObject* extra, PyObject* moved = nullptr);
// Adds every member of `iterable` to `set`.
bool set_update(PyObject* set, PyObject* iterable);
// Raises exception class `type` constructed from the positional arguments.
void raise_conflict(PyTypeObject* type, PyObject* a, PyObject* b, PyObject* c, PyObject* d);
// The note a raised conflict carries (stelmark_explain.cpp): the state's items and both actions.
std::string explain_conflict(PyTypeObject* type, PyObject* state, PyObject* symbol, PyObject* c, PyObject* d);
// The note of a build's KeyError `exc` that carries a nonterminal of g without an entry in
// `_productions_by_symbol`: where it stands and what to add; "" for any other KeyError.
std::string explain_missing(PyObject* exc, GrammarObject* g);

// Memos shared by the closures of one operation (a collection, a table build) over one
// grammar: items made once per (head, production, lookahead), FIRST of each tail, core keys.
// Closures called on their own (from scripts) run without one and make fresh items.
struct Pool {
    struct Key {
        PyObject *a, *b, *c;
        bool operator==(const Key& o) const { return a == o.a && b == o.b && c == o.c; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<void*>()(k.a) * 31 + std::hash<void*>()(k.b) * 17 + std::hash<void*>()(k.c);
        }
    };
    GrammarObject* g = nullptr;
    bool plain_first = false;  // the grammar's own `first` answers: results may be remembered
    Ref firsts;                // dict (tail tuple, lookahead) -> list of symbols
    struct Entry {
        Ref keep;   // tuple of the key's objects, so no key address is reused meanwhile
        Ref value;
    };
    std::unordered_map<Key, Entry, KeyHash> items;  // (head, production, lookahead) -> item
    std::unordered_map<Key, Entry, KeyHash> cores;  // (head, production, null) -> (head, (), body tuple)
    std::unordered_map<PyObject*, Entry> expansions;  // LR(1) item -> list of the items its closure adds
    Pool* outer = nullptr;
    // The integer closures of the operation (stelmark_core.cpp), made on first use.
    struct Fast;
    std::shared_ptr<Fast> fast;
    Ref texts[3];  // the action texts, once looked up
    bool fast_tried = false;
};
// The pool of this thread's running operation, or null. Per thread: the pool lives on the
// stack of the thread that installed it, and script code inside an operation (a symbol's
// __hash__, a finaliser) may let another thread run its own build meanwhile.
extern thread_local Pool* active_pool;
// Installs a pool for one operation over `g` (an enclosing operation's pool stays in use).
class PoolScope {
public:
    explicit PoolScope(GrammarObject* g);
    ~PoolScope();
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    Pool pool_;
    bool installed_ = false;
    native::GcPause gc_;  // the operation makes many objects and no garbage cycles
};

// Collections and tables (stelmark_tables.cpp, stelmark_lalr.cpp).
PyObject* get_canonical_lr0_states(GrammarObject* g);
PyObject* get_canonical_lr1_states(GrammarObject* g);
PyObject* get_goto_action_tables_slr(GrammarObject* g);
PyObject* get_goto_action_tables_lr1(GrammarObject* g);
PyObject* build_lookaheads_propagation_edges(GrammarObject* g);
PyObject* get_canonical_lalr_states(GrammarObject* g, int keep_edge_propagation_info);
PyObject* get_goto_action_tables_lalr(GrammarObject* g);

// Transitions found by a canonical collection: state object -> dict {Symbol: numbered state}.
struct Collection {
    Ref states;                                   // the result set
    std::unordered_map<PyObject*, Ref> moves;     // state -> dict {symbol: target state}
};
bool canonical(Variant v, GrammarObject* g, Collection& out);

// The LALR(1) states on the integer core: 1 with *out set, 0 when the grammar or the caches
// call for the step-by-step path, -1 on error.
int lalr_states_core(GrammarObject* g, int keep, PyObject** out);
// The LALR(1) tables on the integer core, likewise.
int lalr_tables_core(GrammarObject* g, PyObject** out);

// The LR(0) or LR(1) closure of `items` over the running operation's grammar, on integers,
// added to `result` (a copy of `items`) in the order the step-by-step closure adds them:
// 1 done, 0 not served here (the caller computes it), -1 error.
int fast_closure(Variant v, PyObject* items, PyObject* result, GrammarObject* g);

// ACTION and GOTO writers shared by the three table builders.
bool write_lalr_shift(PyObject* go, PyObject* action, PyObject* state, PyObject* symbol, PyObject* next);
bool write_lalr_reduce(PyObject* action, PyObject* state, PyObject* symbol, PyObject* production);
bool write_lalr_accept(PyObject* action, PyObject* state, PyObject* end);
// The productions of nonterminal `x` as a list (KeyError carrying `x` when it has none).
Ref productions_of(GrammarObject* g, PyObject* x);

}  // namespace stelmark
#endif
