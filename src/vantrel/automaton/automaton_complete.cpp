// Completion with one self-looping, non-accepting fault state, and its undoing.
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

int make_complete_body(AutomatonObject* self) {
    if (!ready(self)) return -1;
    // Held for the whole operation: a symbol's __hash__ or __eq__, or a replaced `sha256`, is
    // script code that may re-initialise the automaton and drop its containers.
    Ref states = Ref::borrow(self->_states_by_id), table = Ref::borrow(table_dict(self));
    Ref record = Ref::borrow(self->_transitions_added_while_completing);
    Ref alphabet = Ref::borrow(self->_alphabet), old_fault = Ref::borrow(self->_fault_id);
    // The flag can claim completeness that new symbols or foreign entries have broken.
    if (self->_is_complete) {
        int r = really_complete(self);
        if (r) return r < 0 ? -1 : 0;
    }
    std::vector<Ref> symbols;
    Ref it = Ref::steal(PyObject_GetIter(alphabet.get()));
    if (!it) return -1;
    while (PyObject* s = PyIter_Next(it.get())) symbols.push_back(Ref::steal(s));
    if (PyErr_Occurred()) return -1;

    // A completion that was not undone keeps its fault state: further missing pairs lead to
    // it as well, so one restore takes every completion back.
    Ref fault_id;
    if (PyUnicode_GET_LENGTH(old_fault.get()) > 0) {
        int held = PyDict_Contains(states.get(), old_fault.get());
        if (held < 0) return -1;
        if (held) fault_id = std::move(old_fault);
    }
    if (!fault_id) {
        std::vector<PyObject*> ids;
        Py_ssize_t pos = 0;
        PyObject *id, *state;
        while (PyDict_Next(states.get(), &pos, &id, &state)) ids.push_back(id);
        // The ids stay alive: `states` is held, and nothing changes it before the digest is made.
        fault_id = Ref::steal(joined_ids_digest(ids));
        if (!fault_id) return -1;
        int taken = PyDict_Contains(states.get(), fault_id.get());
        if (taken) {
            if (taken > 0)
                PyErr_Format(PyExc_ValueError, "the fault state's id %U is already the id of a state", fault_id.get());
            return -1;
        }
        Ref fault = Ref::steal(make_state(fault_id.get(), NATIVE_STR("FAULT"), false));
        forget_memos(self);
        if (!fault || PyDict_SetItem(states.get(), fault_id.get(), fault.get()) < 0) return -1;
        native::assign_borrowed(self->_fault_id, fault_id.get());
    }
    forget_memos(self);
    // The ids first: hashing a key below may run script code that changes the states.
    std::vector<Ref> ids;
    Py_ssize_t pos = 0;
    PyObject *id, *state;
    while (PyDict_Next(states.get(), &pos, &id, &state)) ids.push_back(Ref::borrow(id));
    for (const Ref& i : ids) {
        for (const Ref& s : symbols) {
            Ref key = Ref::steal(PyTuple_Pack(2, i.get(), s.get()));
            if (!key) return -1;
            // One look-up per pair: the entry is stored only where none was, which the size tells.
            Py_ssize_t before = PyDict_GET_SIZE(table.get());
            if (!PyDict_SetDefault(table.get(), key.get(), fault_id.get())) return -1;
            if (PyDict_GET_SIZE(table.get()) == before) continue;
            if (PyList_Append(record.get(), key.get()) < 0) return -1;
        }
    }
    self->_is_complete = 1;
    return 0;
}

int restore_body(AutomatonObject* self) {
    if (!ready(self)) return -1;
    // Held: deleting a key hashes it, which may run script code that re-initialises us.
    Ref record = Ref::borrow(self->_transitions_added_while_completing);
    Ref fault_id = Ref::borrow(self->_fault_id), states = Ref::borrow(self->_states_by_id);
    Ref table = Ref::borrow(table_dict(self));
    // A completion over an empty alphabet records no pair but still added its fault state.
    if (PyList_GET_SIZE(record.get()) == 0 && PyUnicode_GET_LENGTH(fault_id.get()) == 0) return 0;
    int held = PyDict_Contains(states.get(), fault_id.get());
    if (held <= 0) {
        if (held == 0) native::err_key(fault_id.get());
        return -1;
    }
    forget_memos(self);
    if (PyDict_DelItem(states.get(), fault_id.get()) < 0) return -1;
    Ref pairs = Ref::steal(PyList_GetSlice(record.get(), 0, PyList_GET_SIZE(record.get())));
    if (!pairs) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(pairs.get(), i);
        if (PyDict_DelItem(table.get(), key) < 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();
                native::err_key(key);
            }
            return -1;
        }
    }
    self->_is_complete = 0;
    if (PyList_SetSlice(record.get(), 0, PyList_GET_SIZE(record.get()), nullptr) < 0) return -1;
    native::assign_borrowed(self->_fault_id, NATIVE_STR(""));
    return 0;
}

PyObject* make_complete_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("make_complete", nargs, kwnames) || make_complete_body(as_automaton(self)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* restore_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("restore_to_before_complete", nargs, kwnames) || restore_body(as_automaton(self)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace fa
