// Completion with one self-looping, non-accepting fault state, and its undoing.
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

int make_complete_body(AutomatonObject* self) {
    if (!ready(self)) return -1;
    // The flag can claim completeness that new symbols or foreign entries have broken.
    if (self->_is_complete) {
        int r = really_complete(self);
        if (r) return r < 0 ? -1 : 0;
    }
    std::vector<Ref> symbols;
    Ref it = Ref::steal(PyObject_GetIter(self->_alphabet));
    if (!it) return -1;
    while (PyObject* s = PyIter_Next(it.get())) symbols.push_back(Ref::steal(s));
    if (PyErr_Occurred()) return -1;

    // A completion that was not undone keeps its fault state: further missing pairs lead to
    // it as well, so one restore takes every completion back.
    Ref fault_id;
    if (PyUnicode_GET_LENGTH(self->_fault_id) > 0) {
        int held = PyDict_Contains(self->_states_by_id, self->_fault_id);
        if (held < 0) return -1;
        if (held) fault_id = Ref::borrow(self->_fault_id);
    }
    if (!fault_id) {
        std::vector<PyObject*> ids;
        Py_ssize_t pos = 0;
        PyObject *id, *state;
        while (PyDict_Next(self->_states_by_id, &pos, &id, &state)) ids.push_back(id);
        fault_id = Ref::steal(joined_ids_digest(ids));
        if (!fault_id) return -1;
        int taken = PyDict_Contains(self->_states_by_id, fault_id.get());
        if (taken) {
            if (taken > 0)
                PyErr_Format(PyExc_ValueError, "the fault state's id %U is already the id of a state", fault_id.get());
            return -1;
        }
        Ref fault = Ref::steal(make_state(fault_id.get(), NATIVE_STR("FAULT"), false));
        if (!fault || store_state(self, fault.get()) < 0) return -1;
        native::assign_borrowed(self->_fault_id, fault_id.get());
    }
    forget_memos(self);
    PyObject* table = table_dict(self);
    PyObject* record = self->_transitions_added_while_completing;
    Py_ssize_t pos = 0;
    PyObject *id, *state;
    while (PyDict_Next(self->_states_by_id, &pos, &id, &state)) {
        for (const Ref& s : symbols) {
            Ref key = Ref::steal(PyTuple_Pack(2, id, s.get()));
            if (!key) return -1;
            int has = PyDict_Contains(table, key.get());
            if (has < 0) return -1;
            if (has) continue;
            if (PyList_Append(record, key.get()) < 0 || PyDict_SetItem(table, key.get(), fault_id.get()) < 0) return -1;
        }
    }
    self->_is_complete = 1;
    return 0;
}

int restore_body(AutomatonObject* self) {
    if (!ready(self)) return -1;
    PyObject* record = self->_transitions_added_while_completing;
    // A completion over an empty alphabet records no pair but still added its fault state.
    if (PyList_GET_SIZE(record) == 0 && PyUnicode_GET_LENGTH(self->_fault_id) == 0) return 0;
    int held = PyDict_Contains(self->_states_by_id, self->_fault_id);
    if (held <= 0) {
        if (held == 0) native::err_key(self->_fault_id);
        return -1;
    }
    forget_memos(self);
    if (PyDict_DelItem(self->_states_by_id, self->_fault_id) < 0) return -1;
    PyObject* table = table_dict(self);
    Ref pairs = Ref::steal(PyList_GetSlice(record, 0, PyList_GET_SIZE(record)));
    if (!pairs) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(pairs.get(), i);
        if (PyDict_DelItem(table, key) < 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();
                native::err_key(key);
            }
            return -1;
        }
    }
    self->_is_complete = 0;
    if (PyList_SetSlice(record, 0, PyList_GET_SIZE(record), nullptr) < 0) return -1;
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
