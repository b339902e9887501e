// ASTWalker: hands every node a strategy yields, with one context, to the visitor of its class.
#define VANTREL_VISITOR_MODULE
#include "vantrel/analysis/visitor.hpp"

using native::Ref;

namespace visitor_impl {
namespace {

using Walker = ASTWalkerObject;

// Passed to check_callback_signature together with the required class; the text ends in "type " so
// that a class name can follow it.
const char kVisitorSignature[] = "visitor.visit incorrect signature, second param must be of type ";

// The walker's strategy, held for one call on it.
Ref strategy_of(Walker* self, const char* operation) {
    // The local reference keeps the strategy alive through the caller's call, even if that call
    // replaces the walker's field. An empty result always ends the walk with NULL. A walker whose
    // `__init__` has not run holds None here.
    Ref s = held(self->_strategy);
    if (!s) {
        native::err_none_attribute(operation);
        return Ref();
    }
    // Callers cast the result to TraversalStrategyObject and read its operation table, so an
    // object of another class must stop here.
    if (!native::element_is(s.get(), &TraversalStrategyType)) return Ref();
    return s;
}

// ---- bodies ----

PyObject* walk_body(Walker* self, PyObject* ast) {
    {
        // The inner block drops this reference before the loop starts. The result of init is
        // released at once, and only NULL, meaning an exception, matters.
        Ref s = strategy_of(self, "init");
        if (!s) return nullptr;
        auto* strategy = as<TraversalStrategyObject>(s.get());
        if (!Ref::steal(strategy->ops->init(strategy, ast))) return nullptr;
    }
    for (;;) {
        // The strategy is fetched again before each call, because a strategy or visitor may run
        // script code that calls `__init__` again and swaps it. Nothing here advances the
        // traversal: has_next and current must do that between them, or the loop would not end.
        Ref s = strategy_of(self, "has_next");
        if (!s) return nullptr;
        auto* strategy = as<TraversalStrategyObject>(s.get());
        // Three outcomes: negative is an error, 0 leaves the loop for reset, and anything else
        // means a node is waiting.
        int more = strategy->ops->has_next(strategy);
        if (more < 0) return nullptr;
        if (!more) break;
        s = strategy_of(self, "current");
        if (!s) return nullptr;
        strategy = as<TraversalStrategyObject>(s.get());
        // The field can be NULL once walker_clear has run, so None stands in for it. The reference
        // keeps the context alive while current runs.
        Ref context = Ref::borrow(self->_context ? self->_context : Py_None);
        Ref node = Ref::steal(strategy->ops->current(strategy, context.get()));
        if (!node) return nullptr;

        Ref visitor, key;
        int found = find_by_class(self->_visitors, node.get(), self->_default_visitor, &visitor, &key);
        if (found < 0) return nullptr;
        // No visitor was found for the node, which is not an error: it is passed over and the
        // traversal goes on.
        if (!found) continue;
        // The unchecked registrations store whatever they are given.
        if (!native::element_is(visitor.get(), &ASTVisitorType)) return nullptr;
        auto* v = as<ASTVisitorObject>(visitor.get());
        // The context is read again, since current or the lookup may have run code that replaced
        // it. The visitor's own result is dropped; only a failure ends the walk.
        context = Ref::borrow(self->_context ? self->_context : Py_None);
        if (!Ref::steal(v->ops->visit(v, node.get(), context.get()))) return nullptr;
    }
    // Reached only when has_next gave 0. An error in the loop returns earlier, without a reset.
    Ref s = strategy_of(self, "reset");
    if (!s) return nullptr;
    auto* strategy = as<TraversalStrategyObject>(s.get());
    return native::result_discard(Ref::steal(strategy->ops->reset(strategy)));
}

// Stores without the signature check that add_visitor_body makes first. It sits in both operation
// tables, so native callers can reach it directly.
PyObject* store_visitor(Walker* self, PyObject* ast_type, PyObject* visitor) {
    return store_entry(self->_visitors, ast_type, visitor);
}

// The unchecked counterpart of set_default_visitor_body. It returns a new reference to None
// because the table's operations hand back an object, with NULL kept for failure.
PyObject* store_default_visitor(Walker* self, PyObject* visitor) {
    native::assign_borrowed(self->_default_visitor, visitor);
    return native::none_ref();
}

// A visitor's `visit` must declare the exact class of the walker's context.
bool check_visitor(Walker* self, PyObject* visitor) {
    // The class is taken at registration time. With a context of class C the parameter must be
    // declared as C itself; with no context it is NoneType. A later `__init__` may change the
    // context, but it also drops the visitors checked against the old one.
    Ref required = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self->_context ? self->_context : Py_None)));
    return check_callback_signature(visitor, "visit", required.get(), kVisitorSignature);
}

// The check comes first, so a refused visitor leaves the registrations as they were.
PyObject* add_visitor_body(Walker* self, PyObject* ast_type, PyObject* visitor) {
    if (!check_visitor(self, visitor)) return nullptr;
    return store_visitor(self, ast_type, visitor);
}

PyObject* set_default_visitor_body(Walker* self, PyObject* visitor) {
    if (!check_visitor(self, visitor)) return nullptr;
    return store_default_visitor(self, visitor);
}

// ---- methods scripts call by name ----

PyObject* walk_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    // The argument is checked here and the body is called directly, not through self->ops, so an
    // override that calls this method through super() does not come back to itself.
    static const native::Params<1> params{"walk", {"ast"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.AST, "ast", true)) return nullptr;
    return walk_body(as<Walker>(self), a[0]);
}

PyObject* add_visitor_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"add_visitor", {"ast_type", "visitor"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !check_class_arg(a[0], "ast_type") ||
        !native::check_instance(a[1], &ASTVisitorType, "visitor", true))
        return nullptr;
    return add_visitor_body(as<Walker>(self), a[0], a[1]);
}

PyObject* set_default_visitor_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"set_default_visitor", {"visitor"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], &ASTVisitorType, "visitor", true))
        return nullptr;
    return set_default_visitor_body(as<Walker>(self), a[0]);
}

// ---- operation table ----

constexpr char kWalk[] = "walk";
constexpr char kAddVisitor[] = "add_visitor";
constexpr char kSetDefaultVisitor[] = "set_default_visitor";

using native::result_discard;
using native::Slot;

// Entries are positional and must follow the field order of ASTWalkerOps. The three operations
// that scripts can call by name go through a Slot, which is given both the method and the body;
// the two store functions have no script name and stand as they are.
const ASTWalkerOps walker_ops = {
    Slot<kWalk, walk_method, walk_body, result_discard>::call,
    store_visitor,
    Slot<kAddVisitor, add_visitor_method, add_visitor_body, result_discard>::call,
    Slot<kSetDefaultVisitor, set_default_visitor_method, set_default_visitor_body, result_discard>::call,
    store_default_visitor,
};

// The same operations in the same order, but with the plain bodies in place of the Slots. A new
// operation needs an entry in both tables.
const ASTWalkerOps walker_bodies = {walk_body, store_visitor, add_visitor_body, set_default_visitor_body,
                                    store_default_visitor};

// ---- lifecycle ----

PyObject* walker_new(PyTypeObject* type, PyObject*, PyObject*) {
    // ops and the four fields are set before the object is handed out, so a walker made without
    // `__init__` has a table to call through and None, not NULL, in its fields.
    Walker* self = as<Walker>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &walker_ops;
    self->_context = native::none_ref();
    self->_visitors = native::none_ref();
    self->_strategy = native::none_ref();
    self->_default_visitor = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

int walker_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const native::Params<2> params{"__init__", {"context", "strategy"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, kwds, a) || !native::check_instance(a[0], contexts.Context, "context", true) ||
        !native::check_instance(a[1], &TraversalStrategyType, "strategy", true))
        return -1;
    // The last step that can fail before the fields change: bad arguments or a failed allocation
    // leave an existing walker as it was. The new dictionary also means that a second `__init__`
    // forgets every registered visitor, as the reset of the default visitor does below.
    Ref visitors = Ref::steal(PyDict_New());
    if (!visitors) return -1;
    Walker* self = as<Walker>(o);
    native::assign(self->_visitors, std::move(visitors));
    native::assign_borrowed(self->_context, a[0]);
    native::assign_borrowed(self->_strategy, a[1]);
    native::assign(self->_default_visitor, Ref::none());
    return 0;
}

// Must visit the same four references that walker_clear drops. A visitor or strategy that refers
// back to its walker forms a cycle, which the collector can free only if it sees these fields. ops
// points to a static table and is not visited.
int walker_traverse(PyObject* o, visitproc visit, void* arg) {
    Walker* self = as<Walker>(o);
    Py_VISIT(self->_context);
    Py_VISIT(self->_visitors);
    Py_VISIT(self->_strategy);
    Py_VISIT(self->_default_visitor);
    return 0;
}

// Used both by the collector and by gc_dealloc. Py_CLEAR sets a field to NULL before releasing the
// object, so code run by that release never sees a dangling pointer.
int walker_clear(PyObject* o) {
    Walker* self = as<Walker>(o);
    Py_CLEAR(self->_context);
    Py_CLEAR(self->_visitors);
    Py_CLEAR(self->_strategy);
    Py_CLEAR(self->_default_visitor);
    return 0;
}

PyMethodDef walker_methods[] = {
    {"walk", native::as_method(walk_method), kFast, nullptr},
    {"add_visitor", native::as_method(add_visitor_method), kFast, nullptr},
    {"set_default_visitor", native::as_method(set_default_visitor_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The type's slots are filled before PyType_Ready, which builds the class from them; both tables
// are published after it. BASETYPE lets scripts subclass the walker and override its methods.
int ready_walker() {
    PyTypeObject& t = ASTWalkerType;
    t.tp_name = "vantrel.analysis.visitor.ASTWalker";
    t.tp_basicsize = sizeof(Walker);
    t.tp_dealloc = native::gc_dealloc<walker_clear>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = walker_traverse;
    t.tp_clear = walker_clear;
    t.tp_methods = walker_methods;
    t.tp_init = walker_init;
    t.tp_new = walker_new;
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &walker_ops) < 0) return -1;
    return native::publish_bodies(&t, &walker_bodies);
}

}  // namespace visitor_impl
