// The error records: Error, LexicalError, SyntaxError, SemanticError, RuntimeError.
#include <cstdio>
#include "vantrel/common/types_internal.hpp"

using native::Ref;

namespace types_impl {

// Defines the Python error records: a general type, three that differ only in the kind they fix,
// and one that also carries a stack trace. Each specialised constructor converts its arguments,
// looks up its kind and passes on to the general constructor, directly or through Python when
// another class's constructor sits between. The general one checks everything, computes a hash
// from the content and only then stores the fields. Comparison, hashing and text are shared by all
// five types, and ready_errors must run before any of them is used.
PyTypeObject ErrorClass = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject LexicalErrorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject SyntaxErrorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject SemanticErrorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RuntimeErrorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

ErrorObject* as_error(PyObject* o) { return reinterpret_cast<ErrorObject*>(o); }
RuntimeErrorObject* as_runtime(PyObject* o) { return reinterpret_cast<RuntimeErrorObject*>(o); }

// The text form of a kind: formatting it with an empty format.
Ref kind_text(PyObject* kind) {
    // A null kind is formatted as None. An empty Ref means that making or formatting the text
    // failed, so callers must test it before use.
    Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
    if (!empty) return Ref();
    return Ref::steal(PyObject_Format(kind ? kind : Py_None, empty.get()));
}

// Checks and stores what the Error constructor stores; positions already converted.
bool error_store(ErrorObject* self, PyObject* kind, const int32_t* p, PyObject* msg) {
    if (!native::check_str(msg, "msg", true)) return false;
    Ref error_type = global(NATIVE_STR("ErrorType"));
    if (!error_type) return false;
    // The kind may be a member of ErrorType or a str that ErrorType contains. A value of another
    // sort gives a TypeError, and a str that is not contained gives a ValueError.
    int member = is_instance(kind, error_type.get());
    if (member < 0) return false;
    bool is_str = PyUnicode_Check(kind);
    if (!member && !is_str) {
        PyErr_SetString(PyExc_TypeError, "type_ must be a member of ErrorType");
        return false;
    }
    if (is_str) {
        int in = PySequence_Contains(error_type.get(), kind);
        if (in < 0) return false;
        if (!in) {
            PyErr_SetString(PyExc_ValueError, "type_ must be a member of ErrorType");
            return false;
        }
    }
    if (!check_span(p[0], p[1], p[2], p[3])) return false;
    // A str is replaced by what ErrorType gives for it, so records made from the name and from the
    // member hold the same kind. The str path also applies to a member that is itself a str.
    Ref resolved = is_str ? Ref::steal(PyObject_GetItem(error_type.get(), kind)) : Ref::borrow(kind);
    if (!resolved) return false;

    Ref text = kind_text(resolved.get());
    if (!text) return false;
    std::string hash_text;
    if (!native::append_utf8(hash_text, text.get())) return false;
    // Positions 1, 0, 1, 5 give "-1-0-1-5-". Four 32-bit numbers need at most 11 characters each,
    // so with five dashes and the terminator 50 bytes are enough.
    char digits[64];
    std::snprintf(digits, sizeof digits, "-%d-%d-%d-%d-", p[0], p[1], p[2], p[3]);
    hash_text += digits;
    // A missing message and the message "None" hash alike. That is only a collision, since
    // same_msg still tells them apart.
    if (msg == Py_None) hash_text += "None";
    else if (!native::append_utf8(hash_text, msg)) return false;
    int32_t h;
    if (!content_hash(hash_text, &h)) return false;

    // Every step that can fail lies above this line, so a refused call leaves the record unchanged
    // and the stored hash never disagrees with the stored fields.
    native::assign(self->_type, std::move(resolved));
    self->_hash = h;
    self->_start_line = p[0];
    self->_start_column = p[1];
    self->_end_line = p[2];
    self->_end_column = p[3];
    native::assign_borrowed(self->_msg, msg);
    return true;
}

bool to_positions(PyObject* const* a, int32_t* out) {
    for (int i = 0; i < 4; ++i)
        if (!native::to_int32(a[i], &out[i])) return false;
    return true;
}

const native::Params<6> error_params{"__init__", {"type_", "start_line", "start_column", "end_line", "end_column", "msg"}};

int error_body(PyObject* self, std::array<PyObject*, 6>& a) {
    int32_t p[4];
    if (!to_positions(&a[1], p)) return -1;
    return error_store(as_error(self), a[0], p, a[5]) ? 0 : -1;
}

// Runs the constructor that follows `cls` for self's class with the kind named `kind_name`;
// Error's own body runs directly when nothing sits between.
bool init_as_kind(PyObject* self, PyTypeObject* cls, PyObject* kind_name, const int32_t* p, PyObject* msg) {
    Ref error_type = global(NATIVE_STR("ErrorType"));
    if (!error_type) return false;
    // The kind is looked up by name at each construction, so a failed lookup surfaces as a
    // constructor error.
    Ref kind = Ref::steal(PyObject_GetAttr(error_type.get(), kind_name));
    if (!kind) return false;
    if (native::next_definer_is(self, cls, &ErrorClass, NATIVE_STR("__init__")))
        return error_store(as_error(self), kind.get(), p, msg);
    // Used when another class's constructor comes between, as with multiple inheritance. The order
    // must match error_params: kind, four positions, message.
    Ref next_args = Ref::steal(Py_BuildValue("(OiiiiO)", kind.get(), p[0], p[1], p[2], p[3], msg));
    return next_args && native::call_super_init(self, cls, next_args.get()) == 0;
}

// The primary template has no body on purpose of use: a further kind needs its own specialisation
// before kind_body can be built for it.
template <PyTypeObject* Cls>
PyObject* kind_name();
template <>
PyObject* kind_name<&LexicalErrorType>() { return NATIVE_STR("LEXICAL"); }
template <>
PyObject* kind_name<&SyntaxErrorType>() { return NATIVE_STR("SYNTAX"); }
template <>
PyObject* kind_name<&SemanticErrorType>() { return NATIVE_STR("SEMANTIC"); }

// The message comes first here but last in Error. LexicalError("x", 1, 0, 1, 1) therefore reaches
// the general constructor as kind, 1, 0, 1, 1, "x".
const native::Params<5> kind_params{"__init__", {"msg", "start_line", "start_column", "end_line", "end_column"}};

template <PyTypeObject* Cls>
int kind_body(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t p[4];
    if (!to_positions(&a[1], p)) return -1;
    if (!native::check_str(a[0], "msg", true)) return -1;
    return init_as_kind(self, Cls, kind_name<Cls>(), p, a[0]) ? 0 : -1;
}

const native::Params<6> runtime_params{
    "__init__", {"stack_trace", "start_line", "start_column", "end_line", "end_column", "msg"}};

int runtime_body(PyObject* self, std::array<PyObject*, 6>& a) {
    int32_t p[4];
    if (!to_positions(&a[1], p)) return -1;
    // Both arguments are checked before init_as_kind, because once that succeeds the base fields
    // are already replaced.
    if (!native::check_list(a[0], "stack_trace", true) || !native::check_str(a[5], "msg", true)) return -1;
    if (!init_as_kind(self, &RuntimeErrorType, NATIVE_STR("RUNTIME"), p, a[5])) return -1;
    // Keeps the caller's own list, not a copy, so later changes to that list show in the record.
    native::assign_borrowed(as_runtime(self)->_stack_trace, a[0]);
    return 0;
}

PyObject* error_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_error(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Gives the object usable fields even if a subclass never calls our __init__. The positions
    // and the hash are zero from the allocation.
    self->_type = native::none_ref();
    self->_msg = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = error_new(type, args, kwds);
    // error_new fills only the base fields; this one would otherwise stay null until the
    // constructor runs.
    if (self) as_runtime(self)->_stack_trace = native::none_ref();
    return self;
}

int error_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_error(self)->_type);
    Py_VISIT(as_error(self)->_msg);
    return 0;
}

int error_clear(PyObject* self) {
    Py_CLEAR(as_error(self)->_type);
    Py_CLEAR(as_error(self)->_msg);
    return 0;
}

int runtime_traverse(PyObject* self, visitproc visit, void* arg) {
    // Own field first, then the base's. runtime_clear follows the same split, and a new reference
    // field has to be added to both.
    Py_VISIT(as_runtime(self)->_stack_trace);
    return error_traverse(self, visit, arg);
}

int runtime_clear(PyObject* self) {
    Py_CLEAR(as_runtime(self)->_stack_trace);
    return error_clear(self);
}

bool same_msg(PyObject* a, PyObject* b) {
    // Identity settles the case where both messages are None; None against a str falls through to
    // the next test and is unequal.
    if (a == b) return true;
    if (!a || !b || !PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

PyObject* error_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering is not supported, and Python raises TypeError for it when the other operand doesn't
    // help either.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool eq = false;
    // An object of another type is simply unequal. A subclass is accepted, so a LexicalError can
    // equal an Error with the same kind, message and positions; a stack trace plays no part.
    if (PyObject_TypeCheck(other, &ErrorClass)) {
        ErrorObject *a = as_error(self), *b = as_error(other);
        // The other record's kind is the left operand; hold both, a script's __ne__ may run.
        Ref left = Ref::borrow(b->_type ? b->_type : Py_None), right = Ref::borrow(a->_type ? a->_type : Py_None);
        // Identical kinds count as equal without calling any script code. The messages and
        // positions are read only after this call, since a script's comparison might have changed
        // them.
        int differ = PyObject_RichCompareBool(left.get(), right.get(), Py_NE);
        if (differ < 0) return nullptr;
        eq = !differ && same_msg(a->_msg, b->_msg) && a->_start_line == b->_start_line &&
             a->_start_column == b->_start_column && a->_end_line == b->_end_line &&
             a->_end_column == b->_end_column;
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Returns the value computed by the constructor from the kind's text, the positions and the
// message. Equal records hash alike as long as equal kinds have the same text.
Py_hash_t error_hash(PyObject* self) { return native::py_hash(as_error(self)->_hash); }

PyObject* error_str(PyObject* self) {
    ErrorObject* e = as_error(self);
    Ref text = kind_text(e->_type);
    if (!text) return nullptr;
    // Held: the kind text's own str() is script code, which may re-initialise the record.
    Ref msg = Ref::borrow(e->_msg && e->_msg != Py_None ? e->_msg : nullptr);
    // %S applies str() to its argument, and only the start line is shown. A missing message takes
    // the separate format below.
    if (msg) return PyUnicode_FromFormat("%S ERROR at line %d: %S", text.get(), e->_start_line, msg.get());
    return PyUnicode_FromFormat("%S ERROR at line %d: None", text.get(), e->_start_line);
}

PyObject* get_type(PyObject* self, void*) {
    PyObject* t = as_error(self)->_type;
    return Py_NewRef(t ? t : Py_None);
}

PyObject* get_message(PyObject* self, void*) {
    PyObject* m = as_error(self)->_msg;
    return Py_NewRef(m ? m : Py_None);
}

PyObject* get_start_position(PyObject* self, void*) {
    return position(as_error(self)->_start_line, as_error(self)->_start_column);
}

PyObject* get_end_position(PyObject* self, void*) {
    return position(as_error(self)->_end_line, as_error(self)->_end_column);
}

PyObject* get_stack_trace(PyObject* self, void*) {
    PyObject* s = as_runtime(self)->_stack_trace;
    return Py_NewRef(s ? s : Py_None);
}

// No entry has a setter, so scripts can't change a field behind the stored hash; only running the
// constructor again replaces both.
PyGetSetDef error_getset[] = {
    {"type", get_type, nullptr, nullptr, nullptr},
    {"message", get_message, nullptr, nullptr, nullptr},
    {"start_position", get_start_position, nullptr, nullptr, nullptr},
    {"end_position", get_end_position, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef runtime_getset[] = {
    {"stack_trace", get_stack_trace, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

template <class C, inquiry Clear>
int ready_record(PyTypeObject& t, const char* name, size_t size, PyTypeObject* base, newfunc new_,
                 traverseproc traverse, PyGetSetDef* getset) {
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_base = base;
    t.tp_dealloc = native::gc_dealloc<Clear>;
    t.tp_repr = error_str;
    // The hash and the comparison are set together on each type. A type that defines only the
    // comparison would be made unhashable by PyType_Ready.
    t.tp_hash = error_hash;
    t.tp_str = error_str;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = traverse;
    t.tp_clear = Clear;
    t.tp_richcompare = error_richcompare;
    t.tp_getset = getset;
    C::install(t);
    t.tp_new = new_;
    return PyType_Ready(&t);
}

template <PyTypeObject* Cls>
int ready_kind(const char* name) {
    // These kinds add no fields, so they share Error's size, allocator, traverse and clear
    // functions, and take their attributes from the base.
    return ready_record<Ctor<5, kind_params, kind_body<Cls>>, error_clear>(*Cls, name, sizeof(ErrorObject), &ErrorClass,
                                                                            error_new, error_traverse, nullptr);
}

}  // namespace

int ready_errors() {
    // Error comes first because the others inherit from it. The chain stops at the first failure,
    // with the interpreter's exception still set.
    if (ready_record<Ctor<6, error_params, error_body>, error_clear>(
            ErrorClass, "vantrel.common.types.Error", sizeof(ErrorObject), nullptr, error_new, error_traverse,
            error_getset) < 0 ||
        ready_kind<&LexicalErrorType>("vantrel.common.types.LexicalError") < 0 ||
        ready_kind<&SyntaxErrorType>("vantrel.common.types.SyntaxError") < 0 ||
        ready_kind<&SemanticErrorType>("vantrel.common.types.SemanticError") < 0)
        return -1;
    // This type has its own size, allocator, traverse and clear functions because of the extra
    // _stack_trace field.
    return ready_record<Ctor<6, runtime_params, runtime_body>, runtime_clear>(
        RuntimeErrorType, "vantrel.common.types.RuntimeError", sizeof(RuntimeErrorObject), &ErrorClass, runtime_new,
        runtime_traverse, runtime_getset);
}

}  // namespace types_impl
