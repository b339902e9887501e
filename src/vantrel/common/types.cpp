// vantrel.common.types: the module, and Symbol.
#include "vantrel/common/types_internal.hpp"

using native::Ref;

namespace types_impl {

PyTypeObject SymbolType = {PyVarObject_HEAD_INIT(nullptr, 0)};
native::Sha256 sha256;

namespace {
PyObject* module_dict = nullptr;  // the module lives as long as the process
}

// The name is looked up anew on each call, so a script that rebinds it in the module is seen. A
// missing name, or a call before exec_types has set module_dict, gives an empty Ref with an
// exception pending.
Ref global(PyObject* name) {
    PyObject* v = module_dict ? PyDict_GetItemWithError(module_dict, name) : nullptr;
    if (!v && !PyErr_Occurred()) native::err_name_not_defined(name);
    return Ref::borrow(v);
}

namespace {

SymbolObject* as_symbol(PyObject* o) { return reinterpret_cast<SymbolObject*>(o); }

PyObject* symbol_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_symbol(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // tp_alloc zeroes the hash and the flags; the text is set to None so that a Symbol whose
    // __init__ never ran still has an object there.
    self->_symbol = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

// Only `symbol` is required. An omitted flag arrives as null in symbol_body and counts as false.
const native::Params<3> symbol_params{"__init__", {"symbol", "is_terminal", "is_epsilon"}, 1};

int symbol_body(PyObject* o, std::array<PyObject*, 3>& a) {
    bool terminal = false, epsilon = false;
    // Truth tests can run a script's __bool__ and fail, so they are done before the object is
    // touched.
    if (a[1] && !native::truth(a[1], &terminal)) return -1;
    if (a[2] && !native::truth(a[2], &epsilon)) return -1;
    PyObject* text = a[0];
    if (!native::check_str(text, "symbol", true)) return -1;

    // "id" as a terminal gives "id-True-False". None and the string "None" produce the same text
    // and so the same hash, but same_text still keeps the two symbols unequal.
    std::string hash_text;
    if (text == Py_None) hash_text = "None";
    else if (!native::append_utf8(hash_text, text)) return -1;
    hash_text += terminal ? "-True" : "-False";
    hash_text += epsilon ? "-True" : "-False";
    int32_t h;
    if (!content_hash(hash_text, &h)) return -1;

    SymbolObject* self = as_symbol(o);
    // The steps above that can fail work on locals, so an error in the flags, the text or the hash
    // leaves an already built symbol unchanged.
    self->_hash = h;
    native::assign_borrowed(self->_symbol, text);
    self->_is_terminal = terminal;
    // By this point the hash, text and terminal flag are stored; a rejected epsilon leaves them in
    // place and _is_epsilon at its former value. An epsilon symbol must be given is_terminal as
    // true explicitly, since the default is false.
    if (epsilon && !terminal) {
        PyErr_SetString(PyExc_ValueError, "A symbol only can be epsilon if its a terminal symbol");
        return -1;
    }
    self->_is_epsilon = epsilon;
    return 0;
}

int symbol_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_symbol(o)->_symbol);
    return 0;
}

int symbol_clear(PyObject* o) {
    // The field is null after this, which is why same_text and symbol_str accept null.
    Py_CLEAR(as_symbol(o)->_symbol);
    return 0;
}

// Two texts: the same object, or two str of equal content; None equals only None.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (!a || !b || !PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

PyObject* symbol_richcompare(PyObject* o, PyObject* other, int op) {
    // Symbols have no order: `<` and its kin end in a TypeError unless the other operand handles
    // them.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool eq = false;
    // Subclass instances are compared by the same three fields. An object that is not a Symbol
    // gives a plain "not equal" instead of NotImplemented, so its own __eq__ is not asked in turn.
    if (PyObject_TypeCheck(other, &SymbolType)) {
        SymbolObject *a = as_symbol(o), *b = as_symbol(other);
        eq = same_text(a->_symbol, b->_symbol) && a->_is_terminal == b->_is_terminal &&
             a->_is_epsilon == b->_is_epsilon;
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// The hash is the one stored by __init__ and is not recomputed. It is built from the same text and
// flags that equality compares, so equal symbols hash alike, as dicts and sets need.
Py_hash_t symbol_hash(PyObject* o) { return native::py_hash(as_symbol(o)->_hash); }

// The stored text itself; a None text makes the interpreter raise its TypeError.
PyObject* symbol_str(PyObject* o) {
    PyObject* text = as_symbol(o)->_symbol;
    return Py_NewRef(text ? text : Py_None);
}

PyObject* get_symbol(PyObject* o, void*) { return symbol_str(o); }
PyObject* get_is_terminal(PyObject* o, void*) { return PyBool_FromLong(as_symbol(o)->_is_terminal); }
PyObject* get_is_epsilon(PyObject* o, void*) { return PyBool_FromLong(as_symbol(o)->_is_epsilon); }

PyGetSetDef symbol_getset[] = {
    {"symbol", get_symbol, nullptr, nullptr, nullptr},
    {"is_terminal", get_is_terminal, nullptr, nullptr, nullptr},
    {"is_epsilon", get_is_epsilon, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int ready_symbol() {
    PyTypeObject& t = SymbolType;
    t.tp_name = "vantrel.common.types.Symbol";
    t.tp_basicsize = sizeof(SymbolObject);
    t.tp_dealloc = native::gc_dealloc<symbol_clear>;
    // repr and str share one function, so a symbol prints as its bare text, without quotes or
    // class name.
    t.tp_repr = symbol_str;
    t.tp_hash = symbol_hash;
    t.tp_str = symbol_str;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = symbol_traverse;
    t.tp_clear = symbol_clear;
    t.tp_richcompare = symbol_richcompare;
    t.tp_getset = symbol_getset;
    Ctor<3, symbol_params, symbol_body>::install(t);
    t.tp_new = symbol_new;
    return PyType_Ready(&t);
}

namespace {

int exec_types(PyObject* module) {
    // This comes first because `global` finds names through this dict. PyModule_GetDict returns a
    // borrowed reference, valid as long as the module lives.
    module_dict = PyModule_GetDict(module);
    if (sha256.bind(module) < 0) return -1;
    if (native::import_names(module, "vantrel.common.enums", {"TokenType", "ErrorType"}) < 0) return -1;
    if (ready_symbol() < 0 || ready_nodes() < 0 || ready_errors() < 0) return -1;
    // All types listed here must have been made ready by the calls above before they are added to
    // the module.
    PyTypeObject* order[] = {&SymbolType,        &ASTType,           &ErrorClass,       &LexicalErrorType,
                             &SyntaxErrorType,   &SemanticErrorType, &RuntimeErrorType, &ErrorASTType,
                             &ASTListViewType,   &TokenClass};
    for (PyTypeObject* t : order)
        if (native::add_type(module, t) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace types_impl

NATIVE_MODULE(types, kTypesModule, nullptr, nullptr, types_impl::exec_types)
