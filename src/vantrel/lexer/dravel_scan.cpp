// BaseLexer: the scan step, token kinds by priority, symbols, and the `tokens` runs.
#include "native/generator.hpp"
#include "vantrel/lexer/dravel_internal.hpp"

using native::Ref;

namespace dravel {

namespace {

inline Ref char_at(int kind, const void* data, Py_ssize_t i) {
    return Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(PyUnicode_READ(kind, data, i))));
}

// 1 when the current state of `a` carries the id `id`, 0 when not, -1 on error.
int stands_at(AutomatonObject* a, PyObject* id) {
    PyObject* cur = a->_current_state;
    if (!is_state(cur)) {
        native::err_cannot_convert(cur ? cur : Py_None, automata.State);
        return -1;
    }
    PyObject* cur_id = as_state(cur)->_id;
    if (cur_id == id) return 1;
    if (PyUnicode_CheckExact(cur_id) && PyUnicode_CheckExact(id))
        return PyUnicode_GET_LENGTH(cur_id) == PyUnicode_GET_LENGTH(id) && PyUnicode_Compare(cur_id, id) == 0;
    return PyObject_RichCompareBool(cur_id, id, Py_EQ);
}

// One step of the combined DFA over the transition dict the lexer keeps (the DFA's own
// table), as the DFA's walk takes it: a missing transition sets the stuck flag.
int walk_table(AutomatonObject* d, PyObject* table, PyObject* symbol) {
    if (d->_is_stuck) return 0;
    PyObject* cur = d->_current_state;
    if (!is_state(cur)) {
        native::err_cannot_convert(cur ? cur : Py_None, automata.State);
        return -1;
    }
    Ref key = Ref::steal(PyTuple_Pack(2, as_state(cur)->_id, symbol));
    if (!key) return -1;
    PyObject* target = PyDict_GetItemWithError(table, key.get());
    if (!target) {
        if (PyErr_Occurred()) return -1;
        d->_is_stuck = 1;
        return 0;
    }
    Ref hold = Ref::borrow(target);
    PyObject* s = PyDict_GetItemWithError(d->_states_by_id, target);
    if (!s) {
        if (!PyErr_Occurred()) native::err_key(target);
        return -1;
    }
    native::assign_borrowed(d->_current_state, s);
    return 0;
}

// Whether the scan may walk `_dfa` through `_dfa_transition_function` directly: the DFA is
// exactly our DFA class (its walk has no override) and the dict is still its own table.
bool walks_by_table(BaseLexerObject* self, AutomatonObject* d) {
    PyObject* table = self->_dfa_transition_function;
    return Py_IS_TYPE(reinterpret_cast<PyObject*>(d), automata.DFA) && table && PyDict_CheckExact(table) &&
           d->_trans_func && PyObject_TypeCheck(d->_trans_func, TableClass) &&
           reinterpret_cast<TableObject*>(d->_trans_func)->_table == table && d->_states_by_id &&
           PyDict_CheckExact(d->_states_by_id);
}

// Moves the counters over `text`. A newline taken alone was counted when it was taken, so
// `count_lines` is false for it.
int advance(BaseLexerObject* self, PyObject* text, bool count_lines) {
    if (!PyUnicode_Check(text)) {
        native::err_expected("str", text);
        return -1;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int64_t column = static_cast<int64_t>(self->_column) + n;
    int64_t line = self->_line;
    if (count_lines) {
        Py_ssize_t last = PyUnicode_FindChar(text, '\n', 0, n, -1);
        if (last == -2) return -1;
        if (last >= 0) {
            int kind = PyUnicode_KIND(text);
            const void* data = PyUnicode_DATA(text);
            for (Py_ssize_t i = 0; i <= last; ++i)
                if (PyUnicode_READ(kind, data, i) == '\n') ++line;
            column = n - last;
        }
    }
    self->_line = static_cast<int32_t>(line);
    self->_column = static_cast<int32_t>(column);
    return 0;
}

// Back to the start state after an invalid or kind-less step.
int restart(BaseLexerObject* self, AutomatonObject* d, Ref* last) {
    native::assign_borrowed(self->_text_readed, NATIVE_STR(""));
    if (d->ops->reset(d) < 0) return -1;
    *last = Ref::borrow(d->_current_state);
    return 0;
}

PyObject* make_token(BaseLexerObject* self, PyObject* text, PyObject* kind) {
    Ref symbol = Ref::steal(self->ops->_get_symbol(self, kind, text));
    if (!symbol) return nullptr;
    Ref line = Ref::steal(PyLong_FromLong(self->_line));
    Ref column = Ref::steal(PyLong_FromLong(self->_column));
    if (!line || !column) return nullptr;
    PyObject* args[] = {text, kind, symbol.get(), line.get(), column.get()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(types.Token), args, 5, nullptr);
}

}  // namespace

int move_next_body(BaseLexerObject* self) {
    if (!self->_initialized) {
        PyErr_SetNone(NotInitialized);
        return -1;
    }
    if (!is_dfa(self->_dfa) || !is_dfa(self->_ignore)) return not_constructed(self);
    Ref dfa = Ref::borrow(self->_dfa), ignore = Ref::borrow(self->_ignore);
    AutomatonObject* d = as_automaton(dfa.get());
    AutomatonObject* ig = as_automaton(ignore.get());
    const DFAOps* dops = dfa_ops_of(d);
    const DFAOps* iops = dfa_ops_of(ig);
    Ref table = walks_by_table(self, d) ? Ref::borrow(self->_dfa_transition_function) : Ref();

    native::assign_borrowed(self->_current_token, Py_None);
    native::assign_borrowed(self->_text_readed, NATIVE_STR(""));
    if (d->ops->reset(d) < 0) return -1;
    Ref last = Ref::borrow(d->_current_state);

    while (self->_current_token == Py_None) {
        Ref text = Ref::borrow(self->_text);
        if (!text || !PyUnicode_Check(text.get())) {
            PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()",
                         text ? Py_TYPE(text.get())->tp_name : "NoneType");
            return -1;
        }
        Py_ssize_t len = PyUnicode_GET_LENGTH(text.get());
        Py_ssize_t pos = self->_text_position_pointer;
        if (pos >= len) break;
        if (pos < 0) {
            PyErr_SetString(PyExc_IndexError, "string index out of range");
            return -1;
        }
        const Py_ssize_t start = pos;
        if (ig->ops->reset(ig) < 0) return -1;
        const int kind = PyUnicode_KIND(text.get());
        const void* data = PyUnicode_DATA(text.get());
        Ref fault = Ref::borrow(self->_fault_state);
        PyObject* fault_id = is_state(fault.get()) ? as_state(fault.get())->_id : nullptr;

        // The longest run along which the DFA neither gets stuck nor falls into the fault
        // state; the character it stops on stays for the next step.
        Ref ch = char_at(kind, data, pos);
        bool failed = !ch;
        while (!failed) {
            if ((table ? walk_table(d, table.get(), ch.get()) : dops->walk(d, ch.get())) < 0) {
                failed = true;
                break;
            }
            if (d->_is_stuck) break;
            if (fault_id) {
                int at = stands_at(d, fault_id);
                if (at < 0) {
                    failed = true;
                    break;
                }
                if (at) break;
            }
            if (iops->walk(ig, ch.get()) < 0) {
                failed = true;
                break;
            }
            last = Ref::borrow(d->_current_state);
            ++pos;
            if (pos >= len) break;
            ch = char_at(kind, data, pos);
            failed = !ch;
        }
        self->_text_position_pointer = static_cast<int32_t>(pos);
        if (failed) return -1;

        bool alone = pos == start;
        Ref readed = Ref::steal(alone ? PyUnicode_Substring(text.get(), pos, pos + 1)
                                      : PyUnicode_Substring(text.get(), start, pos));
        if (!readed) return -1;
        native::assign_borrowed(self->_text_readed, readed.get());
        if (alone) {
            // Not even the first character could be taken: it becomes a token by itself.
            if (iops->walk(ig, readed.get()) < 0) return -1;
            if (PyUnicode_READ(kind, data, pos) == '\n') {
                self->_line += 1;
                self->_column = 0;
            }
            self->_text_position_pointer = static_cast<int32_t>(pos + 1);
        }
        native::assign_borrowed(d->_current_state, last.get());

        Ref token = Ref::steal(self->ops->_get_token(self, readed.get(), self->_line, self->_column));
        if (!token) return -1;
        if (token.get() != Py_None && !PyObject_TypeCheck(token.get(), types.Token)) {
            native::err_cannot_convert(token.get(), types.Token);
            return -1;
        }
        native::assign_borrowed(self->_current_token, token.get());
        if (token.get() == Py_None) {
            self->_column += 1;
            if (restart(self, d, &last) < 0) return -1;
            continue;
        }
        auto* t = reinterpret_cast<TokenObject*>(token.get());
        Ref type = Ref::borrow(t->_type ? t->_type : Py_None);
        int invalid = PyObject_RichCompareBool(type.get(), NATIVE_STR("INVALID_TOKEN"), Py_EQ);
        if (invalid < 0) return -1;
        if (!invalid) {
            // The field, not the text taken: a callback that loaded a new text cleared it.
            Ref taken = Ref::borrow(self->_text_readed);
            if (advance(self, taken.get(), !alone) < 0) return -1;
        } else {
            Ref token_text = Ref::borrow(t->_text ? t->_text : Py_None);
            if (advance(self, token_text.get(), !alone) < 0 || restart(self, d, &last) < 0) return -1;
        }
    }
    return self->_current_token != Py_None;
}

PyObject* get_token_body(BaseLexerObject* self, PyObject* text, int32_t, int32_t) {
    if (!PyUnicode_Check(text)) {
        native::err_expected("str", text);
        return nullptr;
    }
    if (PyUnicode_GET_LENGTH(text) == 0) return native::none_ref();
    if (!is_dfa(self->_dfa)) {
        not_constructed(self);
        return nullptr;
    }
    Ref hold_text = Ref::borrow(text);
    Ref state = Ref::borrow(as_automaton(self->_dfa)->_current_state);
    if (!native::element_is(state.get(), automata.State)) return nullptr;
    if (!as_state(state.get())->_is_accept) {
        Ref kind = Ref::steal(PyObject_GetAttr(self->_enum_type, NATIVE_STR("INVALID_TOKEN")));
        if (!kind) return nullptr;
        return make_token(self, text, kind.get());
    }
    Ref sorted = Ref::borrow(self->_priorities_sorted);
    Ref priorities = Ref::borrow(self->_priorites);
    Ref by_state = Ref::borrow(self->_types_by_state);
    if (!PyList_Check(sorted.get()) || !PyDict_Check(priorities.get()) || !PyDict_Check(by_state.get())) {
        not_constructed(self);
        return nullptr;
    }
    Ref kinds;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
        if (!kinds) {
            PyObject* id = as_state(state.get())->_id;
            PyObject* k = PyDict_GetItemWithError(by_state.get(), id);
            if (!k) {
                if (!PyErr_Occurred()) native::err_key(id);
                return nullptr;
            }
            kinds = Ref::borrow(k);
        }
        Ref priority = Ref::borrow(PyList_GET_ITEM(sorted.get(), i));
        PyObject* kind = PyDict_GetItemWithError(priorities.get(), priority.get());
        if (!kind) {
            if (!PyErr_Occurred()) native::err_key(priority.get());
            return nullptr;
        }
        Ref hold_kind = Ref::borrow(kind);
        int in = PySequence_Contains(kinds.get(), kind);
        if (in < 0) return nullptr;
        if (in) return make_token(self, text, kind);
    }
    return native::none_ref();
}

PyObject* get_symbol_body(BaseLexerObject* self, PyObject* type_, PyObject* text) {
    Ref token_type = global(NATIVE_STR("TokenType"));
    if (!token_type) return nullptr;
    int r = derives_from_token_type(type_, token_type.get());
    if (r < 0) return nullptr;
    if (!r) {
        PyErr_SetString(PyExc_ValueError, "type_ must be a subclass of TokenType");
        return nullptr;
    }
    Ref fn = Ref::borrow(self->_get_symbol_function);
    PyObject* args[] = {type_, text};
    return native::result_instance(Ref::steal(PyObject_Vectorcall(fn.get(), args, 2, nullptr)), types.Symbol);
}

PyObject* current_body(BaseLexerObject* self) {
    return Py_NewRef(self->_current_token ? self->_current_token : Py_None);
}

namespace {

// One `tokens` run: initialise on the first request, then every scanned token that the
// ignore automaton does not match whole.
PyObject* token_run_step(native::GeneratorObject* g) {
    BaseLexerObject* self = as_lexer(g->owner);
    if (g->phase == 0) {
        g->phase = 1;
        if (self->ops->initialize(self) < 0) return nullptr;
    }
    for (;;) {
        int more = self->ops->_move_next(self);
        if (more <= 0) return nullptr;
        PyObject* ignore = self->_ignore;
        if (is_dfa(ignore)) {
            AutomatonObject* ig = as_automaton(ignore);
            if (!ig->_is_stuck && is_state(ig->_current_state) && as_state(ig->_current_state)->_is_accept) continue;
        }
        return Py_NewRef(self->_current_token ? self->_current_token : Py_None);
    }
}

}  // namespace

PyObject* new_token_run(BaseLexerObject* self) { return native::new_generator(as_obj(self), token_run_step); }

}  // namespace dravel
