// vantrel.analysis.context
#include "vantrel/analysis/context.hpp"
#include "vantrel/common/types.hpp"

using native::Ref;

namespace {

// Defines the Context base class for scripts and compiled subclasses: it keeps a trace stack and a
// list of semantic errors, and leaves scopes and runtime errors to subclasses. A script's call by
// name enters a method that checks the arguments and runs the body directly. Compiled code calls
// through the object's ops table, whose slot runs a script override if there is one and the body
// otherwise. Resetting and reading `errors` go through that table for the parts a subclass
// supplies. exec_context imports the classes used in argument checks and readies the type before
// the module offers it.
PyTypeObject ContextType = {PyVarObject_HEAD_INIT(nullptr, 0)};
TypesClasses types;

// An unchecked cast: the caller must already know that the object is a Context. For methods and
// properties reached from scripts, the interpreter's descriptors have checked this.
ContextObject* as_context(PyObject* o) { return reinterpret_cast<ContextObject*>(o); }

// A list field, held for the length of an operation (dropping an element may run a script
// that re-runs the constructor). Empty when the field is None, or cleared by the collector.
Ref held(PyObject* field) { return Ref::borrow(field && field != Py_None ? field : nullptr); }

// The same, for operations that index the list: compiled subclasses may store other things.
bool held_list(PyObject* field, const char* attr, Ref* out) {
    *out = held(field);
    // For example, push_trace on an object whose constructor never ran finds _stack still None and
    // stops here, with "append" as the attribute reported.
    if (!*out) {
        native::err_none_attribute(attr);
        return false;
    }
    // The PyList_GET_SIZE calls that follow in the callers read the list's memory without a check,
    // so nothing but a list (or a subclass of it) may get past this point.
    if (!PyList_Check(out->get())) {
        native::err_expected("list", out->get());
        return false;
    }
    return true;
}

// Shared by the five operations that a subclass must supply. It returns NULL with the exception
// set, so a body can return its result directly.
PyObject* abstract_op() {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// A shallow copy of a list field, or the AttributeError of a None one.
PyObject* copy_of(PyObject* field) {
    Ref list;
    if (!held_list(field, "copy", &list)) return nullptr;
    // The new list shares the elements but not the storage: a script that changes the result
    // leaves the context's own list as it was.
    return PyList_GetSlice(list.get(), 0, PyList_GET_SIZE(list.get()));
}

// ---- bodies ----

PyObject* get_runtime_errors_body(ContextObject*) { return abstract_op(); }
PyObject* push_new_scope_body(ContextObject*) { return abstract_op(); }
PyObject* pop_scope_body(ContextObject*) { return abstract_op(); }
PyObject* clear_runtime_errors_body(ContextObject*) { return abstract_op(); }
PyObject* add_runtime_error_body(ContextObject*, PyObject*, PyObject*) { return abstract_op(); }

// The list takes its own reference to `item`, and the caller keeps the one it had. The item's type
// is not looked at here; for calls by name the method has done that.
PyObject* append_to(PyObject* field, PyObject* item) {
    Ref list;
    if (!held_list(field, "append", &list)) return nullptr;
    if (PyList_Append(list.get(), item) < 0) return nullptr;
    return native::none_ref();
}

// The end of the list is the top of the stack, which is where pop_trace_body removes.
PyObject* push_trace_body(ContextObject* self, PyObject* trace) { return append_to(self->_stack, trace); }

PyObject* add_semantic_error_body(ContextObject* self, PyObject* error) { return append_to(self->_errors, error); }

PyObject* pop_trace_body(ContextObject* self) {
    Ref stack;
    if (!held_list(self->_stack, "pop", &stack)) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(stack.get());
    // Needs its own test: with n = 0 the slice below would run from -1 to 0, which the list API
    // clamps to an empty range, so the call would succeed without removing anything.
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return nullptr;
    }
    // Assigning NULL to a slice deletes it. With three traces, n is 3 and the slice 2 to 3 removes
    // just the last one.
    if (PyList_SetSlice(stack.get(), n - 1, n, nullptr) < 0) return nullptr;
    return native::none_ref();
}

PyObject* clear_list(PyObject* field) {
    Ref list;
    if (!held_list(field, "clear", &list)) return nullptr;
    // Empties the list in place, so the field keeps the same list object. Copies handed out
    // earlier by the properties keep their elements.
    if (PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr) < 0) return nullptr;
    return native::none_ref();
}

PyObject* clear_semantic_errors_body(ContextObject* self) { return clear_list(self->_errors); }

// reset and clear_errors: the trace stack, then the two error kinds through the table.
PyObject* reset_body(ContextObject* self) {
    // The temporary Ref drops the None that a successful step returns, and is empty when the step
    // failed. A failure ends the reset there, and what earlier steps cleared stays cleared.
    if (!Ref::steal(clear_list(self->_stack))) return nullptr;
    if (!Ref::steal(self->ops->clear_semantic_errors(self))) return nullptr;
    // On a class that does not supply clear_runtime_errors this raises NotImplementedError, after
    // the stack and the semantic errors have been emptied.
    return self->ops->clear_runtime_errors(self);
}

// Calls the body and not the `reset` slot, so a script override of reset does not run as part of
// clear_errors.
PyObject* clear_errors_body(ContextObject* self) { return reset_body(self); }

// ---- methods scripts call by name: arguments checked, then the body ----

using Args = PyObject* const*;

// The names are arrays because a string literal cannot be a template argument. Where
// context_method builds the method, one array serves both its argument check and the slot's search
// for an override.
constexpr char kGetRuntimeErrors[] = "get_runtime_errors";
constexpr char kPushTrace[] = "push_trace";
constexpr char kPopTrace[] = "pop_trace";
constexpr char kPushNewScope[] = "push_new_scope";
constexpr char kPopScope[] = "pop_scope";
constexpr char kReset[] = "reset";
constexpr char kClearErrors[] = "clear_errors";
constexpr char kClearSemanticErrors[] = "clear_semantic_errors";
constexpr char kClearRuntimeErrors[] = "clear_runtime_errors";
constexpr char kAddSemanticError[] = "add_semantic_error";
constexpr char kAddRuntimeError[] = "add_runtime_error";

// Each constant must be used both in context_methods and in the matching Slot: the slot passes it
// to find_override as the built-in method that an override is told apart from.
constexpr auto get_runtime_errors_method = context_method<kGetRuntimeErrors, get_runtime_errors_body>;
constexpr auto pop_trace_method = context_method<kPopTrace, pop_trace_body>;
constexpr auto push_new_scope_method = context_method<kPushNewScope, push_new_scope_body>;
constexpr auto pop_scope_method = context_method<kPopScope, pop_scope_body>;
constexpr auto reset_method = context_method<kReset, reset_body>;
constexpr auto clear_errors_method = context_method<kClearErrors, clear_errors_body>;
constexpr auto clear_semantic_errors_method = context_method<kClearSemanticErrors, clear_semantic_errors_body>;
constexpr auto clear_runtime_errors_method = context_method<kClearRuntimeErrors, clear_runtime_errors_body>;

// Runs the body, not the slot. A script override that calls super().push_trace(...) arrives here,
// and the slot would find that same override again and recurse.
PyObject* push_trace_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"push_trace", {"trace"}};
    std::array<PyObject*, 1> a;
    // The array starts uninitialised, so a[0] may be read only once bind has succeeded; the ||
    // keeps that order.
    if (!params.bind(args, nargs, kwnames, a) || !native::check_str(a[0], "trace", true)) return nullptr;
    return push_trace_body(as_context(self), a[0]);
}

PyObject* add_semantic_error_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"add_semantic_error", {"error"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.SemanticError, "error", true))
        return nullptr;
    return add_semantic_error_body(as_context(self), a[0]);
}

// The template takes `types` by reference, so the function is fixed at compile time while the
// classes it checks against are read at each call, after import() has filled them.
constexpr auto add_runtime_error_method = context_add_runtime_error_method<types, add_runtime_error_body>;

// ---- operation table: slots reach script overrides ----


using native::Slot;
using native::result_discard;

// Entries are matched to ContextOps by position. Several neighbours have the same signature, such
// as pop_trace and push_new_scope, so a swap would compile and call the wrong operation. With
// result_discard, an override of pop_trace that returns 5 still gives the caller None.
const ContextOps context_ops = {
    Slot<kGetRuntimeErrors, get_runtime_errors_method, get_runtime_errors_body, native::result_list>::call,
    Slot<kPushTrace, push_trace_method, push_trace_body, result_discard>::call,
    Slot<kPopTrace, pop_trace_method, pop_trace_body, result_discard>::call,
    Slot<kPushNewScope, push_new_scope_method, push_new_scope_body, result_discard>::call,
    Slot<kPopScope, pop_scope_method, pop_scope_body, result_discard>::call,
    Slot<kReset, reset_method, reset_body, result_discard>::call,
    Slot<kClearErrors, clear_errors_method, clear_errors_body, result_discard>::call,
    Slot<kClearSemanticErrors, clear_semantic_errors_method, clear_semantic_errors_body, result_discard>::call,
    Slot<kClearRuntimeErrors, clear_runtime_errors_method, clear_runtime_errors_body, result_discard>::call,
    Slot<kAddSemanticError, add_semantic_error_method, add_semantic_error_body, result_discard>::call,
    Slot<kAddRuntimeError, add_runtime_error_method, add_runtime_error_body, result_discard>::call,
};

// Must keep the order of context_ops. Running `reset` from this table skips only the override of
// reset itself: its body still goes through self->ops for the two clearing steps.
const ContextOps context_bodies = {
    get_runtime_errors_body, push_trace_body,       pop_trace_body,
    push_new_scope_body,     pop_scope_body,        reset_body,
    clear_errors_body,       clear_semantic_errors_body, clear_runtime_errors_body,
    add_semantic_error_body, add_runtime_error_body,
};

// ---- properties ----

// The semantic errors, then the runtime errors the (possibly overridden) operation gives.
PyObject* get_errors(PyObject* o, void*) {
    ContextObject* self = as_context(o);
    // Copied before the runtime errors are asked for, because that call may run a script that adds
    // or clears semantic errors.
    Ref semantic = Ref::steal(copy_of(self->_errors));
    if (!semantic) return nullptr;
    Ref runtime = Ref::steal(self->ops->get_runtime_errors(self));
    if (!runtime) return nullptr;
    // An override may have returned None, which copy_of turns into an exception. The copy is also
    // a plain list, whatever list subclass the override returned.
    Ref runtime_copy = Ref::steal(copy_of(runtime.get()));
    if (!runtime_copy) return nullptr;
    // Two semantic errors and one runtime error give a new list of three, semantic ones first.
    return PySequence_Concat(semantic.get(), runtime_copy.get());
}

PyObject* get_stack_trace(PyObject* o, void*) { return copy_of(as_context(o)->_stack); }

// Neither property has a setter, so assigning to one raises AttributeError.
PyGetSetDef context_getset[] = {
    {"errors", get_errors, nullptr, nullptr, nullptr},
    {"stack_trace", get_stack_trace, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- lifecycle ----

PyObject* context_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_context(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Set here and not in the constructor, so the table is in place even if a script subclass
    // never calls the base __init__. A compiled subclass replaces it after this function returns.
    self->ops = &context_ops;
    self->_stack = native::none_ref();
    self->_errors = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

int context_init(PyObject* o, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds)) return -1;
    // Both lists are made before either field changes, so a failed allocation leaves the object as
    // it was. Calling __init__ again starts with two empty lists.
    Ref stack = Ref::steal(PyList_New(0));
    if (!stack) return -1;
    Ref errors = Ref::steal(PyList_New(0));
    if (!errors) return -1;
    native::assign(as_context(o)->_stack, std::move(stack));
    native::assign(as_context(o)->_errors, std::move(errors));
    return 0;
}

// Reports the object references the instance owns. `ops` points to a static table, not an object,
// so it is not visited.
int context_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_context(o)->_stack);
    Py_VISIT(as_context(o)->_errors);
    return 0;
}

int context_clear(PyObject* o) {
    Py_CLEAR(as_context(o)->_stack);
    Py_CLEAR(as_context(o)->_errors);
    return 0;
}

// ---- documentation ----

const char kContextDoc[] =
    "base Context class\n"
    "\n"
    "    methods that must be implemented:\n"
    "        get_runtime_errors(self) -> List[RuntimeError]\n"
    "        push_new_scope(self) -> None\n"
    "        pop_scope(self) -> None\n"
    "        clear_runtime_errors(self) -> None\n"
    "        add_runtime_error(self,ast:AST,error:RuntimeError)\n";

const char kGetRuntimeErrorsDoc[] =
    "\n"
    "        Returns:\n"
    "            List[RuntimeError]: All the runtime errors detected\n"
    "        ";
const char kPushNewScopeDoc[] =
    "\n"
    "        Description:\n"
    "            Push a new scope into the context. This can overwrite the current scope, but doesn't hide it\n"
    "        ";
const char kPopScopeDoc[] =
    "\n"
    "        Description:\n"
    "            Pops the current scope\n"
    "        ";
const char kClearRuntimeErrorsDoc[] =
    "\n"
    "        Description:\n"
    "            Clear all the runtime errors\n"
    "        ";
const char kClearSemanticErrorsDoc[] =
    "\n"
    "        Description:\n"
    "            Clear all the semantic errors\n"
    "        ";
const char kResetDoc[] =
    "\n"
    "        Description:\n"
    "            Reset the context\n"
    "        ";
const char kClearErrorsDoc[] =
    "\n"
    "        Description:\n"
    "            Clear all errors\n"
    "        ";
const char kAddSemanticErrorDoc[] =
    "\n"
    "        Args:\n"
    "            error (SemanticError)\n"
    "\n"
    "        Description:\n"
    "            Adds a new semantic error\n"
    "        ";
const char kAddRuntimeErrorDoc[] =
    "\n"
    "        Args:\n"
    "            ast (AST)\n"
    "            error (RuntimeError)\n"
    "\n"
    "        Description:\n"
    "            Adds a new RuntimeError from the given ast\n"
    "        ";

// Arguments arrive as a C array with a count, and keyword names as a separate tuple; the methods'
// parameter lists must match this.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
using native::as_method;

PyMethodDef context_methods[] = {
    {"get_runtime_errors", as_method(get_runtime_errors_method), kFast, kGetRuntimeErrorsDoc},
    {"push_trace", as_method(push_trace_method), kFast, nullptr},
    {"pop_trace", as_method(pop_trace_method), kFast, nullptr},
    {"push_new_scope", as_method(push_new_scope_method), kFast, kPushNewScopeDoc},
    {"pop_scope", as_method(pop_scope_method), kFast, kPopScopeDoc},
    {"reset", as_method(reset_method), kFast, kResetDoc},
    {"clear_errors", as_method(clear_errors_method), kFast, kClearErrorsDoc},
    {"clear_semantic_errors", as_method(clear_semantic_errors_method), kFast, kClearSemanticErrorsDoc},
    {"clear_runtime_errors", as_method(clear_runtime_errors_method), kFast, kClearRuntimeErrorsDoc},
    {"add_semantic_error", as_method(add_semantic_error_method), kFast, kAddSemanticErrorDoc},
    {"add_runtime_error", as_method(add_runtime_error_method), kFast, kAddRuntimeErrorDoc},
    {nullptr, nullptr, 0, nullptr}};

int exec_context(PyObject* module) {
    // Comes first, because the argument checks compare against these classes.
    if (types.import() < 0) return -1;
    PyTypeObject& t = ContextType;
    t.tp_name = "vantrel.analysis.context.Context";
    t.tp_doc = kContextDoc;
    t.tp_basicsize = sizeof(ContextObject);
    t.tp_dealloc = native::gc_dealloc<context_clear>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = context_traverse;
    t.tp_clear = context_clear;
    t.tp_methods = context_methods;
    t.tp_getset = context_getset;
    t.tp_init = context_init;
    t.tp_new = context_new;
    // The order matters: PyType_Ready creates the dict that both tables are then stored in.
    // Compiled subclasses fetch the two tables from there.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &context_ops) < 0 ||
        native::publish_bodies(&t, &context_bodies) < 0)
        return -1;
    return native::add_type(module, &t);
}

}  // namespace

NATIVE_MODULE(context, kContextModule, nullptr, nullptr, exec_context)
