// What the files of `dravel` share.
#pragma once
#include <unordered_map>
#include <vector>
#include "vantrel/automaton/automaton.hpp"
#include "vantrel/common/table.hpp"
#include "vantrel/common/types.hpp"
#include "vantrel/lexer/dravel.hpp"

namespace dravel {

using native::Ref;

extern PyTypeObject BaseLexerType;
extern PyObject* NotInitialized;     // LexerNotInitializedException
extern PyObject* NotTokensProvided;  // LexerNotTokensProvidedException
extern TypesClasses types;
extern AutomatonClasses automata;
extern PyTypeObject* TableClass;
extern AutomatonFn1 automaton_union;

inline BaseLexerObject* as_lexer(PyObject* o) { return reinterpret_cast<BaseLexerObject*>(o); }
inline PyObject* as_obj(BaseLexerObject* o) { return reinterpret_cast<PyObject*>(o); }
inline AutomatonObject* as_automaton(PyObject* o) { return reinterpret_cast<AutomatonObject*>(o); }
inline StateObject* as_state(PyObject* o) { return reinterpret_cast<StateObject*>(o); }
inline bool is_state(PyObject* o) { return o && PyObject_TypeCheck(o, automata.State); }
inline bool is_dfa(PyObject* o) { return o && PyObject_TypeCheck(o, automata.DFA); }

// A name of the module's namespace, read at each use (scripts may rebind it).
native::Ref global(PyObject* name);

// TypeError for an object whose constructor never ran.
int not_constructed(BaseLexerObject* self);

// Whether the class of `value` derives from the TokenType bound in the namespace: 1, 0, -1.
int derives_from_token_type(PyObject* value, PyObject* token_type);

// Operation bodies (the table's internal slots are these).
PyObject* get_token_body(BaseLexerObject* self, PyObject* text, int32_t line, int32_t column);
int add_token_body(BaseLexerObject* self, int32_t priority, PyObject* type_, PyObject* automaton);
PyObject* get_symbol_body(BaseLexerObject* self, PyObject* type_, PyObject* text);
PyObject* get_dfa_state_values_body(BaseLexerObject* self, PyObject* state);
int move_next_body(BaseLexerObject* self);
PyObject* current_body(BaseLexerObject* self);
int is_fault_state_body(BaseLexerObject* self, PyObject* state);
int initialize_body(BaseLexerObject* self);
int load_text_body(BaseLexerObject* self, PyObject* text);

// The `tokens` property.
PyObject* new_token_run(BaseLexerObject* self);

// The scan step shared by `_move_next`, the `tokens` runs and the exported `_scan_step`.
int scan_step(BaseLexerObject* self, int skip_ignored);

// ---- the compiled scan ----

// A dict's modification stamp: every insertion, replacement and deletion changes it.
uint64_t dict_stamp(PyObject* dict);

// An exact `DFA` as integer tables: a dense row of 128 targets per state for the code points
// below 128, a map for the others; -1 where there is no transition. It stays in force while
// the automaton, its transition dict, its state dict and its start state are those it was
// compiled from and neither dict was modified (checked once per token, not per character).
struct CompiledDfa {
    Ref automaton, table_obj, trans, states_dict, start_obj;
    uint64_t trans_stamp = 0, states_stamp = 0;
    bool usable = false;  // false: compiled from something irregular, walk step by step
    std::vector<Ref> states;  // index -> State of the automaton
    int32_t start = -1;
    std::vector<int32_t> ascii;
    std::unordered_map<uint64_t, int32_t> other;

    // Compiles `a` (any automaton); -1 only on an interpreter error.
    int compile(AutomatonObject* a);
    // Whether `a` is the automaton compiled, unchanged since.
    bool current_for(AutomatonObject* a) const;
    int32_t next(int32_t s, Py_UCS4 c) const {
        if (c < 128) return ascii[static_cast<size_t>(s) * 128 + c];
        auto it = other.find((static_cast<uint64_t>(s) << 21) | c);
        return it == other.end() ? -1 : it->second;
    }
    void clear();
    int traverse(visitproc visit, void* arg) const;
};

// What a scan step decides per state of `_dfa`, worked out once.
enum class KindMode : uint8_t { slow, kind };
struct StateKind {
    KindMode mode = KindMode::slow;  // slow: ask `_get_token`'s body
    bool invalid = false;            // the kind compares equal to "INVALID_TOKEN"
    Ref kind;                        // empty with `kind` mode: the enumeration's INVALID_TOKEN
};

struct ScanPlan {
    Ref priorities;  // `_priorites` as it stood at `initialize`: the scan reads only this
    CompiledDfa dfa, ignore;
    // Per state of `dfa`: the winning kind, valid for the fields and stamps below.
    std::vector<StateKind> kinds;
    bool kinds_ready = false;
    Ref kinds_types_by_state, kinds_sorted, kinds_fault;
    uint64_t kinds_stamp = 0, namespace_stamp = 0, types_namespace_stamp = 0;
    Ref token_type;           // TokenType as bound in the namespace when the kinds were made
    bool fast_token = false;  // `types` binds the same TokenType: a Token needs no class test
    bool fault_ok = false;
    int32_t fault = -1;       // index of the fault state in `dfa`, -1 for none
    // `dfa`'s rows below 128 with every step into the fault state written as -2, so that the
    // run ends on one test per character.
    std::vector<int32_t> run_ascii;
    // Per state, the characters below 128 on which it stays where it is (two 64-bit words):
    // a run through such a state tests one bit per character instead of following the table.
    std::vector<uint64_t> stays;
    // Its holders: the lexer's `scan_plan` while it points here, and each scan step and
    // compilation using it. Script code they run (a callback, a kind's __eq__, a finaliser)
    // may initialise the lexer anew, here or in another thread: the lexer then takes a new
    // plan and this one lives until its last holder lets go. Only a plan nobody else holds
    // is compiled again in place.
    uint32_t owners = 1;
    bool busy = false;  // being compiled by its only other holder: nobody reads it meanwhile

    bool kinds_current(BaseLexerObject* self) const;
    int compile_kinds(BaseLexerObject* self);
    int traverse(visitproc visit, void* arg) const;
};

// Frees a plan nobody holds (out of line: the scan step lets go at each of its exits).
void free_plan(ScanPlan* p);
// Lets go of one hold on `p`; the last frees it (releasing its references).
inline void release_plan(ScanPlan* p) {
    if (--p->owners == 0) free_plan(p);
}

// One hold on a plan for as long as a scan step or a compilation uses it.
class PlanHold {
public:
    PlanHold() = default;
    explicit PlanHold(ScanPlan* p) : p_(p) { ++p->owners; }
    PlanHold(const PlanHold&) = delete;
    PlanHold& operator=(const PlanHold&) = delete;
    ~PlanHold() { reset(); }
    ScanPlan* get() const { return p_; }
    void take(ScanPlan* p) {
        reset();
        ++p->owners;
        p_ = p;
    }
    void reset() {
        // A thread the exiting interpreter ends leaves its hold: freeing releases references.
        if (ScanPlan* p = p_; p && !native::abandoned()) {
            p_ = nullptr;
            release_plan(p);
        }
    }

private:
    ScanPlan* p_ = nullptr;
};

void drop_plan(BaseLexerObject* self);
// Takes the priorities the scan reads at `initialize` and compiles the scan tables.
int make_plan(BaseLexerObject* self);
// The module dicts whose `TokenType` the scan and the `Token` constructor read.
PyObject* namespace_of_dravel();
// `__eq__` and `__hash__` of the enumeration module's TokenType as this module found them.
extern PyObject* token_type_eq;
extern PyObject* token_type_hash;
extern PyObject* types_namespace;
// A Token of the exact class, built without the constructor's call (same checks, same result).
PyObject* new_token(PyObject* text, PyObject* kind, PyObject* symbol, int32_t line, int32_t column);

}  // namespace dravel
