// BottomUpParser: construction with packed tables, reductor registration and reset.
#define VANTREL_PARSER_MODULE
#include "vantrel/parser/parser.hpp"
#include "native/notes.hpp"
#include <structmember.h>

using native::Ref;
using native::shown;

namespace parser_detail {

// Zero-filled until ready_bottom_up_parser sets its slots and readies it. No instance can be made
// before that has succeeded.
PyTypeObject BottomUpParserType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// The cast is unchecked, so callers must already know that the object is a BottomUpParser or a
// subclass instance, as the interpreter ensures for the slots and methods of the type.
BottomUpParserObject* as_bup(PyObject* o) { return reinterpret_cast<BottomUpParserObject*>(o); }

// ---- construction ----

PyObject* bup_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc hands back zeroed memory, so the fields not set below start at null or 0: the
    // native tables pointer, the stack counters and the flags.
    auto* self = as_bup(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    ParserObject& p = self->base;
    // Points at the first member of bottom_up_ops. That position is what lets code holding only a
    // ParserObject cast the pointer back to BottomUpParserOps and reach the recovery and reductor
    // entries.
    p.ops = &bottom_up_ops.base;
    // The object fields start as None, not null. A parser whose __init__ was skipped, for example
    // by a subclass, then fails the later list, dict and set checks with a Python exception.
    for (PyObject** f : {&p._ast, &p._parse_tree, &p._parse_tree_nodes, &p._errors, &self->_reductor_by_production,
                         &self->_goto_table, &self->_action_table, &self->_goto_table_optimized,
                         &self->_action_table_optimized, &self->_stack, &self->_stack_ast, &self->_stack_states,
                         &self->_start_state, &self->_current_syncronization_set, &self->_view})
        *f = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

// The field is emptied before the count is given up. Dropping the tables releases Python objects,
// whose finalisers may come back to this parser and must find no half-destroyed tables there.
void drop_native(BottomUpParserObject* self) {
    NativeTables* t = self->native;
    self->native = nullptr;
    TablesRef::drop(t);
}

// Packs every key of `table` into `packed` and its native map, storing the state index of
// each value (GOTO) or the value itself (ACTION). `*shift` ends as the one machine shift count
// every key was packed with, or -1.
int pack_table(PyObject* table, PyObject* packed, PackedMap& mirror, bool goto_values, int64_t* shift) {
    // None gets the error that iterating over None would give, since the dict macros below need a
    // real dict.
    if (table == Py_None) {
        native::err_none_iterable();
        return -1;
    }
    // The size is kept so that the end of each round can notice a table that grew or shrank.
    // PyDict_Next gives no guarantee once the dict has been resized.
    Py_ssize_t size = PyDict_GET_SIZE(table), pos = 0;
    mirror.reserve(static_cast<size_t>(size));
    PyObject *k, *v;
    while (PyDict_Next(table, &pos, &k, &v)) {
        // The dict only lends its key and value. They are held because reading the state index may
        // run script code that removes this very entry.
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        if (key.get() == Py_None) {
            native::err_none_subscript();
            return -1;
        }
        if (!PyTuple_CheckExact(key.get())) {
            native::err_expected("tuple", key.get());
            return -1;
        }
        // The state name's index first, then the symbol, as key[0] and key[1] are read.
        Py_ssize_t parts = PyTuple_GET_SIZE(key.get());
        // A one-element key with a bad state name therefore reports the bad name, and one with a
        // good name reports the missing second element. An empty tuple skips the conversion and
        // goes straight to the IndexError.
        Ref index = parts ? Ref::steal(state_index(PyTuple_GET_ITEM(key.get(), 0))) : Ref();
        if (parts && !index) return -1;
        if (parts < 2) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return -1;
        }
        PyObject* symbol = PyTuple_GET_ITEM(key.get(), 1);
        if (!native::element_is(symbol, types.Symbol)) return -1;
        Ref sym = Ref::borrow(symbol);
        int64_t packed_key, used;
        // Joins the state index and the symbol's hash in one 64-bit integer, which serves as key
        // in both the dict and the native map. `used` receives the shift count applied to this
        // key.
        if (pack_key(index.get(), reinterpret_cast<SymbolObject*>(symbol)->_hash, &packed_key, &used) < 0) return -1;
        // -2 means that no key has been packed yet. The first key sets the count and the first one
        // that differs turns it to -1, where it stays: counts 8, 8, 9, 8 leave 8, 8, -1, -1.
        if (*shift == -2) *shift = used;
        else if (*shift != used) *shift = -1;
        // A GOTO value is a state name, so "I12" is stored as the integer 12, ready to go on the
        // state stack. An ACTION value is moved in unchanged, and `value` is empty from here on.
        Ref stored = goto_values ? Ref::steal(state_index(value.get())) : std::move(value);
        if (!stored) return -1;
        Ref pk = Ref::steal(PyLong_FromLongLong(packed_key));
        if (!pk || PyDict_SetItem(packed, pk.get(), stored.get()) < 0) return -1;
        PackedEntry* entry;
        // The map receives the same stored object as the dict, plus the symbol, so both sides
        // answer a lookup with the identical object.
        if (mirror.put(packed_key, sym.get(), stored.get(), &entry) < 0) return -1;
        if (PyDict_GET_SIZE(table) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
    }
    return 0;
}

// The order here is the order of the array that bind fills, which bup_init reads by position.
const native::Params<3> bup_params{"__init__", {"start_state", "goto_table", "action_table"}};

int bup_init(PyObject* obj, PyObject* args, PyObject* kwds) {
    std::array<PyObject*, 3> a;
    if (!bup_params.bind(args, kwds, a)) return -1;
    PyObject *start_state = a[0], *goto_table = a[1], *action_table = a[2];
    if (!native::check_str(start_state, "start_state", true) || !native::check_dict(goto_table, "goto_table", true) ||
        !native::check_dict(action_table, "action_table", true))
        return -1;
    BottomUpParserObject* self = as_bup(obj);
    ParserObject& p = self->base;
    // Held: packing runs script code only through a state name's own slicing, which may
    // re-run this constructor.
    Ref st = Ref::borrow(start_state), gt = Ref::borrow(goto_table), at = Ref::borrow(action_table);
    // The plain tables stay next to the packed ones because recovery works on them: it walks the
    // ACTION keys by state name and symbol.
    native::assign_borrowed(self->_action_table, action_table);
    native::assign_borrowed(self->_goto_table, goto_table);

    Ref action_opt = Ref::steal(PyDict_New());
    Ref goto_opt = Ref::steal(PyDict_New());
    if (!action_opt || !goto_opt) return -1;
    // The fields get the dicts while they are still empty. pack_table fills these same objects
    // through the local references, so nothing has to be assigned again afterwards.
    native::assign_borrowed(self->_action_table_optimized, action_opt.get());
    native::assign_borrowed(self->_goto_table_optimized, goto_opt.get());
    Ref view = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(types.ASTListView)));
    if (!view) return -1;
    native::assign_borrowed(self->_view, view.get());

    // The native side is built aside and installed whole; packing may run script code.
    drop_native(self);
    // Two counts are taken: the local keeps one and self->native gets the other. If script code
    // run by the packing re-enters __init__ and drops the parser's count, the tables being filled
    // here stay alive.
    TablesRef tables(new NativeTables);
    self->native = TablesRef(tables.get()).release();
    // Both start at -2, the mark for a table that packed no key.
    int64_t goto_shift = -2, action_shift = -2;
    if (pack_table(goto_table, goto_opt.get(), tables->goto_map, true, &goto_shift) < 0) return -1;
    tables->goto_dict = Ref::borrow(goto_opt.get());
    // The version is read only after the last write to the dict, since packing itself changes it.
    // A version read earlier would never match the finished dict.
    bool tagged = dict_version(goto_opt.get(), &tables->goto_version);
    if (pack_table(action_table, action_opt.get(), tables->action_map, false, &action_shift) < 0) return -1;
    tables->action_dict = Ref::borrow(action_opt.get());
    // dict_version stands left of && so that the ACTION version is stored even when the GOTO dict
    // gave none.
    tagged = dict_version(action_opt.get(), &tables->action_version) && tagged;
    // One shift count for every key (an empty table takes the other's).
    if (goto_shift == -2) goto_shift = action_shift;
    if (action_shift == -2) action_shift = goto_shift;
    // Lookups through the native maps need a version for both dicts and one shared shift count.
    // GOTO 8 with an empty ACTION table becomes 8 and 8, which qualifies; two empty tables stay at
    // -2 and a mixed count is -1, and neither does.
    tables->usable = tagged && goto_shift >= 0 && goto_shift == action_shift;
    tables->offset = goto_shift;
    if (self->native != tables.get()) {  // re-initialised meanwhile: this construction wins
        drop_native(self);
        self->native = TablesRef(tables.get()).release();
    }

    // Running __init__ again forgets the reductors registered so far, since they belong to the
    // productions of the former tables.
    Ref reductors = Ref::steal(PyDict_New());
    if (!reductors) return -1;
    native::assign(self->_reductor_by_production, std::move(reductors));

    Ref start_index = Ref::steal(state_index(start_state));
    if (!start_index) return -1;
    Ref states = Ref::steal(PyList_New(1));
    if (!states) return -1;
    // SET_ITEM takes over the reference, hence the release. The new list has one unfilled slot,
    // which must be set before the list can be seen by anyone else.
    PyList_SET_ITEM(states.get(), 0, start_index.release());
    Ref stack = Ref::steal(PyList_New(0)), stack_ast = Ref::steal(PyList_New(0));
    if (!stack || !stack_ast) return -1;
    native::assign(self->_stack_states, std::move(states));
    native::assign(self->_stack, std::move(stack));
    // Assigned as borrowed because the local reference is needed once more below, where the view
    // receives the same list.
    native::assign_borrowed(self->_stack_ast, stack_ast.get());

    native::assign_borrowed(self->_start_state, start_state);
    p._parsed = 0;
    Ref nodes = Ref::steal(PyList_New(0)), errors = Ref::steal(PySet_New(nullptr)),
        sync = Ref::steal(PySet_New(nullptr));
    if (!nodes || !errors || !sync) return -1;
    native::assign(p._parse_tree_nodes, std::move(nodes));
    native::assign(p._errors, std::move(errors));
    self->_panic_mode = 0;
    native::assign(self->_current_syncronization_set, std::move(sync));
    p._draw_parse_tree = 0;

    // The view and _stack_ast share one list object. A reduction therefore only has to move the
    // view's bounds, with no copying; giving _stack_ast another list without updating the view
    // would show reductors stale nodes.
    native::assign_borrowed(reinterpret_cast<ASTListViewObject*>(view.get())->_data, stack_ast.get());
    p._syntax_error = 0;

    // A top counts the entries in use and a len the slots push may overwrite. The state stack
    // starts with the start state, so it stays one entry ahead of the symbol and node stacks
    // between steps.
    self->_stack_states_top = self->_stack_states_len = 1;
    self->_stack_top = self->_stack_len = self->_stack_ast_top = self->_stack_ast_len = 0;
    return 0;
}

// ---- GC ----

int bup_traverse(PyObject* obj, visitproc visit, void* arg) {
    // The base type's fields come first. A nonzero result from a visit must be handed back at
    // once, as Py_VISIT does by itself.
    if (int r = parser_traverse(obj, visit, arg)) return r;
    BottomUpParserObject* self = as_bup(obj);
    Py_VISIT(self->_reductor_by_production);
    Py_VISIT(self->_goto_table);
    Py_VISIT(self->_action_table);
    Py_VISIT(self->_goto_table_optimized);
    Py_VISIT(self->_action_table_optimized);
    Py_VISIT(self->_stack);
    Py_VISIT(self->_stack_ast);
    Py_VISIT(self->_stack_states);
    Py_VISIT(self->_start_state);
    Py_VISIT(self->_current_syncronization_set);
    Py_VISIT(self->_view);
    // The native tables hold Python references of their own. Without these visits a cycle that
    // runs through them, such as a reductor that refers back to its parser, would not be
    // collected.
    if (NativeTables* t = self->native) {
        if (int r = t->goto_map.traverse(visit, arg)) return r;
        if (int r = t->action_map.traverse(visit, arg)) return r;
        Py_VISIT(t->goto_dict.get());
        Py_VISIT(t->action_dict.get());
        Py_VISIT(t->reductors.dict.get());
        if (int r = t->moments.traverse(visit, arg)) return r;
    }
    return 0;
}

// Serves the collector and, through gc_dealloc, the destruction of the object. Afterwards the
// fields are null, which is why the methods here test for null as well as for None.
int bup_clear(PyObject* obj) {
    BottomUpParserObject* self = as_bup(obj);
    drop_native(self);
    parser_clear(obj);
    Py_CLEAR(self->_reductor_by_production);
    Py_CLEAR(self->_goto_table);
    Py_CLEAR(self->_action_table);
    Py_CLEAR(self->_goto_table_optimized);
    Py_CLEAR(self->_action_table_optimized);
    Py_CLEAR(self->_stack);
    Py_CLEAR(self->_stack_ast);
    Py_CLEAR(self->_stack_states);
    Py_CLEAR(self->_start_state);
    Py_CLEAR(self->_current_syncronization_set);
    Py_CLEAR(self->_view);
    return 0;
}

// ---- reductors ----

int set_reductor(BottomUpParserObject* self, PyObject* production, PyObject* reductor) {
    if (!native::element_is(production, grammar.Production)) return -1;
    // Held across the assignment, because replacing an earlier reductor can run its finaliser, and
    // that may re-run __init__ and swap the dict.
    Ref reductors = Ref::borrow(self->_reductor_by_production);
    if (!reductors || !PyDict_Check(reductors.get())) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object does not support item assignment");
        return -1;
    }
    // The key is the production's hash as an int, the same number reduce uses to find the
    // reductor. Setting a reductor for a hash that is already present replaces the former one.
    Ref key = Ref::steal(PyLong_FromLongLong(reinterpret_cast<ProductionObject*>(production)->_hash));
    if (!key) return -1;
    return PyDict_SetItem(reductors.get(), key.get(), reductor);
}

// Refuses a reductor; `why` (built by the caller, with no exception set) says what is wrong.
int invalid_signature(const std::string& why) {
    // The exception must be raised first, since note_raised adds its text to the one that is
    // pending. The result is -1 so that callers can return it directly.
    PyErr_SetString(PyExc_ValueError, "invalid reductor function signature");
    native::note_raised(why +
                        "\nA reductor set on a parser is declared def reduce(view: ASTListView) -> AST: one "
                        "parameter, unannotated or annotated exactly ASTListView, and the result annotated "
                        "exactly AST (both from vantrel.common.types).");
    return -1;
}

// Whether `reductor` declares one parameter (unannotated or ASTListView) and returns AST.
int check_reductor_signature(PyObject* reductor) {
    Ref inspect = global(NATIVE_STR("inspect"));
    if (!inspect) return -1;
    // Something that is not callable, or a builtin without a signature, fails inside inspect, and
    // that exception passes through unchanged.
    Ref sig = Ref::steal(PyObject_CallMethodOneArg(inspect.get(), NATIVE_STR("signature"), reductor));
    if (!sig) return -1;
    Ref params = Ref::steal(PyObject_GetAttrString(sig.get(), "parameters"));
    if (!params) return -1;
    // inspect leaves out the bound first argument, so a bound method written as def reduce(self,
    // view) counts one parameter here and is accepted.
    Py_ssize_t n = PyObject_Length(params.get());
    if (n < 0) return -1;
    if (n != 1)
        return invalid_signature("The reductor's signature " + shown(sig.get(), false) + " has " + std::to_string(n) +
                                 " parameters; exactly one is expected.");
    Ref values = Ref::steal(PyObject_CallMethod(params.get(), "values", nullptr));
    if (!values) return -1;
    Ref listed = Ref::steal(PySequence_List(values.get()));
    if (!listed) return -1;
    // The length came from the mapping and this list from its values(), both of them Python calls,
    // so the list is measured again before item 0 is read.
    if (PyList_GET_SIZE(listed.get()) != 1)
        return invalid_signature("The reductor's signature " + shown(sig.get(), false) + " lists " +
                                 std::to_string(PyList_GET_SIZE(listed.get())) + " parameters; one is expected.");
    // A text annotation (postponed evaluation) never equals the class; the note says so.
    auto annotated = [](PyObject* a) {
        return shown(a, true) + (PyUnicode_Check(a) ? ", a text (as under from __future__ import annotations): "
                                                      "this check does not resolve texts"
                                                    : "");
    };
    Ref param = Ref::borrow(PyList_GET_ITEM(listed.get(), 0));
    Ref annotation = Ref::steal(PyObject_GetAttrString(param.get(), "annotation"));
    if (!annotation) return -1;
    Ref parameter_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_cls) return -1;
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter_cls.get(), "empty"));
    if (!empty) return -1;
    // inspect marks a missing annotation with the class Parameter.empty, so identity is the right
    // test. A parameter without annotation passes.
    if (annotation.get() != empty.get()) {
        // Equality, not a subclass test: an annotation naming a class derived from ASTListView is
        // refused. The comparison can run a metaclass's __eq__ and fail, hence the three-way
        // result.
        int eq = PyObject_RichCompareBool(annotation.get(), reinterpret_cast<PyObject*>(types.ASTListView), Py_EQ);
        if (eq < 0) return -1;
        if (!eq)
            return invalid_signature("The reductor's parameter in " + shown(sig.get(), false) + " is annotated " +
                                     annotated(annotation.get()) + "; ASTListView or no annotation is expected.");
    }
    Ref returns = Ref::steal(PyObject_GetAttrString(sig.get(), "return_annotation"));
    if (!returns) return -1;
    // The result has to be annotated, and exactly as AST. A reductor that builds a subclass node
    // still declares AST; reduce later accepts an instance of any subclass.
    int eq = PyObject_RichCompareBool(returns.get(), reinterpret_cast<PyObject*>(types.AST), Py_EQ);
    if (eq < 0) return -1;
    if (eq) return 0;
    // The signature is already refused at this point and this only chooses the wording. A failed
    // lookup is cleared so that invalid_signature starts with no exception set.
    Ref empty_return = Ref::steal(PyObject_GetAttrString(sig.get(), "empty"));
    if (!empty_return) PyErr_Clear();
    if (empty_return && returns.get() == empty_return.get())
        return invalid_signature("The reductor's result in " + shown(sig.get(), false) +
                                 " has no annotation; AST is expected.");
    return invalid_signature("The reductor's result in " + shown(sig.get(), false) + " is annotated " +
                             annotated(returns.get()) + "; AST is expected.");
}

int bup_ass_subscript(PyObject* obj, PyObject* production, PyObject* reductor) {
    // The slot serves both parser[production] = f and del parser[production]; a null value means
    // deletion.
    if (!reductor) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (!native::check_instance(production, grammar.Production, "production", false)) return -1;
    // Held because the signature check calls into inspect and may run script code, while the
    // caller only lends both objects.
    Ref hold_p = Ref::borrow(production), hold_r = Ref::borrow(reductor);
    if (check_reductor_signature(reductor) < 0) return -1;
    BottomUpParserObject* self = as_bup(obj);
    // The call goes through the ops table, so a type that publishes another table gets its own way
    // of storing reductors.
    return reinterpret_cast<const BottomUpParserOps*>(self->base.ops)->_set_reductor(self, production, reductor);
}

// ---- reset ----

PyObject* reset_method(PyObject* self, PyObject* args, PyObject* kwds);

// Readies the parser for another input. The tables, the registered reductors and the list objects
// stay; only the tops, the results, the error state and the contents of the node list and sets are
// put back.
int reset_body(BottomUpParserObject* self) {
    ParserObject& p = self->base;
    p._parsed = 0;
    native::assign(p._parse_tree, Ref::none());
    native::assign(p._ast, Ref::none());
    // Only the tops drop, while the lengths stay. Entries above a top remain in the lists until
    // push overwrites them.
    self->_stack_top = self->_stack_ast_top = 0;
    self->_stack_states_top = 1;
    // Lowering the tops outside a reduction goes with an epoch bump, here and in
    // end_recovery_mode. Code that moves the tops in a new place has to keep the two together.
    bump_epoch(self);
    Ref start = Ref::borrow(self->_start_state);
    // Worked out from the name again, so slot 0 gets the right state even if a script changed the
    // list. A cleared field is passed on as None.
    Ref index = Ref::steal(state_index(start ? start.get() : Py_None));
    if (!index) return -1;
    Ref states = Ref::borrow(self->_stack_states);
    if (!states || !PyList_Check(states.get())) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object does not support item assignment");
        return -1;
    }
    if (PyList_GET_SIZE(states.get()) == 0) {
        PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
        return -1;
    }
    // SetItem takes over the reference even when it fails, so the release needs no clean-up path.
    if (PyList_SetItem(states.get(), 0, index.release()) < 0) return -1;
    // Not in the reset of the stacks proper, but the node list follows the symbols on the
    // stack: a drawing parser would otherwise keep every earlier input's nodes, and a
    // reduction after drawing was switched on could take them as children.
    Ref nodes = Ref::borrow(self->base._parse_tree_nodes);
    // Assigning null to the whole range deletes the items and keeps the list object. A field that
    // holds no list is passed over here, unlike the two sets below.
    if (nodes && PyList_Check(nodes.get()) && PyList_SetSlice(nodes.get(), 0, PyList_GET_SIZE(nodes.get()), nullptr) < 0)
        return -1;
    Ref errors = Ref::borrow(p._errors);
    if (!errors || !PySet_Check(errors.get())) {
        native::err_none_attribute("clear");
        return -1;
    }
    // The set is emptied in place, so a caller that kept the set from the last parse sees it
    // become empty and must copy it beforehand to keep the records.
    if (PySet_Clear(errors.get()) < 0) return -1;
    self->_panic_mode = 0;
    Ref sync = Ref::borrow(self->_current_syncronization_set);
    if (!sync || !PySet_Check(sync.get())) {
        native::err_none_attribute("clear");
        return -1;
    }
    if (PySet_Clear(sync.get()) < 0) return -1;
    p._syntax_error = 0;
    return 0;
}

PyObject* reset_method(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("reset", args, kwds)) return nullptr;
    return reset_body(as_bup(self)) < 0 ? nullptr : native::none_ref();
}

// Entry for native callers, who would otherwise miss a reset defined in a Python subclass. When
// that override calls super().reset(), it reaches reset_method, which runs reset_body directly and
// so cannot loop back here.
int reset_slot(ParserObject* self) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("reset"),
                                      reinterpret_cast<const void*>(reset_method), &fn);
    if (found < 0) return -1;
    if (found) return native::call_override(fn) ? 0 : -1;
    return reset_body(reinterpret_cast<BottomUpParserObject*>(self));
}

// Only assignment is filled in, so len(parser) and reading parser[production] raise TypeError.
PyMappingMethods bup_mapping = {nullptr, nullptr, bup_ass_subscript};

PyMethodDef bup_methods[] = {
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reset_method)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr}};

// A getter instead of a member entry, so that scripts see True or False and not the stored number.
PyObject* get_panic_mode(PyObject* self, void*) { return PyBool_FromLong(as_bup(self)->_panic_mode); }

PyGetSetDef bup_getset[] = {
    {"_panic_mode", get_panic_mode, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// READONLY stops rebinding the attribute, not changes to the list, dict or set it hands out. The
// native code therefore checks sizes and item types again each time it reads them.
#define MEMBER(name, kind) {#name, kind, offsetof(BottomUpParserObject, name), READONLY, nullptr}

PyMemberDef bup_members[] = {
    MEMBER(_reductor_by_production, T_OBJECT),
    MEMBER(_goto_table, T_OBJECT),
    MEMBER(_action_table, T_OBJECT),
    MEMBER(_goto_table_optimized, T_OBJECT),
    MEMBER(_action_table_optimized, T_OBJECT),
    MEMBER(_stack, T_OBJECT),
    MEMBER(_stack_ast, T_OBJECT),
    MEMBER(_stack_states, T_OBJECT),
    MEMBER(_start_state, T_OBJECT),
    MEMBER(_current_syncronization_set, T_OBJECT),
    MEMBER(_view, T_OBJECT),
    MEMBER(_stack_top, T_INT),
    MEMBER(_stack_len, T_INT),
    MEMBER(_stack_ast_top, T_INT),
    MEMBER(_stack_ast_len, T_INT),
    MEMBER(_stack_states_top, T_INT),
    MEMBER(_stack_states_len, T_INT),
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// The order has to follow the struct: the nested entries of the base parser come first, then the
// entries that only a bottom-up parser has.
const BottomUpParserOps bottom_up_ops = {
    {try_parse, reset_slot, set_draw_slot}, start_recovery_mode, end_recovery_mode, set_reductor};

int ready_bottom_up_parser() {
    PyTypeObject& t = BottomUpParserType;
    t.tp_name = "vantrel.parser.parser.BottomUpParser";
    t.tp_basicsize = sizeof(BottomUpParserObject);
    t.tp_base = &ParserType;
    t.tp_dealloc = native::gc_dealloc<bup_clear>;
    t.tp_as_mapping = &bup_mapping;
    // HAVE_GC goes together with the traverse, clear and dealloc slots. BASETYPE allows Python
    // subclasses, the reason reset_slot looks for an override.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = bup_traverse;
    t.tp_clear = bup_clear;
    t.tp_methods = bup_methods;
    t.tp_members = bup_members;
    t.tp_getset = bup_getset;
    t.tp_init = bup_init;
    t.tp_new = bup_new;
    // The slots must be complete before this call, which fills the gaps from ParserType. The ops
    // table is published only for a type that is ready.
    if (PyType_Ready(&t) < 0) return -1;
    return native::publish_ops(&t, &bottom_up_ops);
}

}  // namespace parser_detail
