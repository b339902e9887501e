// vantrel.analysis.context: the analysis context that visitors record traces and errors in.
// The regex syntax derives its context from this class in C++.
#pragma once
#include "native/native.hpp"
#include "native/slots.hpp"
#include "vantrel/common/types.hpp"

inline constexpr const char* kContextModule = "vantrel.analysis.context";

struct ContextObject;

// Operation table of Context, in slot order. Operations without a result return a new
// reference to None, or NULL with an exception set. Every slot of the published operation
// table dispatches to a script override; the published bodies table holds Context's own
// bodies (for subclasses that extend an operation, e.g. `reset`).
struct ContextOps {
    PyObject* (*get_runtime_errors)(ContextObject* self);                        // 0: list (or None from an override); abstract
    PyObject* (*push_trace)(ContextObject* self, PyObject* trace);               // 1
    PyObject* (*pop_trace)(ContextObject* self);                                 // 2
    PyObject* (*push_new_scope)(ContextObject* self);                            // 3: abstract
    PyObject* (*pop_scope)(ContextObject* self);                                 // 4: abstract
    PyObject* (*reset)(ContextObject* self);                                     // 5
    PyObject* (*clear_errors)(ContextObject* self);                              // 6
    PyObject* (*clear_semantic_errors)(ContextObject* self);                     // 7
    PyObject* (*clear_runtime_errors)(ContextObject* self);                      // 8: abstract
    PyObject* (*add_semantic_error)(ContextObject* self, PyObject* error);       // 9
    PyObject* (*add_runtime_error)(ContextObject* self, PyObject* ast, PyObject* error);  // 10: abstract
};

struct ContextObject {
    PyObject_HEAD
    const ContextOps* ops;
    PyObject* _stack;   // list of str (trace stack, bottom first), or None before the constructor ran
    PyObject* _errors;  // list of SemanticError, or None
};

// The class of `context`, imported with the layout check, and its tables. A compiled
// subclass sets `tp_base = Context`, calls Context's tp_new and then points `ops` at its own
// table (a copy of `context_ops` with replaced slots); its constructor runs Context's
// tp_init with no arguments first (`init_base`); its traverse and clear call Context's.
struct ContextClasses {
    PyTypeObject* Context = nullptr;
    const ContextOps* context_ops = nullptr;
    const ContextOps* context_bodies = nullptr;

    int import() {
        if (!(Context = native::import_type(kContextModule, "Context", sizeof(ContextObject)))) return -1;
        if (!(context_ops = static_cast<const ContextOps*>(native::fetch_ops(Context)))) return -1;
        if (!(context_bodies = static_cast<const ContextOps*>(native::fetch_bodies(Context)))) return -1;
        return 0;
    }

    // Runs Context's own constructor on `self`, as a subclass's constructor does first.
    int init_base(PyObject* self) const {
        native::Ref args = native::Ref::steal(PyTuple_New(0));
        return args ? Context->tp_init(self, args.get(), nullptr) : -1;
    }
};

// The methods scripts call for a context class's operations without arguments and for
// add_runtime_error, around that class's own bodies: one instantiation per class and
// operation, so that each slot knows its own built-in method. `Types` is the instantiating
// module's imported classes.
template <const char* Name, PyObject* (*Body)(ContextObject*)>
PyObject* context_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args(Name, nargs, kwnames)) return nullptr;
    return Body(reinterpret_cast<ContextObject*>(self));
}

template <const TypesClasses& Types, PyObject* (*Body)(ContextObject*, PyObject*, PyObject*)>
PyObject* context_add_runtime_error_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    static const native::Params<2> params{"add_runtime_error", {"ast", "error"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], Types.AST, "ast", true) ||
        !native::check_instance(a[1], Types.RuntimeError, "error", true))
        return nullptr;
    return Body(reinterpret_cast<ContextObject*>(self), a[0], a[1]);
}
