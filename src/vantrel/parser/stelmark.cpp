// vantrel.parser.stelmark: module frame, conflict exceptions, the ParserBuilder facade, parser
// constructions and the conversions of builder tables into the plain tables of the driver.
#define VANTREL_STELMARK_MODULE
#include "vantrel/parser/stelmark.hpp"
#include "native/mro.hpp"
#include "native/notes.hpp"

namespace stelmark {

// Class pointers that the whole module shares. exec_module fills them once the sibling modules are
// imported, and copies the item and state classes into cls.item and cls.state, indexed by LR0, LR1
// and LALR. The type checks below read those arrays, so none of them may run before exec_module
// has got that far.
Classes cls;
GrammarEntryPoints grammar_eps;
// Borrowed from the module object, never released here. module_name reads it, so exec_module sets
// it before anything else.
PyObject* module_dict = nullptr;
// Non-owning pointers to the static SRType and RRType entries, indexed like kVariantNames: 0 SLR,
// 1 LR1, 2 LALR. They stay null until ready_exceptions has readied the matching type.
PyTypeObject* conflict_sr[3];
PyTypeObject* conflict_rr[3];
native::Exclusive operations;
// After a fork, a value above zero while the forking thread does not hold the turn means that
// another thread's operation was cut off.
long operations_running = 0;

// Looks a name up in the module's live namespace on every call, so rebinding a cache or an enum
// there takes effect at the next lookup. Returns an owned reference, or an empty Ref with an
// exception set.
Ref module_name(const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return Ref();
    PyObject* v = PyDict_GetItemWithError(module_dict, key.get());
    if (!v) {
        // A null result with no exception pending means the key is simply absent, which becomes a
        // NameError; an error raised by the lookup itself is left as it is.
        if (!PyErr_Occurred()) native::err_name_not_defined(key.get());
        return Ref();
    }
    return Ref::borrow(v);
}

// Returns the text of one action member, cached per pool. The slot comes from the first letter
// alone: S gives 0, R gives 1 and anything else shares slot 2, so a further member would collide
// with the one already there.
Ref action_text(const char* member) {
    // Within an operation over a grammar of the library's own classes and plain symbols (the
    // integer core took it) no script code runs, so the texts cannot change: looked up once.
    int slot = member[0] == 'S' ? 0 : member[0] == 'R' ? 1 : 2;
    // The cache is used only while a pool is active and both its flags hold. In every other case
    // script code could rebind the enum between two calls, so the text is computed afresh.
    bool fixed = active_pool && active_pool->plain_first && active_pool->fast;
    if (fixed && active_pool->texts[slot]) return Ref::borrow(active_pool->texts[slot].get());
    Ref text = action_text_now(member);
    // Only a successful lookup is stored; after a failure the slot stays empty and the next call
    // tries again.
    if (text && fixed) active_pool->texts[slot] = Ref::borrow(text.get());
    return text;
}

// An exact str member is returned as it stands. Anything else, including a member whose class
// merely derives from str, is formatted through its own __format__, which may run script code and
// may fail.
Ref action_text_now(const char* member) {
    Ref actions = module_name("BottomUpParserAction");
    if (!actions) return Ref();
    Ref m = Ref::steal(PyObject_GetAttrString(actions.get(), member));
    if (!m) return Ref();
    if (PyUnicode_CheckExact(m.get())) return m;
    Ref spec = Ref::steal(PyUnicode_FromString(""));
    return spec ? Ref::steal(PyObject_Format(m.get(), spec.get())) : Ref();
}

// Builds the exception instance first, because the explaining note has to be attached to a
// finished object, and then sets it as the current error. If the constructor itself raises, that
// error stays pending instead of the conflict.
void raise_conflict(PyTypeObject* type, PyObject* a, PyObject* b, PyObject* c, PyObject* d) {
    // Slot 0 is spare. PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite the entry before
    // the first argument for a while, so the array must be one longer than the four arguments
    // passed.
    PyObject* args[5] = {nullptr, a, b, c, d};
    Ref exc = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(type), args + 1,
                                             4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!exc) return;
    native::add_note(exc.get(), explain_conflict(type, a, b, c, d));
    PyErr_SetObject(reinterpret_cast<PyObject*>(type), exc.get());
}

namespace {

using native::Params;

// ---- conflict exceptions ----

PyTypeObject ConflictType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// One type per variant, carrying state and symbol. SRType[v] and RRType[v] derive from KType[v],
// and the same v selects the accepted state class in cls.state, so all these arrays must keep one
// order.
PyTypeObject KType[3] = {{PyVarObject_HEAD_INIT(nullptr, 0)}, {PyVarObject_HEAD_INIT(nullptr, 0)},
                         {PyVarObject_HEAD_INIT(nullptr, 0)}};
PyTypeObject SRType[3] = {{PyVarObject_HEAD_INIT(nullptr, 0)}, {PyVarObject_HEAD_INIT(nullptr, 0)},
                          {PyVarObject_HEAD_INIT(nullptr, 0)}};
PyTypeObject RRType[3] = {{PyVarObject_HEAD_INIT(nullptr, 0)}, {PyVarObject_HEAD_INIT(nullptr, 0)},
                          {PyVarObject_HEAD_INIT(nullptr, 0)}};

PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

// Unchecked casts to the three nested layouts. c0 fits every conflict instance, c1 only level 1
// and above, c2 only level 2; using a deeper one on a smaller object would touch memory past its
// end.
ParserBuildingConflictObject* c0(PyObject* o) { return reinterpret_cast<ParserBuildingConflictObject*>(o); }
ParserBuildingConflictKObject* c1(PyObject* o) { return reinterpret_cast<ParserBuildingConflictKObject*>(o); }
ReduceReduceConflictObject* c2(PyObject* o) { return reinterpret_cast<ReduceReduceConflictObject*>(o); }

// How many levels of fields an instance of `t` carries: 0, 1 (state, next) or 2 (old, new).
int level_of(PyTypeObject* t) {
    // The reduce/reduce types are tested first because they are also subtypes of KType and would
    // otherwise be reported as level 1. Shift/reduce types match only the second loop and give 1.
    // Subclasses written in script get the level of their native base.
    for (int v = 0; v < 3; ++v)
        if (PyType_IsSubtype(t, &RRType[v])) return 2;
    for (int v = 0; v < 3; ++v)
        if (PyType_IsSubtype(t, &KType[v])) return 1;
    return 0;
}

// Exception's own constructor stores the arguments in args; then every field of the level is set
// to None, so an instance whose __init__ has not run, or has failed, still reads as None
// everywhere. Allocation zeroes the fields, so a collection that happens before this point sees
// nulls, which Py_VISIT skips.
PyObject* conflict_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = exception_base()->tp_new(type, args, kwds);
    if (!self) return nullptr;
    int level = level_of(type);
    c0(self)->_symbol = native::none_ref();
    c0(self)->_production = native::none_ref();
    if (level >= 1) {
        c1(self)->_state = native::none_ref();
        c1(self)->_next = native::none_ref();
    }
    if (level >= 2) {
        c2(self)->_old = native::none_ref();
        c2(self)->_new = native::none_ref();
    }
    return self;
}

// All the conflict types share this function, and it goes straight on to Exception's traverse
// rather than to the parent conflict type, so each field is visited once. A new field needs a line
// here and in clear_own, or reference cycles through it could not be collected.
int conflict_traverse(PyObject* self, visitproc visit, void* arg) {
    int level = level_of(Py_TYPE(self));
    Py_VISIT(c0(self)->_symbol);
    Py_VISIT(c0(self)->_production);
    if (level >= 1) {
        Py_VISIT(c1(self)->_state);
        Py_VISIT(c1(self)->_next);
    }
    if (level >= 2) {
        Py_VISIT(c2(self)->_old);
        Py_VISIT(c2(self)->_new);
    }
    return exception_base()->tp_traverse(self, visit, arg);
}

// Shared by conflict_clear and conflict_dealloc. Py_CLEAR sets the field to null before dropping
// the reference, so code run by that drop never sees a dangling pointer, and a second call does no
// harm.
void clear_own(PyObject* self) {
    int level = level_of(Py_TYPE(self));
    Py_CLEAR(c0(self)->_symbol);
    Py_CLEAR(c0(self)->_production);
    if (level >= 1) {
        Py_CLEAR(c1(self)->_state);
        Py_CLEAR(c1(self)->_next);
    }
    if (level >= 2) {
        Py_CLEAR(c2(self)->_old);
        Py_CLEAR(c2(self)->_new);
    }
}

int conflict_clear(PyObject* self) {
    clear_own(self);
    return exception_base()->tp_clear(self);
}

// The object leaves the collector's lists before its fields are torn down, so that a collection
// triggered by a released field cannot visit it half-cleared. Exception's dealloc frees the memory
// and therefore comes last.
void conflict_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    clear_own(self);
    exception_base()->tp_dealloc(self);
}

// The order of the names fixes the positions in the bound array: a[0] is state and a[1] is symbol
// in all three, and the last two positions differ by kind of conflict.
const Params<2> k_params{"__init__", {"state", "symbol"}};
const Params<4> sr_params{"__init__", {"state", "symbol", "next_state", "production"}};
const Params<4> rr_params{"__init__", {"state", "symbol", "old", "new_"}};

// The state must belong to variant v's own class, so an LR(1) conflict refuses an LR(0) state. A
// false result comes with the exception already set.
bool check_k(int v, PyObject* state, PyObject* symbol) {
    return native::check_instance(state, cls.state[v], "state", false) &&
           native::check_instance(symbol, cls.types.Symbol, "symbol", false);
}

// Both checks come before the first assignment, so a rejected call leaves the fields at their
// earlier values.
int k_body(PyObject* self, PyObject* state, PyObject* symbol, int v) {
    if (!check_k(v, state, symbol)) return -1;
    native::assign_borrowed(c1(self)->_state, state);
    native::assign_borrowed(c0(self)->_symbol, symbol);
    return 0;
}

// A tp_init slot has no room for an extra argument, so the variant is baked in as a template
// parameter and each type gets its own instance.
template <int V>
int k_init(PyObject* self, PyObject* args, PyObject* kwds) {
    std::array<PyObject*, 2> a;
    if (!k_params.bind(args, kwds, a)) return -1;
    return k_body(self, a[0], a[1], V);
}

// The constructor after `cls` in the instance's class order, with (state, symbol).
int next_init(PyObject* self, PyTypeObject* own, int v, PyObject* state, PyObject* symbol) {
    // Shortcut for the usual class order, where the next __init__ is the one of KType[v]: its body
    // is called directly, without an argument tuple. When a script subclass mixes in another class
    // that defines __init__ in between, the real super call below is made so that this class gets
    // its turn.
    if (native::next_definer_is(self, own, &KType[v], NATIVE_STR("__init__"))) return k_body(self, state, symbol, v);
    Ref args = Ref::steal(PyTuple_Pack(2, state, symbol));
    return args ? native::call_super_init(self, own, args.get()) : -1;
}

// Validates all four arguments, runs the next constructor for state and symbol, and only then
// stores its own two fields. If that constructor fails, next_state and production keep their
// earlier values.
template <int V>
int sr_init(PyObject* self, PyObject* args, PyObject* kwds) {
    std::array<PyObject*, 4> a;
    if (!sr_params.bind(args, kwds, a)) return -1;
    if (!check_k(V, a[0], a[1]) || !native::check_instance(a[2], cls.state[V], "next_state", true) ||
        !native::check_instance(a[3], cls.grammar.Production, "production", true))
        return -1;
    // The bound arguments are borrowed, and next_init may run a script constructor; these
    // references keep them alive until the last two are stored.
    Ref hold[4] = {Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3])};
    if (next_init(self, &SRType[V], V, a[0], a[1]) < 0) return -1;
    native::assign_borrowed(c1(self)->_next, a[2]);
    native::assign_borrowed(c0(self)->_production, a[3]);
    return 0;
}

// Same sequence as sr_init, but the last two arguments are the two competing productions and go
// into the fields that only the reduce/reduce layout has.
template <int V>
int rr_init(PyObject* self, PyObject* args, PyObject* kwds) {
    std::array<PyObject*, 4> a;
    if (!rr_params.bind(args, kwds, a)) return -1;
    if (!check_k(V, a[0], a[1]) || !native::check_instance(a[2], cls.grammar.Production, "old", false) ||
        !native::check_instance(a[3], cls.grammar.Production, "new_", false))
        return -1;
    Ref hold[4] = {Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3])};
    if (next_init(self, &RRType[V], V, a[0], a[1]) < 0) return -1;
    native::assign_borrowed(c2(self)->_old, a[2]);
    native::assign_borrowed(c2(self)->_new, a[3]);
    return 0;
}

// A field is null once clear_own has run, which can happen while the object is still reachable
// during a collection; the getters then answer None rather than hand out a null without an
// exception.
PyObject* field_or_none(PyObject* f) { return Py_NewRef(f ? f : Py_None); }
PyObject* get_state(PyObject* o, void*) { return field_or_none(c1(o)->_state); }
PyObject* get_symbol(PyObject* o, void*) { return field_or_none(c0(o)->_symbol); }
PyObject* get_next(PyObject* o, void*) { return field_or_none(c1(o)->_next); }
PyObject* get_production(PyObject* o, void*) { return field_or_none(c0(o)->_production); }
PyObject* get_old(PyObject* o, void*) { return field_or_none(c2(o)->_old); }
PyObject* get_new(PyObject* o, void*) { return field_or_none(c2(o)->_new); }

// No entry has a setter, so the attributes are read-only from script. The shift/reduce and
// reduce/reduce types inherit these two from KType.
PyGetSetDef k_getset[] = {{"state", get_state, nullptr, nullptr, nullptr},
                          {"symbol", get_symbol, nullptr, nullptr, nullptr},
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};
// The storage for these two already exists in the layouts of KType and ConflictType, so SRType
// needs no struct of its own. A plain KType instance has the slots too but offers no attribute for
// them.
PyGetSetDef sr_getset[] = {{"next_state", get_next, nullptr, nullptr, nullptr},
                           {"production", get_production, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef rr_getset[] = {{"old", get_old, nullptr, nullptr, nullptr},
                           {"new_", get_new, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Prefixes of the class names, in the order of the variant index: index 0 gives
// SLRShiftReduceConflictException, for example. Reordering them would attach a name to the wrong
// state class.
const char* const kVariantNames[3] = {"SLR", "LR1", "LALR"};

// Fills in one static type and readies it. The base must already be ready, and size must be that
// of the struct the level implies, since conflict_new writes fields according to level_of.
int ready_exception(PyTypeObject& t, const char* name, PyTypeObject* base, size_t size, initproc init,
                    PyGetSetDef* getset) {
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_base = base;
    // BASETYPE allows script subclasses; HAVE_GC obliges the type to supply the traverse and clear
    // functions set below.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = conflict_new;
    t.tp_traverse = conflict_traverse;
    t.tp_clear = conflict_clear;
    t.tp_dealloc = conflict_dealloc;
    // Without an init of its own the type inherits its base's in PyType_Ready. ConflictType relies
    // on this and accepts whatever arguments Exception accepts.
    if (init) t.tp_init = init;
    t.tp_getset = getset;
    return PyType_Ready(&t);
}

// Full names of the exception classes live as long as the process.
const char* intern_name(const std::string& s) {
    // A type keeps the raw tp_name pointer, so the strings must never move or be destroyed. The
    // vector is therefore left allocated for good, and the nine names added by ready_exceptions
    // fit within the reserved 16, so it does not reallocate.
    static std::vector<std::string>* names = new std::vector<std::string>();
    names->reserve(16);
    names->push_back(s);
    return names->back().c_str();
}

// Readies the types from the root downwards: ConflictType, then the three KType entries, then the
// types derived from them. Any failure stops at once with the exception set, and the module import
// fails with it.
int ready_exceptions(PyObject* m) {
    if (ready_exception(ConflictType, "vantrel.parser.stelmark.ParserBuildingConflictException", exception_base(),
                        sizeof(ParserBuildingConflictObject), nullptr, nullptr) < 0 ||
        native::add_type(m, &ConflictType) < 0)
        return -1;
    initproc k_inits[3] = {k_init<0>, k_init<1>, k_init<2>};
    initproc sr_inits[3] = {sr_init<0>, sr_init<1>, sr_init<2>};
    initproc rr_inits[3] = {rr_init<0>, rr_init<1>, rr_init<2>};
    std::string prefix = "vantrel.parser.stelmark.";
    for (int v = 0; v < 3; ++v) {
        // With v = 1 this gives vantrel.parser.stelmark.LR1ParserBuildingConflictException.
        std::string k = prefix + kVariantNames[v] + "ParserBuildingConflictException";
        if (ready_exception(KType[v], intern_name(k), &ConflictType, sizeof(ParserBuildingConflictKObject),
                            k_inits[v], k_getset) < 0 ||
            native::add_type(m, &KType[v]) < 0)
            return -1;
    }
    for (int v = 0; v < 3; ++v) {
        std::string sr = prefix + kVariantNames[v] + "ShiftReduceConflictException";
        if (ready_exception(SRType[v], intern_name(sr), &KType[v], sizeof(ParserBuildingConflictKObject), sr_inits[v],
                            sr_getset) < 0 ||
            native::add_type(m, &SRType[v]) < 0)
            return -1;
        // Published only after the type is ready and added to the module, so a non-null entry can
        // be raised.
        conflict_sr[v] = &SRType[v];
    }
    for (int v = 0; v < 3; ++v) {
        std::string rr = prefix + kVariantNames[v] + "ReduceReduceConflictException";
        if (ready_exception(RRType[v], intern_name(rr), &KType[v], sizeof(ReduceReduceConflictObject), rr_inits[v],
                            rr_getset) < 0 ||
            native::add_type(m, &RRType[v]) < 0)
            return -1;
        conflict_rr[v] = &RRType[v];
    }
    return 0;
}

// ---- plain conversions ----

bool is_any_state(PyObject* o) {
    // Any of the three state classes will do, because the key and action conversions are shared by
    // all variants and are not told which one they serve.
    return PyObject_TypeCheck(o, cls.state[LR0]) || PyObject_TypeCheck(o, cls.state[LR1]) ||
           PyObject_TypeCheck(o, cls.state[LALR]);
}

// "I" followed by the state's index.
Ref state_name(PyObject* state) {
    if (!is_any_state(state)) {
        native::err_cannot_convert(state, cls.state[LR0]);
        return Ref();
    }
    // An index of 12 gives I12. The same cast is used for LR(1) and LALR states, so their objects
    // must keep _index at the offset it has in LR0StateObject.
    return Ref::steal(PyUnicode_FromFormat("I%d", static_cast<int>(reinterpret_cast<LR0StateObject*>(state)->_index)));
}

// A 2-tuple read as the interpreter's indexing would.
bool pair_parts(PyObject* t, PyObject** a, PyObject** b) {
    // None gets the error that subscripting it would give, not the one for a wrong type. On
    // success both results are borrowed from the tuple, so the caller has to keep it alive.
    if (t == Py_None) {
        native::err_none_subscript();
        return false;
    }
    // Exact tuples only: a subclass could override indexing, which the direct reads below would
    // bypass.
    if (!PyTuple_CheckExact(t)) {
        native::err_expected("tuple", t);
        return false;
    }
    // Only a tuple that is too short is an error; elements beyond the second are ignored.
    if (PyTuple_GET_SIZE(t) < 2) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return false;
    }
    *a = PyTuple_GET_ITEM(t, 0);
    *b = PyTuple_GET_ITEM(t, 1);
    return true;
}

// Turns (state 3, symbol) into ("I3", symbol). The symbol object itself is reused. States that
// differ but share an index end up with equal keys, and the later entry then replaces the earlier
// one.
Ref plain_key(PyObject* key) {
    PyObject *state, *symbol;
    if (!pair_parts(key, &state, &symbol)) return Ref();
    Ref name = state_name(state);
    return name ? Ref::steal(PyTuple_Pack(2, name.get(), symbol)) : Ref();
}

// None is reported as a missing items attribute, the error a script loop over table.items() would
// raise. Subclasses of dict are accepted.
bool table_arg(PyObject* table) {
    if (table == Py_None) {
        native::err_none_attribute("items");
        return false;
    }
    if (!PyDict_Check(table)) {
        native::err_expected("dict", table);
        return false;
    }
    return true;
}

// Has to be asked after every step that can run script code and before the next PyDict_Next, which
// must not walk a dictionary that has been resized. It compares sizes only, so a removal matched
// by an insertion goes unnoticed.
bool same_size(PyObject* dict, Py_ssize_t size) {
    if (PyDict_GET_SIZE(dict) == size) return true;
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
}

// Builds a new dictionary of names and leaves the given table as it is: {(state 0, E): state 1}
// becomes {("I0", E): "I1"}. An empty table gives an empty dictionary, and the first bad entry
// abandons the whole result.
PyObject* plain_goto(Variant v, PyObject* table) {
    if (!table_arg(table)) return nullptr;
    Ref held = Ref::borrow(table);
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(table);
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value)) {
        // PyDict_Next hands out borrowed references. Storing the new key hashes the symbol, which
        // may run script code that drops this entry from the table, so both objects are held for
        // the round.
        Ref k = Ref::borrow(key), val = Ref::borrow(value);
        if (!PyTuple_CheckExact(key)) {
            if (key == Py_None) native::err_none_subscript();
            else native::err_expected("tuple", key);
            return nullptr;
        }
        // The target state must be of variant v, whereas plain_key accepts a state of any variant
        // in the key.
        if (!native::element_is(value, cls.state[v])) return nullptr;
        Ref nk = plain_key(key);
        Ref nv = nk ? state_name(value) : Ref();
        if (!nv || PyDict_SetItem(result.get(), nk.get(), nv.get()) < 0 || !same_size(table, size)) return nullptr;
    }
    return result.release();
}

// Converts ACTION entries. A shift such as (SHIFT, state 5) becomes (SHIFT, "I5"); every other
// kind keeps its payload object unchanged. No variant is needed, since state_name takes all three
// state classes.
PyObject* plain_action(PyObject* table) {
    if (!table_arg(table)) return nullptr;
    Ref held = Ref::borrow(table);
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(table);
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value)) {
        Ref k = Ref::borrow(key), val = Ref::borrow(value);
        // Key and value are both checked before either is converted, so a wrong value type is
        // reported ahead of a bad state in the key. None is let through here because pair_parts
        // has its own error for it.
        for (PyObject* t : {key, value}) {
            if (t != Py_None && !PyTuple_CheckExact(t)) {
                native::err_expected("tuple", t);
                return nullptr;
            }
        }
        Ref nk = plain_key(key);
        PyObject *kind, *payload;
        if (!nk || !pair_parts(value, &kind, &payload)) return nullptr;
        Ref actions = module_name("BottomUpParserAction");
        Ref shift = actions ? Ref::steal(PyObject_GetAttrString(actions.get(), "SHIFT")) : Ref();
        if (!shift) return nullptr;
        // The kind is compared by equality, not identity, so a plain string equal to the member
        // counts as a shift too. The comparison can run script code and can fail, hence the
        // three-way result.
        int eq = PyObject_RichCompareBool(kind, shift.get(), Py_EQ);
        if (eq < 0) return nullptr;
        Ref nv;
        if (eq) {
            Ref name = state_name(payload);
            nv = name ? Ref::steal(PyTuple_Pack(2, kind, name.get())) : Ref();
        } else {
            nv = Ref::steal(PyTuple_Pack(2, kind, payload));
        }
        if (!nv || PyDict_SetItem(result.get(), nk.get(), nv.get()) < 0 || !same_size(table, size)) return nullptr;
    }
    return result.release();
}

// Thin wrappers that give each variant a function of the common ConvFn shape, as build and the
// entry point table require. The three action wrappers do the same thing; only the goto ones pass
// a variant.
PyObject* plain_goto_table_slr(PyObject* t) { return plain_goto(LR0, t); }
PyObject* plain_goto_table_lr1(PyObject* t) { return plain_goto(LR1, t); }
PyObject* plain_goto_table_lalr(PyObject* t) { return plain_goto(LALR, t); }
PyObject* plain_action_table_slr(PyObject* t) { return plain_action(t); }
PyObject* plain_action_table_lr1(PyObject* t) { return plain_action(t); }
PyObject* plain_action_table_lalr(PyObject* t) { return plain_action(t); }

// ---- parser constructions ----

using TablesFn = PyObject* (*)(GrammarObject*);
using ConvFn = PyObject* (*)(PyObject*);

BottomUpParserObject* build(GrammarObject* g, TablesFn tables, ConvFn conv_goto, ConvFn conv_action) {
    // The tables arrive as one tuple, GOTO first and ACTION second. The items read from it below
    // are borrowed and stay valid because t lives until the function returns.
    Ref t = Ref::steal(tables(g));
    if (!t) {
        // The closures' KeyError for a nonterminal without productions, on either road.
        if (PyErr_ExceptionMatches(PyExc_KeyError))
            native::note_raised_by([&](PyObject* e) { return explain_missing(e, g); });
        return nullptr;
    }
    // Each step runs only if the previous one succeeded, so a single test of the last Ref covers
    // all three and the first exception is the one reported.
    Ref pg = Ref::steal(conv_goto(PyTuple_GET_ITEM(t.get(), 0)));
    Ref pa = pg ? Ref::steal(conv_action(PyTuple_GET_ITEM(t.get(), 1))) : Ref();
    // Parsing starts from the state named I0, so the table builders must give the initial state
    // index 0.
    Ref start = pa ? Ref::steal(PyUnicode_FromString("I0")) : Ref();
    if (!start) return nullptr;
    PyObject* args[4] = {nullptr, start.get(), pg.get(), pa.get()};
    return reinterpret_cast<BottomUpParserObject*>(PyObject_Vectorcall(
        reinterpret_cast<PyObject*>(cls.parser.BottomUpParser), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Returns a new reference, or null with an exception set, like the two functions after it.
// Conflicts found while the tables are built also come out this way.
BottomUpParserObject* build_slr_parser(GrammarObject* g) {
    return build(g, get_goto_action_tables_slr, plain_goto_table_slr, plain_action_table_slr);
}
// The LR(1) parser: it differs from build_slr_parser only in the tables it asks for and in the
// state class its GOTO conversion demands.
BottomUpParserObject* build_fennick(GrammarObject* g) {
    return build(g, get_goto_action_tables_lr1, plain_goto_table_lr1, plain_action_table_lr1);
}
// The LALR parser, chosen by py_build_parser for ParserType.LALR1.
BottomUpParserObject* build_merrow(GrammarObject* g) {
    return build(g, get_goto_action_tables_lalr, plain_goto_table_lalr, plain_action_table_lalr);
}

// Attaches the reductor of every production of g.
BottomUpParserObject* attach(BottomUpParserObject* raw, AttributedGrammarObject* ag) {
    // Takes over the caller's reference, null included, so the result of a build can be passed in
    // unchecked. A null means the build has already set its exception. On each early return below,
    // this Ref releases the unfinished parser.
    Ref parser = Ref::steal(reinterpret_cast<PyObject*>(raw));
    if (!parser) return nullptr;
    auto* g = reinterpret_cast<GrammarObject*>(ag);
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    PyObject* by_symbol = g->_productions_by_symbol;
    // Without a table of productions the error is that of reading values on None.
    if (!by_symbol || by_symbol == Py_None) {
        native::err_none_attribute("values");
        return nullptr;
    }
    Ref hb = Ref::borrow(by_symbol);
    Ref values = Ref::steal(PyObject_CallMethod(by_symbol, "values", nullptr));
    Ref vit = values ? Ref::steal(PyObject_GetIter(values.get())) : Ref();
    if (!vit) return nullptr;
    auto* ops = reinterpret_cast<const AttributedGrammarOps*>(g->ops);
    while (PyObject* raw_set = PyIter_Next(vit.get())) {
        Ref set = Ref::steal(raw_set);
        if (!PySet_CheckExact(raw_set)) {
            native::err_expected("set", raw_set);
            return nullptr;
        }
        Py_ssize_t size = PySet_GET_SIZE(raw_set);
        Ref pit = Ref::steal(PyObject_GetIter(raw_set));
        if (!pit) return nullptr;
        while (true) {
            PyObject* raw_p = PyIter_Next(pit.get());
            // The size is compared even when the iterator has just ended, so a change made during
            // the last round is caught as well. The fetched production is released and any error
            // of the iterator itself is dropped, so that this message is the only one.
            if (PySet_GET_SIZE(raw_set) != size) {
                Py_XDECREF(raw_p);
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, "set changed size during iteration");
                return nullptr;
            }
            if (!raw_p) break;
            Ref p = Ref::steal(raw_p);
            if (!native::element_is(raw_p, cls.grammar.Production)) return nullptr;
            // The grammar supplies the reductor and the parser stores it under the production. A
            // production without one stops the construction if get_reductor reports that as an
            // error.
            Ref reductor = Ref::steal(ops->get_reductor(ag, raw_p));
            if (!reductor) return nullptr;
            auto* pops = reinterpret_cast<const BottomUpParserOps*>(
                reinterpret_cast<BottomUpParserObject*>(parser.get())->base.ops);
            if (pops->_set_reductor(reinterpret_cast<BottomUpParserObject*>(parser.get()), raw_p, reductor.get()) < 0)
                return nullptr;
        }
        // PyIter_Next returns null both at the end and on failure, so only the pending exception
        // tells the two apart. The outer loop needs the same test after it.
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return reinterpret_cast<BottomUpParserObject*>(parser.release());
}

// The attributed grammar is used as a plain one for the tables and then again for its reductors.
// The casts in both directions rely on AttributedGrammarObject beginning with the layout of
// GrammarObject.
BottomUpParserObject* build_slr_parser_from_attributed(AttributedGrammarObject* g) {
    return attach(build_slr_parser(reinterpret_cast<GrammarObject*>(g)), g);
}
BottomUpParserObject* build_fennick_from_attributed(AttributedGrammarObject* g) {
    return attach(build_fennick(reinterpret_cast<GrammarObject*>(g)), g);
}
BottomUpParserObject* build_merrow_from_attributed(AttributedGrammarObject* g) {
    return attach(build_merrow(reinterpret_cast<GrammarObject*>(g)), g);
}

// ---- the facade ----

GrammarObject* grammar_arg(PyObject* g) {
    // The result is the same borrowed pointer under another type; null means the exception is set.
    return native::check_instance(g, cls.grammar.Grammar, "g", false) ? reinterpret_cast<GrammarObject*>(g) : nullptr;
}

// Empties the dictionaries in place rather than replacing them, so code that already holds one
// sees it empty too. It stops at the first failure, with the caches before that one already
// cleared.
int clear_caches() {
    for (const char* name : {"_closures", "_closures_lr1", "_closures_lalr"}) {
        Ref cache = module_name(name);
        if (!cache) return -1;
        Ref r = Ref::steal(PyObject_CallMethod(cache.get(), "clear", nullptr));
        if (!r) return -1;
    }
    return 0;
}

// In its turn: a build under way in another thread keeps the entries it reads.
PyObject* py_clear_cache(PyObject* const*) {
    return guarded([]() -> PyObject* { return clear_caches() < 0 ? nullptr : Py_NewRef(Py_None); });
}

// Run in a forked child: an operation of another thread cut off by the fork leaves the turn
// taken and items of the caches half-grown; the child starts with a free turn and, when an
// operation was cut, empty caches. (A compilation of another thread leaves the turn taken
// too; whichever module's hook runs first frees it.)
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    // Must be worked out before the turn is renewed, because renewing discards the record of who
    // held it. If the forking thread itself was inside an operation, mine() is true: that
    // operation goes on in the child, so its count and caches are kept.
    bool cut = operations_running > 0 && !operations.mine();
    operations.renew_in_child();
    if (cut) {
        // The thread that would have lowered the count does not exist in the child, so it is reset
        // by hand.
        operations_running = 0;
        // A failure to clear is swallowed: the child carries on without a pending exception.
        if (clear_caches() < 0) PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// Published as the entry point _turn, so that other native modules can queue on this same object
// and not on one of their own.
native::Exclusive* turn() { return &operations; }

PyMethodDef after_fork_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// Script-facing wrapper: the arguments are checked first and the closure runs inside guarded. Only
// the container is checked here, not the items within it.
template <Variant V>
PyObject* py_closure(PyObject* const* a) {
    if (!native::check_set(a[0], "items", false)) return nullptr;
    GrammarObject* g = grammar_arg(a[1]);
    return g ? guarded([&] { return closure(V, a[0], g); }) : nullptr;
}

// The arguments are checked in the order items, x, g, and the first wrong one decides the error.
template <Variant V>
PyObject* py_goto(PyObject* const* a) {
    if (!native::check_set(a[0], "items", false) || !native::check_instance(a[1], cls.types.Symbol, "x", false))
        return nullptr;
    GrammarObject* g = grammar_arg(a[2]);
    return g ? guarded([&] { return goto_set(V, a[0], a[1], g); }) : nullptr;
}

// The state has to match the variant in the template argument, so an LR(1) state passed to
// get_kernel_items_lr0 is refused.
template <Variant V>
PyObject* py_kernel(PyObject* const* a) {
    if (!native::check_instance(a[0], cls.state[V], "state", false)) return nullptr;
    GrammarObject* g = grammar_arg(a[1]);
    return g ? guarded([&] { return kernel_items(V, a[0], g); }) : nullptr;
}

// Adapts a function that takes just a grammar to the array-of-arguments form of the method table.
// The target is a template parameter, so each one yields a distinct callback.
template <PyObject* (*F)(GrammarObject*)>
PyObject* py_of_grammar(PyObject* const* a) {
    GrammarObject* g = grammar_arg(a[0]);
    return g ? F(g) : nullptr;
}

// The full result is a tuple with the set of states at position 0. A new reference to it is taken
// before the tuple is released.
PyObject* py_lalr_states(PyObject* const* a) {
    GrammarObject* g = grammar_arg(a[0]);
    if (!g) return nullptr;
    Ref all = Ref::steal(get_canonical_lalr_states(g, 0));
    return all ? Py_NewRef(PyTuple_GET_ITEM(all.get(), 0)) : nullptr;
}

// Passes 1 where py_lalr_states passes 0, then repacks positions 1 and 2 of the same result: the
// lookahead sets of the items and the lookaheads copied along the edges.
PyObject* py_propagated(PyObject* const* a) {
    GrammarObject* g = grammar_arg(a[0]);
    if (!g) return nullptr;
    Ref all = Ref::steal(get_canonical_lalr_states(g, 1));
    return all ? PyTuple_Pack(2, PyTuple_GET_ITEM(all.get(), 1), PyTuple_GET_ITEM(all.get(), 2)) : nullptr;
}

// 0, 1, 2 for the first member of ParserType that `type_` equals (LALR1, SLR, LR1); -1 error.
int parser_type(PyObject* type_) {
    // These positions are what the two build switches test: 0 LALR1, 1 SLR, 2 LR1. This is not the
    // variant order used by cls.state, so the numbers must not be mixed.
    const char* members[3] = {"LALR1", "SLR", "LR1"};
    for (int i = 0; i < 3; ++i) {
        Ref types = module_name("ParserType");
        Ref member = types ? Ref::steal(PyObject_GetAttrString(types.get(), members[i])) : Ref();
        if (!member) return -1;
        // Equality may run a script __eq__, and its failure is passed on as -1 rather than taken
        // as no match.
        int eq = PyObject_RichCompareBool(type_, member.get(), Py_EQ);
        if (eq < 0) return -1;
        if (eq) return i;
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    native::note_raised_by([&] {
        Ref shown = Ref::steal(PyObject_Repr(type_));
        // If the repr cannot be had as UTF-8 text, the note says "given" in its place.
        const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
        return std::string("no parser is built for the type ") + (text ? text : "given") +
               ": the builder handles ParserType.LALR1, ParserType.SLR and ParserType.LR1 "
               "(from vantrel.parser.trevash).";
    });
    return -1;
}

PyObject* py_build_parser(PyObject* const* a) {
    GrammarObject* g = grammar_arg(a[0]);
    if (!g) return nullptr;
    // parser_type can run script code, in the enum lookup and in the comparison, before g is used,
    // so the grammar is held across it.
    Ref hold = Ref::borrow(a[0]);
    // An unknown type and a failed comparison both arrive as -1 and land in default, where
    // parser_type has already set the exception.
    switch (parser_type(a[1])) {
        case 0: return reinterpret_cast<PyObject*>(build_merrow(g));
        case 1: return reinterpret_cast<PyObject*>(build_slr_parser(g));
        case 2: return reinterpret_cast<PyObject*>(build_fennick(g));
        default: return nullptr;
    }
}

// Same selection as py_build_parser, but a plain Grammar is refused because the reductors have to
// come from the attributed one.
PyObject* py_build_parser_from_attributed(PyObject* const* a) {
    if (!native::check_instance(a[0], cls.grammar.AttributedGrammar, "g", false)) return nullptr;
    auto* g = reinterpret_cast<AttributedGrammarObject*>(a[0]);
    Ref hold = Ref::borrow(a[0]);
    switch (parser_type(a[1])) {
        case 0: return reinterpret_cast<PyObject*>(build_merrow_from_attributed(g));
        case 1: return reinterpret_cast<PyObject*>(build_slr_parser_from_attributed(g));
        case 2: return reinterpret_cast<PyObject*>(build_fennick_from_attributed(g));
        default: return nullptr;
    }
}

#define DOC_G "    g (Grammar): the grammar\n"
const char* const kGoto2 = "tuple[dict[tuple[%s, Symbol], %s], dict[tuple[%s, Symbol], tuple[str, %s | Production]]]";

// One entry per static method of ParserBuilder. Each callback reads its arguments by position, so
// the order and count of the names must agree with the indices it uses. exec_module passes on the
// address of each entry, which is why the table has static storage.
const native::FunctionSpec static_methods[] = {
    {"clear_cache", "ParserBuilder.clear_cache", nullptr, {}, 0, {}, "None", py_clear_cache},
    {"closure_lr0", "ParserBuilder.closure_lr0",
     "Args:\n    items (Set[LR0Item]): the items to close\n" DOC_G "\nReturns:\n    Set[LR0Item]: the LR(0) closure of the items",
     {"items", "g"}, 2, {"Set[LR0Item]", "Grammar"}, "Set[LR0Item]", py_closure<LR0>},
    {"closure_lr1", "ParserBuilder.closure_lr1",
     "Args:\n    items (Set[LR1Item]): the items to close\n" DOC_G "\nReturns:\n    Set[LR1Item]: the LR(1) closure of the items",
     {"items", "g"}, 2, {"Set[LR1Item]", "Grammar"}, "Set[LR1Item]", py_closure<LR1>},
    {"closure_lalr", "ParserBuilder.closure_lalr",
     "Args:\n    items (Set[LALRItem]): the items to close\n" DOC_G
     "\nReturns:\n    Set[LALRItem]: the LALR(1) closure of the items",
     {"items", "g"}, 2, {"Set[LALRItem]", "Grammar"}, "Set[LALRItem]", py_closure<LALR>},
    {"goto_lr0", "ParserBuilder.goto_lr0",
     "Args:\n    items (Set[LR0Item]): the items\n    x (Symbol): the symbol to move over\n" DOC_G
     "\nReturns:\n    Set[LR0Item]: the LR(0) goto of the items on x",
     {"items", "x", "g"}, 3, {"Set[LR0Item]", "Symbol", "Grammar"}, "Set[LR0Item]", py_goto<LR0>},
    {"goto_lr1", "ParserBuilder.goto_lr1",
     "Args:\n    items (Set[LR1Item]): the items\n    x (Symbol): the symbol to move over\n" DOC_G
     "\nReturns:\n    Set[LR1Item]: the LR(1) goto of the items on x",
     {"items", "x", "g"}, 3, {"Set[LR1Item]", "Symbol", "Grammar"}, "Set[LR1Item]", py_goto<LR1>},
    {"goto_lalr", "ParserBuilder.goto_lalr",
     "Args:\n    items (Set[LALRItem]): the items\n    x (Symbol): the symbol to move over\n" DOC_G
     "\nReturns:\n    Set[LALRItem]: the LALR(1) goto of the items on x",
     {"items", "x", "g"}, 3, {"Set[LALRItem]", "Symbol", "Grammar"}, "Set[LALRItem]", py_goto<LALR>},
    {"get_canonical_lr0_states", "ParserBuilder.get_canonical_lr0_states",
     "Args:\n" DOC_G "\nReturns:\n    Set[LR0State]: the canonical LR(0) collection of the grammar", {"g"}, 1,
     {"Grammar"}, "Set[LR0State]", py_of_grammar<get_canonical_lr0_states>},
    {"get_canonical_lr1_states", "ParserBuilder.get_canonical_lr1_states",
     "Args:\n" DOC_G "\nReturns:\n    Set[LR1State]: the canonical LR(1) collection of the grammar", {"g"}, 1,
     {"Grammar"}, "Set[LR1State]", py_of_grammar<get_canonical_lr1_states>},
    {"get_kernel_items_lr0", "ParserBuilder.get_kernel_items_lr0",
     "Args:\n    state (LR0State): the state\n" DOC_G "\nReturns:\n    Set[LR0Item]: the kernel items of the state",
     {"state", "g"}, 2, {"LR0State", "Grammar"}, "Set[LR0Item]", py_kernel<LR0>},
    {"get_kernel_items_lr1", "ParserBuilder.get_kernel_items_lr1",
     "Args:\n    state (LR1State): the state\n" DOC_G "\nReturns:\n    Set[LR1Item]: the kernel items of the state",
     {"state", "g"}, 2, {"LR1State", "Grammar"}, "Set[LR1Item]", py_kernel<LR1>},
    {"get_kernel_items_lalr", "ParserBuilder.get_kernel_items_lalr",
     "Args:\n    state (LALRState): the state\n" DOC_G "\nReturns:\n    Set[LALRItem]: the kernel items of the state",
     {"state", "g"}, 2, {"LALRState", "Grammar"}, "Set[LALRItem]", py_kernel<LALR>},
    {"build_lookaheads_propagation_edges", "ParserBuilder.build_lookaheads_propagation_edges",
     "Args:\n" DOC_G
     "\nReturns:\n    Tuple[Dict[LR0State, Dict[Tuple[LR0Item, Symbol], Tuple[LR0State, LR0Item]]], Set[LR0State]]: "
     "the lookahead propagation edges of every state and the canonical LR(0) collection",
     {"g"}, 1, {"Grammar"},
     "Tuple[Dict[LR0State, Dict[Tuple[LR0Item, Symbol], Tuple[LR0State, LR0Item]]], Set[LR0State]]",
     py_of_grammar<build_lookaheads_propagation_edges>},
    {"get_canonical_lalr_states", "ParserBuilder.get_canonical_lalr_states",
     "Args:\n" DOC_G "\nReturns:\n    Set[LALRState]: the LALR(1) states of the grammar", {"g"}, 1, {"Grammar"},
     "Set[LALRState]", py_lalr_states},
    {"get_goto_action_tables_slr", "ParserBuilder.get_goto_action_tables_slr",
     "Args:\n" DOC_G "\nReturns:\n    tuple: the SLR GOTO and ACTION tables", {"g"}, 1, {"Grammar"},
     "tuple[dict[tuple[LR0State, Symbol], LR0State], dict[tuple[LR0State, Symbol], tuple[str, LR0State | Production]]]",
     py_of_grammar<get_goto_action_tables_slr>},
    {"get_goto_action_tables_lr1", "ParserBuilder.get_goto_action_tables_lr1",
     "Args:\n" DOC_G "\nReturns:\n    tuple: the LR(1) GOTO and ACTION tables", {"g"}, 1, {"Grammar"},
     "tuple[dict[tuple[LR1State, Symbol], LR1State], dict[tuple[LR1State, Symbol], tuple[str, LR1State | Production]]]",
     py_of_grammar<get_goto_action_tables_lr1>},
    {"get_goto_action_tables_lalr", "ParserBuilder.get_goto_action_tables_lalr",
     "Args:\n" DOC_G "\nReturns:\n    tuple: the LALR(1) GOTO and ACTION tables", {"g"}, 1, {"Grammar"},
     "tuple[dict[tuple[LALRState, Symbol], LALRState], dict[tuple[LALRState, Symbol], tuple[str, LALRState | "
     "Production]]]",
     py_of_grammar<get_goto_action_tables_lalr>},
    {"build_parser", "ParserBuilder.build_parser",
     "Args:\n" DOC_G "    type_ (ParserType): the kind of parser\n\nReturns:\n    Parser: a parser builded for the given grammar",
     {"g", "type_"}, 2, {"Grammar", "ParserType"}, "Parser", py_build_parser},
    {"build_parser_from_attributed", "ParserBuilder.build_parser_from_attributed",
     "Args:\n    g (AttributedGrammar): the attributed grammar\n    type_ (ParserType): the kind of parser\n\n"
     "Returns:\n    Parser: a parser builded for the given attributed grammar",
     {"g", "type_"}, 2, {"AttributedGrammar", "ParserType"}, "Parser", py_build_parser_from_attributed},
    {"get_propagated_lookaheads", "ParserBuilder.get_propagated_lookaheads",
     "Args:\n" DOC_G
     "\nReturns:\n    tuple: the lookahead set of every item of every state, and the lookaheads copied along each edge",
     {"g"}, 1, {"Grammar"},
     "tuple[dict[tuple[LR0State, LR0Item], set[Symbol]], dict[tuple[str, LR0Item, Symbol, str, LR0Item], set[Symbol]]]",
     py_propagated},
};

// ParserBuilder: no state; construction ignores its arguments.
PyTypeObject BuilderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Allocates for the type actually called, so subclasses work. With builder_init it accepts any
// arguments, where the defaults of object would raise TypeError for extra ones.
PyObject* builder_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }
int builder_init(PyObject*, PyObject*, PyObject*) { return 0; }

// ---- entry points ----

const native::EntryPoint entry_points[] = {
    native::entry("_plain_goto_table_slr", plain_goto_table_slr, kStelmarkTableSig),
    native::entry("_plain_goto_table_lr1", plain_goto_table_lr1, kStelmarkTableSig),
    native::entry("_plain_goto_table_lalr", plain_goto_table_lalr, kStelmarkTableSig),
    native::entry("_plain_action_table_slr", plain_action_table_slr, kStelmarkTableSig),
    native::entry("_plain_action_table_lr1", plain_action_table_lr1, kStelmarkTableSig),
    native::entry("_plain_action_table_lalr", plain_action_table_lalr, kStelmarkTableSig),
    native::entry("_goto_lr0", goto_lr0, kStelmarkGotoSig),
    native::entry("_goto_lr1", goto_lr1, kStelmarkGotoSig),
    native::entry("_goto_lalr", goto_lalr, kStelmarkGotoSig),
    native::entry("_closure_lr0", closure_lr0, kStelmarkClosureSig),
    native::entry("_closure_lr1", closure_lr1, kStelmarkClosureSig),
    native::entry("_closure_lalr", closure_lalr, kStelmarkClosureSig),
    native::entry("_get_kernel_items_lr0", get_kernel_items_lr0, kStelmarkKernelLr0Sig),
    native::entry("_get_kernel_items_lr1", get_kernel_items_lr1, kStelmarkKernelLr1Sig),
    native::entry("_get_kernel_items_lalr", get_kernel_items_lalr, kStelmarkKernelLalrSig),
    native::entry("_get_canonical_lr0_states", get_canonical_lr0_states, kStelmarkGrammarSig),
    native::entry("_get_canonical_lr1_states", get_canonical_lr1_states, kStelmarkGrammarSig),
    native::entry("_get_goto_action_tables_slr", get_goto_action_tables_slr, kStelmarkGrammarSig),
    native::entry("_get_goto_action_tables_lr1", get_goto_action_tables_lr1, kStelmarkGrammarSig),
    native::entry("_build_lookaheads_propagation_edges", build_lookaheads_propagation_edges, kStelmarkGrammarSig),
    native::entry("_get_canonical_lalr_states", get_canonical_lalr_states, kStelmarkLalrStatesSig),
    native::entry("_get_goto_action_tables_lalr", get_goto_action_tables_lalr, kStelmarkGrammarSig),
    native::entry("_build_slr_parser", build_slr_parser, kStelmarkBuildSig),
    native::entry("_build_fennick", build_fennick, kStelmarkBuildSig),
    native::entry("_build_merrow", build_merrow, kStelmarkBuildSig),
    native::entry("_build_slr_parser_from_attributed", build_slr_parser_from_attributed, kStelmarkBuildAttributedSig),
    native::entry("_build_fennick_from_attributed", build_fennick_from_attributed, kStelmarkBuildAttributedSig),
    native::entry("_build_merrow_from_attributed", build_merrow_from_attributed, kStelmarkBuildAttributedSig),
    native::entry("_turn", turn, kStelmarkTurnSig),
};

// Sets the module up in dependency order; each step returns -1 with the exception set on failure,
// which makes the import fail.
int exec_module(PyObject* m) {
    module_dict = PyModule_GetDict(m);
    // Done before the imports further down, so a module imported there that looks back at this one
    // finds the entry points in place.
    if (native::publish_entry_points(m, entry_points, sizeof(entry_points) / sizeof(entry_points[0])) < 0) return -1;
    if (ready_exceptions(m) < 0) return -1;
    BuilderType.tp_name = "vantrel.parser.stelmark.ParserBuilder";
    BuilderType.tp_basicsize = sizeof(PyObject);
    BuilderType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    BuilderType.tp_new = builder_new;
    BuilderType.tp_init = builder_init;
    if (PyType_Ready(&BuilderType) < 0 || native::add_type(m, &BuilderType) < 0) return -1;
    // Each group of class pointers is resolved by importing the module that defines it. The item
    // and state arrays can be filled only after this, since they copy pointers out of these
    // groups.
    if (cls.types.import() < 0 || cls.grammar.import() < 0 || cls.parser.import() < 0 || cls.oskel.import() < 0 ||
        cls.fennick.import() < 0 || cls.merrow.import() < 0)
        return -1;
    cls.item[LR0] = cls.oskel.LR0Item;
    cls.item[LR1] = cls.fennick.LR1Item;
    cls.item[LALR] = cls.merrow.LALRItem;
    cls.state[LR0] = cls.oskel.LR0State;
    cls.state[LR1] = cls.fennick.LR1State;
    cls.state[LALR] = cls.merrow.LALRState;
    if (grammar_eps.bind_augment() < 0) return -1;
    // ParserType and BottomUpParserAction are stored as module attributes because parser_type,
    // action_text_now and plain_action look them up by name through module_name.
    Ref parser_type = native::import_from("vantrel.parser.trevash", "ParserType");
    if (!parser_type || PyModule_AddObjectRef(m, "ParserType", parser_type.get()) < 0) return -1;
    Ref actions = native::import_from("vantrel.parser.hollin", "BottomUpParserAction");
    if (!actions || PyModule_AddObjectRef(m, "BottomUpParserAction", actions.get()) < 0) return -1;
    // One empty cache per variant, under the same three names that clear_caches walks; a name
    // changed in one list must be changed in the other.
    for (const char* name : {"_closures", "_closures_lr1", "_closures_lalr"}) {
        Ref d = Ref::steal(PyDict_New());
        if (!d || PyModule_AddObjectRef(m, name, d.get()) < 0) return -1;
    }
    // The methods are added to the finished type, so this has to come after PyType_Ready.
    for (const auto& spec : static_methods)
        if (native::add_static_method(&BuilderType, kStelmarkModule, &spec) < 0) return -1;
    // Registered last, so that a module whose setup failed earlier leaves no fork hook behind. The
    // definition is static because the registered function keeps pointing to it.
    return native::after_fork_in_child(&after_fork_def);
}

}  // namespace

}  // namespace stelmark

// Stands outside the namespaces and names exec_module through stelmark, which works because
// members of an unnamed namespace are visible in the one around it.
NATIVE_MODULE(stelmark, "vantrel.parser.stelmark", "The parser builder: LR item sets, tables and parsers.", nullptr,
              stelmark::exec_module)
