// AST, ErrorAST, Token and ASTListView.
#include "vantrel/common/types_internal.hpp"
#include "native/notes.hpp"

using native::Ref;

namespace types_impl {

// Defines Python types for tree nodes and for a view over a range of nodes in another container.
// Creation has two steps: a tp_new function fills the fields with None and zeros and sets an
// operation table, then a constructor body checks the arguments and stores them. Native callers
// reach a node's children through that table, which gives way to a script override, while scripts
// reach them through an ordinary method; both end in the same body. Views keep only a container
// and two bounds, and read it afresh on each access. ready_nodes has to run before the types can
// be used.
PyTypeObject ASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ErrorASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject TokenClass = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ASTListViewType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

ASTObject* as_ast(PyObject* o) { return reinterpret_cast<ASTObject*>(o); }
TokenObject* as_token(PyObject* o) { return reinterpret_cast<TokenObject*>(o); }
ErrorASTObject* as_error_ast(PyObject* o) { return reinterpret_cast<ErrorASTObject*>(o); }
ASTListViewObject* as_view(PyObject* o) { return reinterpret_cast<ASTListViewObject*>(o); }

// Methods registered with METH_KEYWORDS take three arguments, while the method table holds
// two-argument pointers. The cast is sound only because the flags in the table make the
// interpreter call with all three, so keep the flags and the signature in step.
template <class F>
PyCFunction method(F* f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// ---- AST: children, two doors ----

PyObject* ast_children_method(PyObject* self, PyObject* args, PyObject* kwds);
// Both methods are declared ahead of their bodies because the operation tables below name them as
// template arguments.
PyObject* token_children_method(PyObject* self, PyObject* args, PyObject* kwds);

// A plain node has no children of its own to give; a script subclass has to override the method,
// otherwise the caller gets NotImplementedError.
PyObject* ast_children_body(ASTObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// Tokens are leaves. Each call makes a new list, so a caller that changes its result doesn't
// affect later calls.
PyObject* token_children_body(ASTObject*) { return PyList_New(0); }

// The slot: a script override runs and its result is checked; otherwise our body.
template <PyObject* (*Method)(PyObject*, PyObject*, PyObject*), PyObject* (*Body)(ASTObject*)>
PyObject* children_slot(ASTObject* self) {
    Ref fn;
    // Three outcomes: negative is a failed lookup, zero means no override and runs Body, positive
    // leaves the override in fn. Method is passed so that the lookup can tell our own method from
    // a script's.
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("children"),
                                      reinterpret_cast<const void*>(Method), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_list(native::call_override(fn));
    return Body(self);
}

const ASTOps ast_ops = {children_slot<ast_children_method, ast_children_body>};
// A separate object with the same contents, so ErrorAST has a table address of its own to publish.
// It has to stay below ast_ops, from which it is copied.
const ASTOps error_ast_ops = ast_ops;
const ASTOps token_ops = {children_slot<token_children_method, token_children_body>};

PyObject* ast_children_method(PyObject* self, PyObject* args, PyObject* kwds) {
    // A script calling this method has already gone through Python's attribute lookup, so it runs
    // the body directly. Going through the slot here would find the override again, and an
    // override that calls super().children() would recurse without end.
    if (!native::no_args("children", args, kwds)) return nullptr;
    return ast_children_body(as_ast(self));
}

PyObject* token_children_method(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("children", args, kwds)) return nullptr;
    return token_children_body(as_ast(self));
}

// ---- AST: construction ----

// Fields before the constructor: None and zeros, and the class's operation table.
PyObject* alloc_node(PyTypeObject* type, const ASTOps* ops) {
    // tp_alloc returns zeroed memory, so the positions start at 0 and _is_error at false. The
    // table is set here and not in the constructor, so a subclass whose __init__ never reaches
    // ours still has working operations.
    auto* self = as_ast(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = ops;
    self->_symbol = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

PyObject* ast_new(PyTypeObject* type, PyObject*, PyObject*) { return alloc_node(type, &ast_ops); }

PyObject* error_ast_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = alloc_node(type, &error_ast_ops);
    // Between the allocation and this line _errors is null, which the collector's visit and clear
    // macros accept.
    if (self) as_error_ast(self)->_errors = native::none_ref();
    return self;
}

PyObject* token_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = alloc_node(type, &token_ops);
    if (self) {
        as_token(self)->_text = native::none_ref();
        as_token(self)->_type = native::none_ref();
    }
    return self;
}

// Converts four consecutive arguments in the order start line, start column, end line, end column.
// On failure some of out may already be written, so callers must drop it and return the error.
bool to_positions(PyObject* const* a, int32_t* out) {
    for (int i = 0; i < 4; ++i)
        if (!native::to_int32(a[i], &out[i])) return false;
    return true;
}

namespace {

// A node that ends before it starts mostly took its span from a reductor's view that holds an
// empty production's placeholder node.
void note_reversed_span(const int32_t* p) {
    // Compares line first and column only on equal lines. A span of 3, 5, 1, 1 is reversed because
    // 1 < 3; a span of 3, 5, 3, 5 is empty but not reversed, so it gets no note.
    const bool reversed = p[2] < p[0] || (p[2] == p[0] && p[3] < p[1]);
    if (p[0] < 0 || p[1] < 0 || !reversed) return;  // refused for another reason
    auto at = [](int32_t line, int32_t column) {
        return "(" + std::to_string(line) + ", " + std::to_string(column) + ")";
    };
    native::note_raised("The node would start at " + at(p[0], p[1]) + " and end at " + at(p[2], p[3]) +
                        ", before its start. A node that takes its span from its reductor's view "
                        "must leave an empty production's placeholder node (such as "
                        "AST(None, 1, 0, 1, 1)) out of that span.");
}

}  // namespace

// Checks and stores what the AST constructor stores; `p` holds the four positions.
bool ast_store(ASTObject* self, PyObject* symbol, const int32_t* p, bool is_error) {
    // The span is checked before any field is written, so a refused call leaves an already
    // initialised node as it was.
    if (!check_span(p[0], p[1], p[2], p[3])) {
        note_reversed_span(p);
        return false;
    }
    native::assign_borrowed(self->_symbol, symbol);
    self->_is_error = is_error;
    self->_start_line = p[0];
    self->_start_column = p[1];
    self->_end_line = p[2];
    self->_end_column = p[3];
    return true;
}

const native::Params<5> ast_params{"__init__", {"symbol", "start_line", "start_column", "end_line", "end_column"}};

int ast_body(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t p[4];
    // The positions sit at a[1] to a[4]. They are converted before the symbol is checked, so when
    // both are wrong the caller sees the error about the position.
    if (!to_positions(&a[1], p)) return -1;
    if (!native::check_instance(a[0], &SymbolType, "symbol", true)) return -1;
    return ast_store(as_ast(self), a[0], p, false) ? 0 : -1;
}

const native::Params<6> error_ast_params{
    "__init__", {"symbol", "start_line", "start_column", "end_line", "end_column", "errors"}};

int error_ast_body(PyObject* self, std::array<PyObject*, 6>& a) {
    int32_t p[4];
    if (!to_positions(&a[1], p)) return -1;
    if (!native::check_instance(a[0], &SymbolType, "symbol", true)) return -1;
    // The error set is checked before ast_store, since after that call the base fields are already
    // changed and a refusal would leave the node half updated.
    if (!native::check_set(a[5], "errors", true)) return -1;
    if (!ast_store(as_ast(self), a[0], p, true)) return -1;
    native::assign_borrowed(as_error_ast(self)->_errors, a[5]);
    return 0;
}

const native::Params<5> token_params{"__init__", {"text", "type_", "symbol", "line", "column"}};

int token_body(PyObject* self, std::array<PyObject*, 5>& a) {
    PyObject *text = a[0], *kind = a[1], *symbol = a[2];
    int32_t line, column;
    if (!native::to_int32(a[3], &line) || !native::to_int32(a[4], &column)) return -1;
    if (!native::check_str(text, "text", true) || !native::check_instance(symbol, &SymbolType, "symbol", true))
        return -1;
    Ref token_type = global(NATIVE_STR("TokenType"));
    if (!token_type) return -1;
    // The test is on the class of the argument, so type_ must be an instance whose class derives
    // from TokenType. Passing such a class itself tests its metaclass instead.
    int sub = is_subclass(Py_TYPE(kind), token_type.get());
    if (sub < 0) return -1;
    if (!sub) {
        PyErr_SetString(PyExc_ValueError, "type_ parameter must be a subclass of TokenType");
        return -1;
    }
    // None gets past the string check above and has to be stopped here, because
    // PyUnicode_GET_LENGTH below may only be used on a real str.
    if (text == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    int64_t end = int64_t(column) + PyUnicode_GET_LENGTH(text);
    // Hand on to the next constructor; when that is AST's own, run it without the call.
    if (native::next_definer_is(self, &TokenClass, &ASTType, NATIVE_STR("__init__"))) {
        // Only the direct path narrows the end itself, so it needs this range check. The other
        // path passes the full 64-bit value on as a Python integer and leaves the conversion to
        // the next constructor.
        if (end > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
            return -1;
        }
        int32_t p[4] = {line, column, line, static_cast<int32_t>(end)};
        if (!ast_store(as_ast(self), symbol, p, false)) return -1;
    } else {
        // The arguments follow the order of AST's constructor: symbol, start line, start column,
        // end line, end column. The format codes must match the C types, with L for the 64-bit
        // end.
        Ref next_args = Ref::steal(Py_BuildValue("(OiiiL)", symbol, line, column, line, static_cast<long long>(end)));
        if (!next_args || native::call_super_init(self, &TokenClass, next_args.get()) < 0) return -1;
    }
    // Stored last, so a failure in the next constructor leaves the token's earlier text and type
    // in place.
    native::assign_borrowed(as_token(self)->_text, text);
    native::assign_borrowed(as_token(self)->_type, kind);
    return 0;
}

// ---- AST: lifecycle ----

int ast_traverse(PyObject* self, visitproc visit, void* arg) {
    // Traverse and clear must cover the same fields. A reference that is not visited hides a cycle
    // from the collector, and one that is not cleared leaks, since ready_node_type hands the clear
    // function to the deallocator as well.
    Py_VISIT(as_ast(self)->_symbol);
    return 0;
}

int ast_clear(PyObject* self) {
    Py_CLEAR(as_ast(self)->_symbol);
    return 0;
}

int error_ast_traverse(PyObject* self, visitproc visit, void* arg) {
    // Subclasses visit their own fields and then chain to the base, which alone knows about
    // _symbol.
    Py_VISIT(as_error_ast(self)->_errors);
    return ast_traverse(self, visit, arg);
}

int error_ast_clear(PyObject* self) {
    Py_CLEAR(as_error_ast(self)->_errors);
    return ast_clear(self);
}

int token_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_token(self)->_text);
    Py_VISIT(as_token(self)->_type);
    return ast_traverse(self, visit, arg);
}

int token_clear(PyObject* self) {
    Py_CLEAR(as_token(self)->_text);
    Py_CLEAR(as_token(self)->_type);
    return ast_clear(self);
}

// ---- AST: text form and properties ----

// The text of the node's symbol; a symbol without text makes the interpreter raise its
// TypeError for a text conversion that gave no str. A node without a symbol (a reductor's
// own node, a token the callback gave none) reads as its class and span, `<Value 1:1-1:12>`,
// so that it prints in lists, debuggers and failed assertions.
PyObject* ast_str(PyObject* self) {
    ASTObject* node = as_ast(self);
    PyObject* symbol = node->_symbol;
    if (symbol && PyObject_TypeCheck(symbol, &SymbolType)) {
        PyObject* text = reinterpret_cast<SymbolObject*>(symbol)->_symbol;
        // When the symbol has no text this returns None from a slot that must give a str, and the
        // interpreter turns that into the TypeError.
        return Py_NewRef(text ? text : Py_None);
    }
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U %d:%d-%d:%d>", name.get(), node->_start_line, node->_start_column,
                                node->_end_line, node->_end_column);
}

PyObject* get_symbol(PyObject* self, void*) {
    PyObject* s = as_ast(self)->_symbol;
    // The field is null, not None, once the collector has cleared the node, so the getters turn
    // null back into None.
    return Py_NewRef(s ? s : Py_None);
}

PyObject* get_is_error(PyObject* self, void*) { return PyBool_FromLong(as_ast(self)->_is_error); }
PyObject* get_start_position(PyObject* self, void*) {
    return position(as_ast(self)->_start_line, as_ast(self)->_start_column);
}
PyObject* get_end_position(PyObject* self, void*) {
    return position(as_ast(self)->_end_line, as_ast(self)->_end_column);
}

// Reads an assigned position: a sequence of exactly two integers.
bool read_position(PyObject* v, int32_t* line, int32_t* column) {
    if (PyTuple_Check(v) || PyList_Check(v)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        // The size is checked before the items are touched, because the macros below do no bounds
        // checking.
        if (n != 2) {
            PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", Py_ssize_t(2), n);
            return false;
        }
        // Hold the items: an item's __int__ may change a list.
        Ref first = Ref::borrow(PySequence_Fast_ITEMS(v)[0]), second = Ref::borrow(PySequence_Fast_ITEMS(v)[1]);
        return native::to_int32(first.get(), line) && native::to_int32(second.get(), column);
    }
    if (!PySequence_Check(v)) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s", Py_ssize_t(2), Py_TYPE(v)->tp_name);
        return false;
    }
    // For other sequences the size and the items come from calls that may run script code, so each
    // result is checked. Both items are fetched before either is converted.
    Py_ssize_t n = PySequence_Size(v);
    if (n < 0) return false;
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", Py_ssize_t(2), n);
        return false;
    }
    Ref first = Ref::steal(PySequence_GetItem(v, 0));
    if (!first) return false;
    Ref second = Ref::steal(PySequence_GetItem(v, 1));
    return second && native::to_int32(first.get(), line) && native::to_int32(second.get(), column);
}

int set_start_position(PyObject* self, PyObject* v, void*) {
    // A null value means the script used del on the attribute, which is refused.
    if (!v) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int32_t line, column;
    if (!read_position(v, &line, &column)) return -1;
    // The node's other end is read only after read_position, whose conversions may run script
    // code, so the checks below use current values.
    ASTObject* node = as_ast(self);
    if (line < 0 || column < 0) {
        PyErr_SetString(PyExc_ValueError, "start_line and start_column must be non-negative values");
        return -1;
    }
    if (node->_end_line < line) {
        PyErr_SetString(PyExc_ValueError, "end_line cannot be less than start_line");
        return -1;
    }
    // On a single line the start must lie strictly before the end. This makes the order of
    // assignments matter: to move a node from 1:0-1:5 to 1:7-1:9, set the end first, since a start
    // of 1:7 is refused while the end is still 1:5.
    if (line == node->_end_line && column >= node->_end_column) {
        PyErr_SetString(PyExc_ValueError, "start_column must be less than end_column");
        return -1;
    }
    node->_start_line = line;
    node->_start_column = column;
    return 0;
}

int set_end_position(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int32_t line, column;
    if (!read_position(v, &line, &column)) return -1;
    ASTObject* node = as_ast(self);
    // Checked against the current start, so moving a node backwards past its old start needs the
    // opposite order: first the start, then the end.
    if (line < node->_start_line) {
        PyErr_SetString(PyExc_ValueError, "end_line cannot be less than start_line");
        return -1;
    }
    if (line == node->_start_line && node->_start_column >= column) {
        PyErr_SetString(PyExc_ValueError, "start_column must be less than end_column");
        return -1;
    }
    node->_end_line = line;
    node->_end_column = column;
    return 0;
}

PyObject* get_text(PyObject* self, void*) {
    PyObject* t = as_token(self)->_text;
    return Py_NewRef(t ? t : Py_None);
}

PyObject* get_type(PyObject* self, void*) {
    PyObject* t = as_token(self)->_type;
    return Py_NewRef(t ? t : Py_None);
}

// Entries without a setter are read-only to scripts. The two positions can be assigned, and their
// setters repeat the ordering checks because the constructor is not involved.
PyGetSetDef ast_getset[] = {
    {"symbol", get_symbol, nullptr, nullptr, nullptr},
    {"start_position", get_start_position, set_start_position, nullptr, nullptr},
    {"end_position", get_end_position, set_end_position, nullptr, nullptr},
    {"is_error", get_is_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef token_getset[] = {
    {"text", get_text, nullptr, nullptr, nullptr},
    {"type", get_type, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef ast_methods[] = {
    {"children", method(ast_children_method), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef token_methods[] = {
    {"children", method(token_children_method), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---- ASTListView ----

PyObject* view_get(ASTListViewObject* self, int32_t idx) {
    // The width is computed in 64 bits so that extreme bounds cannot overflow. With a start of 2
    // and an end of 5, indexes 0 to 2 are accepted and 3 is refused. A negative index is refused
    // too, unlike in a list.
    if (idx < 0 || int64_t(idx) >= int64_t(self->_end) - int64_t(self->_start)) {
        PyErr_SetString(PyExc_IndexError, "ASTListView index out of range");
        return nullptr;
    }
    PyObject* data = self->_data;
    // A new view has equal bounds and fails the range check above, so this is reached only when
    // the bounds were set without a container.
    if (!data || data == Py_None) {
        native::err_none_subscript();
        return nullptr;
    }
    int64_t at = int64_t(self->_start) + idx;
    Ref item;
    if (PyList_Check(data)) {
        // The list's own indexing: a negative position counts from the end.
        Py_ssize_t n = PyList_GET_SIZE(data);
        // Only a negative _start leads here: with a start of -3, index 0 and a list of 5 elements,
        // the position becomes 2. The second test catches positions that are still outside, since
        // PyList_GET_ITEM checks nothing.
        if (at < 0) at += n;
        if (at < 0 || at >= n) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return nullptr;
        }
        item = Ref::borrow(PyList_GET_ITEM(data, at));
    } else {
        Ref key = Ref::steal(PyLong_FromLongLong(at));
        if (!key) return nullptr;
        item = Ref::steal(PyObject_GetItem(data, key.get()));
        if (!item) return nullptr;
    }
    // The view never inspects its container as a whole, so each element's class is checked as it
    // is read. The result is handed over as a new reference.
    if (!native::element_is(item.get(), &ASTType, true)) return nullptr;
    return item.release();
}

int32_t view_size(ASTListViewObject* self) {
    // The subtraction is done unsigned because signed overflow is undefined; unsigned arithmetic
    // wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(self->_end) - static_cast<uint32_t>(self->_start));
}

const ASTListViewOps view_ops = {view_get, view_size};

PyObject* view_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_view(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &view_ops;
    // The bounds stay zero from the allocation, so a view that has not been pointed at anything
    // has length 0.
    self->_data = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

// Arguments are ignored: the owner points the view after making it.
int view_init(PyObject*, PyObject*, PyObject*) { return 0; }

int view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_view(self)->_data);
    return 0;
}

int view_clear(PyObject* self) {
    Py_CLEAR(as_view(self)->_data);
    return 0;
}

Py_ssize_t view_len(PyObject* self) { return as_view(self)->ops->_size(as_view(self)); }

PyObject* view_subscript(PyObject* self, PyObject* idx) {
    int32_t i;
    // Square brackets use this mapping slot in preference to the sequence slot, so view[-1]
    // arrives here unadjusted and ends in the IndexError of view_get.
    if (!native::to_int32(idx, &i)) return nullptr;
    return as_view(self)->ops->_get(as_view(self), i);
}

// Iteration indexes from 0 upward until the IndexError.
PyObject* view_item(PyObject* self, Py_ssize_t i) {
    // Narrowing must come after this test: an index of 2147483648 would otherwise turn negative.
    if (i > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return nullptr;
    }
    return as_view(self)->ops->_get(as_view(self), static_cast<int32_t>(i));
}

// The view has no iterator of its own, so Python falls back on the item function here. Each step
// reads the bounds and the container again, so changes made during a loop show up in it.
PySequenceMethods view_sequence = {view_len, nullptr, nullptr, view_item};
PyMappingMethods view_mapping = {view_len, view_subscript, nullptr};

template <class C, inquiry Clear>
int ready_node_type(PyTypeObject& t, const char* name, size_t size, PyTypeObject* base, newfunc new_,
                    traverseproc traverse, PyGetSetDef* getset, PyMethodDef* methods) {
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_base = base;
    t.tp_dealloc = native::gc_dealloc<Clear>;  // each class releases its own fields
    t.tp_repr = ast_str;
    t.tp_str = ast_str;
    // Py_TPFLAGS_BASETYPE lets scripts derive from these types, which is why the children slot and
    // the token constructor look for overrides. Py_TPFLAGS_HAVE_GC requires the traverse function
    // set below.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = traverse;
    t.tp_clear = Clear;
    t.tp_getset = getset;
    t.tp_methods = methods;
    C::install(t);
    // Set after install so that new_ is the allocator in place when the type is readied.
    // PyType_Ready comes last because it builds the type's dictionary and inherited slots from
    // what has been filled in by then.
    t.tp_new = new_;
    return PyType_Ready(&t);
}

}  // namespace

int ready_nodes() {
    // AST has to be ready first, since the next two types name it as their base and PyType_Ready
    // takes inherited slots from the base. Each operation table is published only once its type is
    // ready, and the first failure stops the sequence.
    if (ready_node_type<Ctor<5, ast_params, ast_body>, ast_clear>(
            ASTType, "vantrel.common.types.AST", sizeof(ASTObject), nullptr, ast_new,
                        ast_traverse, ast_getset, ast_methods) < 0 ||
        native::publish_ops(&ASTType, &ast_ops) < 0)
        return -1;
    // No attribute or method table of its own: symbol, positions, is_error and children are found
    // through the base. The size and the clear function must be its own, because of the extra
    // field.
    if (ready_node_type<Ctor<6, error_ast_params, error_ast_body>, error_ast_clear>(
            ErrorASTType, "vantrel.common.types.ErrorAST", sizeof(ErrorASTObject), &ASTType, error_ast_new, error_ast_traverse, nullptr, nullptr) < 0 ||
        native::publish_ops(&ErrorASTType, &error_ast_ops) < 0)
        return -1;
    if (ready_node_type<Ctor<5, token_params, token_body>, token_clear>(
            TokenClass, "vantrel.common.types.Token", sizeof(TokenObject), &ASTType, token_new, token_traverse, token_getset, token_methods) < 0 ||
        native::publish_ops(&TokenClass, &token_ops) < 0)
        return -1;

    PyTypeObject& v = ASTListViewType;
    v.tp_name = "vantrel.common.types.ASTListView";
    v.tp_basicsize = sizeof(ASTListViewObject);
    v.tp_dealloc = native::gc_dealloc<view_clear>;
    v.tp_as_sequence = &view_sequence;
    v.tp_as_mapping = &view_mapping;
    v.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    v.tp_traverse = view_traverse;
    v.tp_clear = view_clear;
    v.tp_init = view_init;
    v.tp_new = view_new;
    if (PyType_Ready(&v) < 0) return -1;
    return native::publish_ops(&ASTListViewType, &view_ops);
}

}  // namespace types_impl
