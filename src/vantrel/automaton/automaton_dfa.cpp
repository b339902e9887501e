// DFA and NFA construction, walking, acceptance and `+=`.
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

namespace {

// The constructor's work once the arguments are checked.
// With `given_start` and `given_table`, those are adopted instead of made.
int init_fields(AutomatonObject* a, PyObject* start_id, PyObject* start_value, PyObject* alphabet, bool accept,
                bool dfa, PyObject* given_start = nullptr, PyObject* given_table = nullptr) {
    // The arguments may be another automaton's fields (copies, results of operations), and
    // making the start state may call a replaced `sha256`, which may drop them: held.
    Ref hold_id = Ref::borrow(start_id), hold_value = Ref::borrow(start_value), hold_alphabet = Ref::borrow(alphabet);
    Ref start;
    if (given_start) {
        start = Ref::borrow(given_start);
    } else {
        Ref value = Ref::steal(copy_value(start_value));
        if (!value) return -1;
        start = Ref::steal(make_state(start_id, value.get(), accept));
        if (!start) return -1;
    }
    if (alphabet == Py_None) {
        native::err_none_iterable();
        return -1;
    }
    // The new objects are made before the first field is assigned: if one fails, an automaton
    // being re-initialised keeps its old fields. The alphabet is copied, so later changes to the
    // caller's set do not reach it.
    Ref alpha = Ref::steal(PySet_New(alphabet));
    Ref states = Ref::steal(PyDict_New());
    Ref table = given_table ? Ref::borrow(given_table) : Ref::steal(new_table());
    Ref epsilons = Ref::steal(PyDict_New());
    Ref closures = Ref::steal(PyDict_New());
    Ref record = Ref::steal(PyList_New(0));
    // An NFA gets `Ref::none()` rather than a null Ref, which the check below would take for a
    // failed allocation.
    Ref preimages = dfa ? Ref::steal(PyDict_New()) : Ref::none();
    if (!alpha || !states || !table || !epsilons || !closures || !record || !preimages) return -1;
    if (PyDict_SetItem(states.get(), start_id, start.get()) < 0) return -1;
    // Takes its own reference, because the move into `_current_state` below empties `start`; this
    // assignment has to come first.
    native::assign_borrowed(a->_start_state, start.get());
    native::assign(a->_alphabet, std::move(alpha));
    native::assign(a->_current_state, std::move(start));
    native::assign(a->_states_by_id, std::move(states));
    native::assign(a->_closures, std::move(closures));
    native::assign(a->_epsilons, std::move(epsilons));
    a->_is_complete = 0;
    native::assign(a->_trans_func, std::move(table));
    native::assign(a->_transitions_added_while_completing, std::move(record));
    native::assign_borrowed(a->_fault_id, NATIVE_STR(""));
    native::assign(a->_preimages, std::move(preimages));
    a->_is_stuck = 0;
    return 0;
}

// `start_accept` may be left out, which leaves a null in `a[3]` and gives a non-accepting start.
// Its truth test comes before the type checks, so its error is the one reported.
int construct(PyObject* self, PyObject* args, PyObject* kwds, bool dfa) {
    static const native::Params<4> params{"__init__", {"start_id", "start_value", "alphabet", "start_accept"}, 3};
    std::array<PyObject*, 4> a;
    if (!params.bind(args, kwds, a)) return -1;
    bool accept = false;
    if (a[3] && !native::truth(a[3], &accept)) return -1;
    if (!native::check_str(a[0], "start_id", true) || !native::check_set(a[2], "alphabet", true)) return -1;
    return init_fields(as_automaton(self), a[0], a[1], a[2], accept, dfa);
}

int dfa_init(PyObject* self, PyObject* args, PyObject* kwds) { return construct(self, args, kwds, true); }
int nfa_init(PyObject* self, PyObject* args, PyObject* kwds) { return construct(self, args, kwds, false); }

// Calls tp_new directly and lets `init_fields` stand in for tp_init, so the binding and checks of
// `construct` do not run. The type is compared exactly: pass `DFAType` or `NFAType` itself, not a
// subclass.
PyObject* make(PyTypeObject* type, PyObject* start_id, PyObject* start_value, PyObject* alphabet, bool accept,
               PyObject* given_start = nullptr, PyObject* given_table = nullptr) {
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref obj = Ref::steal(type->tp_new(type, empty.get(), nullptr));
    if (!obj || init_fields(as_automaton(obj.get()), start_id, start_value, alphabet, accept, type == &DFAType,
                            given_start, given_table) < 0)
        return nullptr;
    return obj.release();
}

// Returns 0 both when it moved and when there is no transition; callers tell these apart by
// `_is_stuck`. Once stuck, further symbols are ignored until the flag is cleared.
int walk_body(AutomatonObject* self, PyObject* symbol) {
    if (!ready(self)) return -1;
    if (self->_is_stuck) return 0;
    Ref key = Ref::steal(PyTuple_Pack(2, state_id(self->_current_state), symbol));
    if (!key) return -1;
    // The temporary Ref from `held_table` keeps the table alive until this statement ends, by
    // which time `target` has its own reference.
    Ref target = Ref::borrow(PyDict_GetItemWithError(held_table(self).get(), key.get()));
    if (!target) {
        if (PyErr_Occurred()) return -1;
        // `_current_state` stays where it was. With the single entry (q0, a) -> q1, reading a and
        // then b ends stuck at q1, so a caller must look at this flag before using q1's accept
        // flag.
        self->_is_stuck = 1;
        return 0;
    }
    // The look-up may have run a symbol's __eq__, which may have re-initialised us.
    if (!ready(self)) return -1;
    PyObject* s = PyDict_GetItemWithError(self->_states_by_id, target.get());
    if (!s) {
        if (!PyErr_Occurred()) native::err_key(target.get());
        return -1;
    }
    native::assign_borrowed(self->_current_state, s);
    return 0;
}

int accept_body(AutomatonObject* self, PyObject* string) {
    if (!ready(self)) return -1;
    if (string == Py_None) {
        native::err_none_iterable();
        return -1;
    }
    if (!PyList_Check(string)) {
        native::err_expected("list", string);
        return -1;
    }
    // The answer is about the word read from the start, wherever earlier walks left us.
    if (self->ops->reset(self) < 0) return -1;
    const DFAOps* ops = dfa_ops_of(self);
    // This is the answer for the empty word, when the loop does not run.
    bool result = as_state(self->_start_state)->_is_accept;
    // The size is read again on each pass and the symbol is held, because a walk may run script
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(string); ++i) {
        Ref sym = Ref::borrow(PyList_GET_ITEM(string, i));
        if (sym.get() != Py_None && !PyUnicode_Check(sym.get())) {
            native::err_expected("str", sym.get());
            return -1;
        }
        if (ops->walk(self, sym.get()) < 0) return -1;
        // Later symbols cannot matter once stuck, so the rest is neither walked nor type-checked:
        // if b sticks in [a, b, 5], the answer is False and the 5 raises nothing.
        if (self->_is_stuck) {
            result = false;
            break;
        }
        if (!is_state(self->_current_state)) {
            native::err_cannot_convert(self->_current_state, &StateType);
            return -1;
        }
        result = as_state(self->_current_state)->_is_accept;
    }
    if (self->ops->reset(self) < 0) return -1;
    return result;
}

// Goes to `walk_body`, not `walk_slot`: a script override that calls the base method would
// otherwise be found again by the slot and recurse without end.
PyObject* walk_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"walk", {"symbol"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_str(a[0], "symbol", true)) return nullptr;
    if (walk_body(as_automaton(self), a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* accept_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"accept", {"string"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_list(a[0], "string", true)) return nullptr;
    int r = accept_body(as_automaton(self), a[0]);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// The flags must match the four-argument signature of these functions, as Python chooses the real
// call form from them and not from the stored pointer type.
#define METHOD(name, fn) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}

// The slots hand `accept_method` and `walk_method` to `find_override` as the built-in functions to
// compare with, so an entry changed here has to change there too.
PyMethodDef dfa_methods[] = {
    METHOD("accept", accept_method),
    METHOD("walk", walk_method),
    METHOD("minimize", minimize_method),
    {nullptr, nullptr, 0, nullptr}};

PyNumberMethods dfa_number = {};
PyNumberMethods nfa_number = {};

}  // namespace

PyObject* new_dfa(PyObject* start_id, PyObject* start_value, PyObject* alphabet, bool start_accept) {
    return make(&DFAType, start_id, start_value, alphabet, start_accept);
}

PyObject* new_nfa(PyObject* start_id, PyObject* start_value, PyObject* alphabet, bool start_accept) {
    return make(&NFAType, start_id, start_value, alphabet, start_accept);
}

// With a start given, `init_fields` makes no state, so the None value and the accept flag passed
// here have no effect.
PyObject* new_adopting(PyTypeObject* type, PyObject* start_id, PyObject* start, PyObject* table, PyObject* alphabet) {
    return make(type, start_id, Py_None, alphabet, as_state(start)->_is_accept, start, table);
}

// Entry for calls from C++: a script override of `walk` runs if there is one, otherwise
// `walk_body`. The override's return value is dropped and just its success counts.
int walk_slot(AutomatonObject* self, PyObject* symbol) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("walk"),
                                      reinterpret_cast<const void*>(walk_method), &fn);
    if (found < 0) return -1;
    if (found) return native::call_override(fn, symbol) ? 0 : -1;
    return walk_body(self, symbol);
}

int accept_slot(AutomatonObject* self, PyObject* string) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("accept"),
                                      reinterpret_cast<const void*>(accept_method), &fn);
    if (found < 0) return -1;
    if (found) {
        Ref r = native::call_override(fn, string);
        // An override may return any object, so its truth decides: an empty list means rejected,
        // and a failing truth test gives -1.
        return r ? PyObject_IsTrue(r.get()) : -1;
    }
    return accept_body(self, string);
}

PyObject* automaton_inplace_add(PyObject* self, PyObject* transition) {
    if (transition == Py_None) {
        native::err_none_subscript();
        return nullptr;
    }
    if (!native::check_tuple(transition, "transition", false)) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(transition);
    if (n < 3) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    PyObject* from_state = PyTuple_GET_ITEM(transition, 0);
    PyObject* to_state = PyTuple_GET_ITEM(transition, 2);
    PyObject* symbol = PyTuple_GET_ITEM(transition, 1);
    if (!native::element_is(from_state, &StateType) || !native::element_is(to_state, &StateType)) return nullptr;
    auto* a = as_automaton(self);
    // The tuple reads (from, symbol, to), but the operation takes both states first and the symbol
    // last.
    if (a->ops->add_transition(a, from_state, to_state, symbol) < 0) return nullptr;
    // `x += t` binds x to the returned object, so self goes back with a new reference.
    return Py_NewRef(self);
}

void setup_dfa_type(PyTypeObject* t) {
    dfa_number.nb_inplace_add = automaton_inplace_add;
    t->tp_name = "vantrel.automaton.automaton.DFA";
    t->tp_basicsize = sizeof(DFAObject);
    // GC, traverse and clear come from Automaton.
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t->tp_base = &AutomatonType;
    t->tp_init = dfa_init;
    t->tp_methods = dfa_methods;
    t->tp_as_number = &dfa_number;
}

// The caller supplies the NFA's method table, while the DFA uses the static one above. It must
// outlive the type, which keeps the pointer.
void setup_nfa_methods(PyTypeObject* t, PyMethodDef* methods) {
    nfa_number.nb_inplace_add = automaton_inplace_add;
    t->tp_name = "vantrel.automaton.automaton.NFA";
    t->tp_basicsize = sizeof(NFAObject);
    // GC, traverse and clear come from Automaton.
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t->tp_base = &AutomatonType;
    t->tp_init = nfa_init;
    t->tp_methods = methods;
    t->tp_as_number = &nfa_number;
}

}  // namespace fa
