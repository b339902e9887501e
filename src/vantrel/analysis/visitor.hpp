// vantrel.analysis.visitor: visitors, children selectors, traversal strategies and the walker.
// The regex syntax derives its selector, visitor and post-order strategy from these classes
// in C++ and builds its walker with the unchecked registrations.
#pragma once
#include "native/native.hpp"
#include "native/slots.hpp"
#include "vantrel/analysis/context.hpp"
#include "vantrel/common/types.hpp"

inline constexpr const char* kVisitorModule = "vantrel.analysis.visitor";

struct ASTVisitorObject;
struct ASTChildrenSelectorObject;
struct TraversalStrategyObject;
struct ASTWalkerObject;

// Operation tables, in slot order. Operations without a result return a new reference to
// None, or NULL with an exception set. The published operation tables dispatch to script
// overrides (except the unchecked registrations, which scripts cannot reach); the published
// bodies tables hold each class's own bodies.
struct ASTVisitorOps {
    PyObject* (*visit)(ASTVisitorObject* self, PyObject* ast, PyObject* context);  // 0: abstract
    PyObject* (*_check_context_type)(ASTVisitorObject* self, PyObject* context);   // 1
};

struct ASTChildrenSelectorOps {
    PyObject* (*_check_context_type)(ASTChildrenSelectorObject* self, PyObject* context);          // 0
    PyObject* (*select_children)(ASTChildrenSelectorObject* self, PyObject* ast, PyObject* context);  // 1: list (or None from an override); abstract
};

struct TraversalStrategyOps {
    PyObject* (*_check_context_type)(TraversalStrategyObject* self, PyObject* context);  // 0
    PyObject* (*init)(TraversalStrategyObject* self, PyObject* root);                    // 1: _root := root
    int (*has_next)(TraversalStrategyObject* self);                                      // 2: 1 / 0, -1 on error; abstract
    PyObject* (*current)(TraversalStrategyObject* self, PyObject* context);              // 3: AST or None; abstract
    PyObject* (*reset)(TraversalStrategyObject* self);                                   // 4: abstract
    PyObject* (*_get_selector)(TraversalStrategyObject* self, PyObject* ast);            // 5: ASTChildrenSelector or None
    PyObject* (*add_selector_without_signature_checking)(TraversalStrategyObject* self, PyObject* ast_type,
                                                         PyObject* selector);            // 6: no check, no dispatch
    PyObject* (*add_selector)(TraversalStrategyObject* self, PyObject* ast_type, PyObject* selector);  // 7
    PyObject* (*set_default_selector)(TraversalStrategyObject* self, PyObject* selector);               // 8
    PyObject* (*set_default_selector_without_signature_checking)(TraversalStrategyObject* self,
                                                                 PyObject* selector);    // 9: no check, no dispatch
};

struct ASTWalkerOps {
    PyObject* (*walk)(ASTWalkerObject* self, PyObject* ast);  // 0
    PyObject* (*add_visitor_without_signature_checking)(ASTWalkerObject* self, PyObject* ast_type,
                                                        PyObject* visitor);  // 1: no check, no dispatch
    PyObject* (*add_visitor)(ASTWalkerObject* self, PyObject* ast_type, PyObject* visitor);  // 2
    PyObject* (*set_default_visitor)(ASTWalkerObject* self, PyObject* visitor);               // 3
    PyObject* (*set_default_visitor_without_signature_checking)(ASTWalkerObject* self,
                                                                PyObject* visitor);  // 4: no check, no dispatch
};

struct ASTVisitorObject {
    PyObject_HEAD
    const ASTVisitorOps* ops;
    PyObject* _context_type;  // Context or a subclass; None before the constructor ran
};

struct ASTChildrenSelectorObject {
    PyObject_HEAD
    const ASTChildrenSelectorOps* ops;
    PyObject* _context_type;  // Context or a subclass; None before the constructor ran
};

struct TraversalStrategyObject {
    PyObject_HEAD
    const TraversalStrategyOps* ops;
    PyObject* _context_type;      // Context or a subclass, or None
    PyObject* _root;              // the root given to the last init, or None
    PyObject* _selectors;         // dict {class: selector}, or None
    PyObject* _default_selector;  // selector or None
};

struct ASTWalkerObject {
    PyObject_HEAD
    const ASTWalkerOps* ops;
    PyObject* _context;          // Context or None
    PyObject* _visitors;         // dict {class: visitor}, or None
    PyObject* _strategy;         // TraversalStrategy or None
    PyObject* _default_visitor;  // visitor or None
};

// The classes of `visitor`, imported with the layout check, and their tables. A compiled
// subclass sets `tp_base` to the class, calls its tp_new and then points `ops` at its own
// table (a copy of the published one with replaced slots); its constructor runs the base
// tp_init (with the context class for the three classes that take one: `init_visitor`,
// `init_selector`, `init_strategy`); its traverse and clear call the base's.
struct VisitorClasses {
    PyTypeObject* ASTVisitor = nullptr;
    PyTypeObject* ASTChildrenSelector = nullptr;
    PyTypeObject* TraversalStrategy = nullptr;
    PyTypeObject* ASTWalker = nullptr;
    const ASTVisitorOps* visitor_ops = nullptr;
    const ASTVisitorOps* visitor_bodies = nullptr;
    const ASTChildrenSelectorOps* selector_ops = nullptr;
    const ASTChildrenSelectorOps* selector_bodies = nullptr;
    const TraversalStrategyOps* strategy_ops = nullptr;
    const TraversalStrategyOps* strategy_bodies = nullptr;
    const ASTWalkerOps* walker_ops = nullptr;
    const ASTWalkerOps* walker_bodies = nullptr;

    int import() {
        using native::fetch_bodies;
        using native::fetch_ops;
        using native::import_type;
        if (!(ASTVisitor = import_type(kVisitorModule, "ASTVisitor", sizeof(ASTVisitorObject)))) return -1;
        if (!(ASTChildrenSelector = import_type(kVisitorModule, "ASTChildrenSelector", sizeof(ASTChildrenSelectorObject))))
            return -1;
        if (!(TraversalStrategy = import_type(kVisitorModule, "TraversalStrategy", sizeof(TraversalStrategyObject))))
            return -1;
        if (!(ASTWalker = import_type(kVisitorModule, "ASTWalker", sizeof(ASTWalkerObject)))) return -1;
        if (!(visitor_ops = static_cast<const ASTVisitorOps*>(fetch_ops(ASTVisitor)))) return -1;
        if (!(visitor_bodies = static_cast<const ASTVisitorOps*>(fetch_bodies(ASTVisitor)))) return -1;
        if (!(selector_ops = static_cast<const ASTChildrenSelectorOps*>(fetch_ops(ASTChildrenSelector)))) return -1;
        if (!(selector_bodies = static_cast<const ASTChildrenSelectorOps*>(fetch_bodies(ASTChildrenSelector)))) return -1;
        if (!(strategy_ops = static_cast<const TraversalStrategyOps*>(fetch_ops(TraversalStrategy)))) return -1;
        if (!(strategy_bodies = static_cast<const TraversalStrategyOps*>(fetch_bodies(TraversalStrategy)))) return -1;
        if (!(walker_ops = static_cast<const ASTWalkerOps*>(fetch_ops(ASTWalker)))) return -1;
        if (!(walker_bodies = static_cast<const ASTWalkerOps*>(fetch_bodies(ASTWalker)))) return -1;
        return 0;
    }

    // Run the base class's own constructor on `self` with the subclass's context class, as
    // the constructor of a compiled visitor, selector or strategy does first.
    int init_visitor(PyObject* self, PyObject* context_type) const { return init_bound(ASTVisitor, self, context_type); }
    int init_selector(PyObject* self, PyObject* context_type) const {
        return init_bound(ASTChildrenSelector, self, context_type);
    }
    int init_strategy(PyObject* self, PyObject* context_type) const {
        return init_bound(TraversalStrategy, self, context_type);
    }

private:
    static int init_bound(PyTypeObject* base, PyObject* self, PyObject* context_type) {
        native::Ref args = native::Ref::steal(PyTuple_Pack(1, context_type));
        return args ? base->tp_init(self, args.get(), nullptr) : -1;
    }
};

// The methods scripts call for a strategy class's init, has_next, current and reset, around
// that class's own bodies, and has_next's slot (an override is taken by its truth). One
// instantiation per class, so that each class's slot knows its own built-in methods; `Types`
// and `Contexts` are the instantiating module's imported classes.
template <const TypesClasses& Types, const ContextClasses& Contexts,
          PyObject* (*InitBody)(TraversalStrategyObject*, PyObject*), int (*HasNextBody)(TraversalStrategyObject*),
          PyObject* (*CurrentBody)(TraversalStrategyObject*, PyObject*),
          PyObject* (*ResetBody)(TraversalStrategyObject*)>
struct StrategyMethods {
    using Args = PyObject* const*;
    static TraversalStrategyObject* strategy(PyObject* o) { return reinterpret_cast<TraversalStrategyObject*>(o); }

    static PyObject* init(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
        static const native::Params<1> params{"init", {"root"}};
        std::array<PyObject*, 1> a;
        if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], Types.AST, "root", true))
            return nullptr;
        return InitBody(strategy(self), a[0]);
    }

    static PyObject* has_next(PyObject* self, Args, Py_ssize_t nargs, PyObject* kwnames) {
        if (!native::no_args("has_next", nargs, kwnames)) return nullptr;
        int r = HasNextBody(strategy(self));
        return r < 0 ? nullptr : PyBool_FromLong(r);
    }

    static PyObject* current(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
        static const native::Params<1> params{"current", {"context"}};
        std::array<PyObject*, 1> a;
        if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], Contexts.Context, "context", true))
            return nullptr;
        return CurrentBody(strategy(self), a[0]);
    }

    static PyObject* reset(PyObject* self, Args, Py_ssize_t nargs, PyObject* kwnames) {
        if (!native::no_args("reset", nargs, kwnames)) return nullptr;
        return ResetBody(strategy(self));
    }

    static int has_next_slot(TraversalStrategyObject* self) {
        native::Ref fn;
        int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("has_next"),
                                          reinterpret_cast<const void*>(has_next), &fn);
        if (found < 0) return -1;
        if (!found) return HasNextBody(self);
        native::Ref r = native::call_override(fn);
        return r ? PyObject_IsTrue(r.get()) : -1;
    }
};

#ifdef VANTREL_VISITOR_MODULE
// Shared between the module's own source files only.

namespace visitor_impl {

extern TypesClasses types;
extern ContextClasses contexts;
extern PyObject* inspect_signature;
extern PyObject* signature_empty;
extern PyTypeObject ASTVisitorType;
extern PyTypeObject ASTChildrenSelectorType;
extern PyTypeObject TraversalStrategyType;
extern PyTypeObject ASTWalkerType;

using Args = PyObject* const*;
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A field, held for the length of an operation; empty when None (or cleared by the collector).
inline native::Ref held(PyObject* field) {
    return native::Ref::borrow(field && field != Py_None ? field : nullptr);
}

// A parameter declared as a class object: exactly an instance of `type`, or None.
bool check_class_arg(PyObject* o, const char* name);

// The constructor steps of the context-bound classes: the class check, the subclass test
// against Context, then `field` := context_type.
bool set_context_type(PyObject*& field, PyObject* context_type);

// The context guard: None when the class of `context` has `context_type` in its MRO.
PyObject* check_context_type(PyObject* context_type, PyObject* context);

// The declared class of the second parameter of `callback.<method_name>` must be `required`;
// otherwise TypeError `message` followed by the text form of `required`.
bool check_callback_signature(PyObject* callback, const char* method_name, PyObject* required, const char* message);

// The registries of strategies and walkers, dicts keyed by exact node class (None before the
// constructor ran). `find_by_class`: the entry for the class of `node`, else the default
// (re-read after the look-up, which may run a metaclass's __eq__); 1 found, 0 neither (with
// `*key` set to the class), -1 error. `store_entry`: registry[key] := value.
int find_by_class(PyObject* registry, PyObject* node, PyObject* const& default_field, native::Ref* found,
                  native::Ref* key);
PyObject* store_entry(PyObject* registry, PyObject* key, PyObject* value);

template <class T>
T* as(PyObject* o) { return reinterpret_cast<T*>(o); }

inline PyObject* abstract_op() {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// The context guard of the three context-bound classes: its body, and its method (one per
// class, so that each class's slot knows its own built-in method).
template <class T>
PyObject* guard_body(T* self, PyObject* context) { return check_context_type(self->_context_type, context); }

template <class T>
PyObject* guard_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"_check_context_type", {"context"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], contexts.Context, "context", true))
        return nullptr;
    return guard_body(as<T>(self), a[0]);
}

inline constexpr char kCheckContextType[] = "_check_context_type";

// Each prepares its classes (PyType_Ready, operation tables); visitor.cpp registers them.
int ready_callbacks();
int ready_strategy();
int ready_walker();

}  // namespace visitor_impl
#endif
