// BaseLexer: the scan step, token kinds by priority, symbols, and the `tokens` runs.
#include "native/generator.hpp"
#include "native/raised.hpp"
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

// An automaton's reset; `exact` when it is exactly our DFA class, whose reset is just this.
inline int reset(AutomatonObject* a, bool exact) {
    if (!exact || !is_state(a->_start_state)) return a->ops->reset(a);
    native::assign_borrowed(a->_current_state, a->_start_state);
    a->_is_stuck = 0;
    return 0;
}

// Back to the start state after an invalid or kind-less step.
int restart(BaseLexerObject* self, AutomatonObject* d, Ref* last, bool exact = false) {
    native::assign_borrowed(self->_text_readed, NATIVE_STR(""));
    if (reset(d, exact) < 0) return -1;
    *last = Ref::borrow(d->_current_state);
    return 0;
}

PyObject* make_token(BaseLexerObject* self, PyObject* text, PyObject* kind) {
    Ref symbol = Ref::steal(self->ops->_get_symbol(self, kind, text));
    if (!symbol) return nullptr;
    return types.call_token(text, kind, symbol.get(), self->_line, self->_column);
}

PyObject* make_invalid_token(BaseLexerObject* self, PyObject* text) {
    Ref kind = Ref::steal(PyObject_GetAttr(self->_enum_type, NATIVE_STR("INVALID_TOKEN")));
    if (!kind) return nullptr;
    return make_token(self, text, kind.get());
}

}  // namespace

PyObject* new_token(PyObject* text, PyObject* kind, PyObject* symbol, int32_t line, int32_t column) {
    int64_t end = int64_t(column) + PyUnicode_GET_LENGTH(text);
    // Whatever the constructor would refuse is left to it, for its own message.
    if (line < 0 || column < 0 || end <= column || end > INT32_MAX || !PyUnicode_CheckExact(text) ||
        (symbol != Py_None && !PyObject_TypeCheck(symbol, types.Symbol)))
        return types.call_token(text, kind, symbol, line, column);
    static PyObject* no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    PyObject* o = types.Token->tp_new(types.Token, no_args, nullptr);
    if (!o) return nullptr;
    auto* t = reinterpret_cast<TokenObject*>(o);
    native::assign_borrowed(t->base._symbol, symbol);
    t->base._start_line = line;
    t->base._start_column = column;
    t->base._end_line = line;
    t->base._end_column = static_cast<int32_t>(end);
    t->base._is_error = 0;
    native::assign_borrowed(t->_text, text);
    native::assign_borrowed(t->_type, kind);
    return o;
}

namespace {

// The longest run from state `s` of the compiled DFA over the code units of `data` from
// `pos`: it stops before a character without a transition (`stuck`) or one that leads into
// the fault state. Returns the position reached; `s` becomes the last state taken.
template <class Unit>
Py_ssize_t run_compiled(const ScanPlan& plan, const Unit* data, Py_ssize_t pos, Py_ssize_t len, int32_t& s,
                        bool& stuck) {
    const int32_t* rows = plan.run_ascii.data();
    const uint64_t* stays = plan.stays.data();
    int32_t cur = s, t = 0;
    while (pos < len) {
        // A state that loops on characters: skip them by bit tests, which do not wait on
        // each other as the table steps do.
        const uint64_t* stay = stays + static_cast<size_t>(cur) * 2;
        if (stay[0] | stay[1]) {
            while (pos < len) {
                Py_UCS4 k = data[pos];
                if (k >= 128 || !((stay[k >> 6] >> (k & 63)) & 1)) break;
                ++pos;
            }
            if (pos >= len) break;
        }
        Py_UCS4 c = data[pos];
        if (c < 128) {
            t = rows[static_cast<size_t>(cur) * 128 + c];  // -1: no transition, -2: the fault state
        } else {
            t = plan.dfa.next(cur, c);
            if (t >= 0 && t == plan.fault) t = -2;
        }
        if (t < 0) break;
        cur = t;
        ++pos;
    }
    stuck = t == -1;
    s = cur;
    return pos;
}

// The ignore automaton walked over text[from, to) from its start, as its walk would: it stays
// where it got stuck.
void walk_compiled(const CompiledDfa& dfa, int kind, const void* data, Py_ssize_t from, Py_ssize_t to, int32_t& s,
                   bool& stuck) {
    for (Py_ssize_t i = from; i < to && !stuck; ++i) {
        int32_t t = dfa.next(s, PyUnicode_READ(kind, data, i));
        if (t < 0)
            stuck = true;
        else
            s = t;
    }
}

// Whether the ignore automaton stands where it matched the whole token.
bool ignore_matched(BaseLexerObject* self) {
    PyObject* ignore = self->_ignore;
    if (!is_dfa(ignore)) return false;
    AutomatonObject* ig = as_automaton(ignore);
    return !ig->_is_stuck && is_state(ig->_current_state) && as_state(ig->_current_state)->_is_accept;
}

// The symbol callback's answer for a token. A StopIteration it raises would end a `tokens`
// run as if the text were over, so it is raised as a RuntimeError instead.
PyObject* call_symbol_function(BaseLexerObject* self, PyObject* kind, PyObject* text) {
    Ref fn = Ref::borrow(self->_get_symbol_function);
    PyObject* args[] = {kind, text};
    Ref symbol = Ref::steal(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
    if (!symbol) native::stop_iteration_as_runtime_error("symbol callback");
    return native::result_instance(std::move(symbol), types.Symbol);
}

// The symbol of a kind the compiled scan decided, as `_get_symbol` gives it. A kind from the
// plan is known to derive from TokenType while the namespace is unchanged.
PyObject* symbol_of(BaseLexerObject* self, PyObject* kind, PyObject* text, bool class_known) {
    if (self->ops->_get_symbol != get_symbol_body) return self->ops->_get_symbol(self, kind, text);
    if (!class_known) return get_symbol_body(self, kind, text);
    return call_symbol_function(self, kind, text);
}

enum class Step { failed, found, none, dropped };

// One `_move_next`. With `may_drop`, a token the ignore automaton matches whole is not built:
// the step ends `dropped`, `_current_token` None, counters and automata as for the token.
Step scan_one(BaseLexerObject* self, bool may_drop) {
    if (!self->_initialized) {
        PyErr_SetNone(NotInitialized);
        return Step::failed;
    }
    if (!is_dfa(self->_dfa) || !is_dfa(self->_ignore)) {
        not_constructed(self);
        return Step::failed;
    }
    Ref dfa = Ref::borrow(self->_dfa), ignore = Ref::borrow(self->_ignore);
    AutomatonObject* d = as_automaton(dfa.get());
    AutomatonObject* ig = as_automaton(ignore.get());
    const DFAOps* dops = dfa_ops_of(d);
    const DFAOps* iops = dfa_ops_of(ig);

    // Our own DFA class resets as its table says; a script's subclass is asked.
    const bool exact_d = Py_IS_TYPE(dfa.get(), automata.DFA), exact_ig = Py_IS_TYPE(ignore.get(), automata.DFA);
    Ref table = walks_by_table(self, d) ? Ref::borrow(self->_dfa_transition_function) : Ref();

    native::assign_borrowed(self->_current_token, Py_None);
    native::assign_borrowed(self->_text_readed, NATIVE_STR(""));
    if (reset(d, exact_d) < 0) return Step::failed;
    Ref last = Ref::borrow(d->_current_state);

    while (self->_current_token == Py_None) {
        Ref text = Ref::borrow(self->_text);
        if (!text || !PyUnicode_Check(text.get())) {
            PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()",
                         text ? Py_TYPE(text.get())->tp_name : "NoneType");
            return Step::failed;
        }
        Py_ssize_t len = PyUnicode_GET_LENGTH(text.get());
        Py_ssize_t pos = self->_text_position_pointer;
        if (pos >= len) break;
        if (pos < 0) {
            PyErr_SetString(PyExc_IndexError, "string index out of range");
            return Step::failed;
        }
        // The compiled scan, when what it was compiled from still stands: checked once per
        // lexeme. The step holds the plan to its end: the symbol callback or a finaliser may
        // initialise the lexer anew meanwhile, which gives the lexer a new plan.
        PlanHold held;
        ScanPlan* plan = nullptr;
        bool fast = false, fast_kind = false;
        if (self->scan_plan && !self->scan_plan->busy && exact_d && exact_ig && d != ig) {
            held.take(self->scan_plan);
            plan = held.get();
            if (!plan->dfa.current_for(d) || !plan->ignore.current_for(ig) ||
                (plan->dfa.usable && !plan->kinds_current(self))) {
                // Compiled again in place only when the lexer is its only other holder;
                // otherwise this lexeme goes step by step.
                if (plan->owners == 2 && self->scan_plan == plan) {
                    plan->busy = true;
                    int r = 0;
                    if (!plan->dfa.current_for(d)) {
                        plan->kinds_ready = false;
                        r = plan->dfa.compile(d);
                    }
                    if (r == 0 && !plan->ignore.current_for(ig)) r = plan->ignore.compile(ig);
                    if (r == 0 && plan->dfa.usable && !plan->kinds_current(self)) r = plan->compile_kinds(self);
                    plan->busy = false;
                    if (r < 0) return Step::failed;
                    // The lexer was initialised anew meanwhile: this lexeme goes step by step.
                    if (self->scan_plan != plan) plan = nullptr;
                } else {
                    plan = nullptr;
                }
            }
            fast = plan && plan->dfa.usable && plan->ignore.usable && plan->fault_ok;
            fast_kind = fast && self->ops->_get_token == get_token_body;
        }
        const Py_ssize_t start = pos;
        if (reset(ig, exact_ig) < 0) return Step::failed;
        const int kind = PyUnicode_KIND(text.get());
        const void* data = PyUnicode_DATA(text.get());
        int32_t last_index = -1;

        if (fast) {
            int32_t s = plan->dfa.start;
            bool stuck = false;
            if (kind == PyUnicode_1BYTE_KIND)
                pos = run_compiled(*plan, static_cast<const Py_UCS1*>(data), pos, len, s, stuck);
            else if (kind == PyUnicode_2BYTE_KIND)
                pos = run_compiled(*plan, static_cast<const Py_UCS2*>(data), pos, len, s, stuck);
            else
                pos = run_compiled(*plan, static_cast<const Py_UCS4*>(data), pos, len, s, stuck);
            last_index = s;
            d->_is_stuck = stuck;
            int32_t is = plan->ignore.start;
            bool istuck = false;
            walk_compiled(plan->ignore, kind, data, start, pos == start ? pos + 1 : pos, is, istuck);
            native::assign_borrowed(ig->_current_state, plan->ignore.states[static_cast<size_t>(is)].get());
            ig->_is_stuck = istuck;
            last = Ref::borrow(plan->dfa.states[static_cast<size_t>(s)].get());
        } else {
            // The longest run along which the DFA neither gets stuck nor falls into the fault
            // state; the character it stops on stays for the next step.
            Ref fault = Ref::borrow(self->_fault_state);
            PyObject* fault_id = is_state(fault.get()) ? as_state(fault.get())->_id : nullptr;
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
            if (failed) {
                self->_text_position_pointer = static_cast<int32_t>(pos);
                return Step::failed;
            }
        }
        self->_text_position_pointer = static_cast<int32_t>(pos);

        bool alone = pos == start;
        Ref readed = Ref::steal(alone ? PyUnicode_Substring(text.get(), pos, pos + 1)
                                      : PyUnicode_Substring(text.get(), start, pos));
        if (!readed) return Step::failed;
        native::assign_borrowed(self->_text_readed, readed.get());
        if (alone) {
            // Not even the first character could be taken: it becomes an invalid token by itself.
            if (!fast && iops->walk(ig, readed.get()) < 0) return Step::failed;
            if (PyUnicode_READ(kind, data, pos) == '\n') {
                self->_line += 1;
                self->_column = 0;
            }
            self->_text_position_pointer = static_cast<int32_t>(pos + 1);
        }
        native::assign_borrowed(d->_current_state, last.get());

        // The token: its kind decided by the plan where it can, else by `_get_token`.
        Ref token;
        int invalid = -1;  // unknown: compare the token's kind
        bool made = false;
        if (fast_kind) {
            Ref kind_obj;
            bool class_known = false;
            StateKind decided;
            if (alone || !as_state(last.get())->_is_accept) {  // alone: nothing was matched
                decided.mode = KindMode::kind;
            } else {
                const StateKind& k = plan->kinds[static_cast<size_t>(last_index)];
                decided.mode = k.mode;
                decided.invalid = k.invalid;
                decided.kind = Ref::borrow(k.kind.get());
                class_known = k.mode == KindMode::kind && plan->fast_token;
            }
            if (decided.mode == KindMode::kind) {
                if (decided.kind) {
                    kind_obj = std::move(decided.kind);
                    invalid = decided.invalid;
                } else {  // not accepting, or accepting only kinds without a priority
                    kind_obj = Ref::steal(PyObject_GetAttr(self->_enum_type, NATIVE_STR("INVALID_TOKEN")));
                    if (!kind_obj) return Step::failed;
                }
                Ref symbol = Ref::steal(symbol_of(self, kind_obj.get(), readed.get(), class_known));
                if (!symbol) return Step::failed;
                if (invalid < 0) {
                    invalid = PyObject_RichCompareBool(kind_obj.get(), NATIVE_STR("INVALID_TOKEN"), Py_EQ);
                    if (invalid < 0) return Step::failed;
                }
                if (may_drop && ignore_matched(self)) {
                    // Nobody can see this token: skip it, moving on exactly as for it.
                    Ref taken = Ref::borrow(invalid ? readed.get() : self->_text_readed);
                    if (advance(self, taken.get(), !alone) < 0) return Step::failed;
                    if (invalid && restart(self, d, &last, exact_d) < 0) return Step::failed;
                    // Often the symbol's last holder: dropped here rather than by a destructor,
                    // as its finaliser may give up the interpreter lock, and the exiting
                    // interpreter's unwinding of this thread cannot pass a destructor.
                    symbol.reset();
                    return Step::dropped;
                }
                // The Token constructor's class test passes for a kind whose class was tested
                // against the TokenType that `types` binds too.
                bool tested = plan->fast_token && (class_known || self->ops->_get_symbol == get_symbol_body);
                token = Ref::steal(tested ? new_token(readed.get(), kind_obj.get(), symbol.get(), self->_line, self->_column)
                                          : types.call_token(readed.get(), kind_obj.get(), symbol.get(), self->_line,
                                                            self->_column));
                if (!token) return Step::failed;
                made = true;
            }
        }
        if (!made) {
            // A character taken alone matched nothing, even where the start state accepts (a
            // kind that matches the empty text): its kind is not the start state's.
            token = Ref::steal(alone ? make_invalid_token(self, readed.get())
                                     : self->ops->_get_token(self, readed.get(), self->_line, self->_column));
            if (!token) return Step::failed;
            if (token.get() != Py_None && !PyObject_TypeCheck(token.get(), types.Token)) {
                native::err_cannot_convert(token.get(), types.Token);
                return Step::failed;
            }
        }
        native::assign_borrowed(self->_current_token, token.get());
        if (token.get() == Py_None) {
            self->_column += 1;
            if (restart(self, d, &last, exact_d) < 0) return Step::failed;
            continue;
        }
        auto* t = reinterpret_cast<TokenObject*>(token.get());
        if (invalid < 0) {
            Ref type = Ref::borrow(t->_type ? t->_type : Py_None);
            invalid = PyObject_RichCompareBool(type.get(), NATIVE_STR("INVALID_TOKEN"), Py_EQ);
            if (invalid < 0) return Step::failed;
        }
        if (!invalid) {
            // The field, not the text taken: a callback that loaded a new text cleared it.
            Ref taken = Ref::borrow(self->_text_readed);
            if (advance(self, taken.get(), !alone) < 0) return Step::failed;
        } else {
            Ref token_text = Ref::borrow(t->_text ? t->_text : Py_None);
            if (advance(self, token_text.get(), !alone) < 0 || restart(self, d, &last, exact_d) < 0) return Step::failed;
        }
    }
    return self->_current_token != Py_None ? Step::found : Step::none;
}

}  // namespace

int scan_step(BaseLexerObject* self, int skip_ignored) {
    for (;;) {
        Step r = scan_one(self, skip_ignored != 0);
        if (r == Step::failed) return -1;
        if (r == Step::none) return 0;
        if (r == Step::dropped) continue;
        if (!skip_ignored || !ignore_matched(self)) return 1;
    }
}

int move_next_body(BaseLexerObject* self) { return scan_step(self, 0); }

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
    if (!as_state(state.get())->_is_accept) return make_invalid_token(self, text);
    Ref sorted = Ref::borrow(self->_priorities_sorted);
    // The priorities as `initialize` found them: a later registration changes no scan.
    Ref priorities = Ref::borrow(self->scan_plan && self->scan_plan->priorities ? self->scan_plan->priorities.get()
                                                                                : self->_priorites);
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
    // Only kinds without a priority accept the text (one lost its priority to a later
    // registration): it is not dropped, it becomes an invalid token like any unmatched text.
    return make_invalid_token(self, text);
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
    return call_symbol_function(self, type_, text);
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
        // Our own step skips the ignored tokens itself, without building them.
        int more = self->ops->_move_next == move_next_body ? scan_step(self, 1) : self->ops->_move_next(self);
        if (more <= 0) return nullptr;
        if (ignore_matched(self)) continue;
        return Py_NewRef(self->_current_token ? self->_current_token : Py_None);
    }
}

}  // namespace

PyObject* new_token_run(BaseLexerObject* self) { return native::new_generator(as_obj(self), token_run_step); }

}  // namespace dravel
