// TraversalStrategy: the abstract source of nodes, with the children selectors of node classes.
#define VANTREL_VISITOR_MODULE
#include "vantrel/analysis/visitor.hpp"

using native::Ref;

namespace visitor_impl {
namespace {

using Strategy = TraversalStrategyObject;

// The text ends in "of type " because check_callback_signature appends the text form of the
// required class directly after it.
const char kSelectorSignature[] = "selector.select_children incorrect signature, second param must be of type ";

// ---- bodies ----

PyObject* init_body(Strategy* self, PyObject* root) {
    // The base only records the root. It keeps no traversal position, so preparing one is left to
    // the subclass that implements has_next, current and reset.
    native::assign_borrowed(self->_root, root);
    return native::none_ref();
}

// This slot returns an int, so the error is signalled with -1 and abstract_op, which returns a
// null pointer, cannot be used.
int has_next_body(Strategy*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return -1;
}

PyObject* current_body(Strategy*, PyObject*) { return abstract_op(); }
PyObject* reset_body(Strategy*) { return abstract_op(); }

// The selector of the node's exact class; the default one for classes without an entry.
PyObject* get_selector_body(Strategy* self, PyObject* ast) {
    Ref found, key;
    // The key comes back along with the result so that the error can name the class. With only
    // class M registered and no default, a node of class N gives 0 and a key error for N.
    int r = find_by_class(self->_selectors, ast, self->_default_selector, &found, &key);
    if (r < 0) return nullptr;
    if (r == 0) {
        native::err_key(key.get());
        return nullptr;
    }
    // The unchecked registrations store whatever they are given.
    if (!native::element_is(found.get(), &ASTChildrenSelectorType, true)) return nullptr;
    // The Ref owns its own reference, so the selector stays alive for the caller even if the
    // registry entry is replaced meanwhile.
    return found.release();
}

// This is slot 6 of both tables and also the last step of add_selector_body. It tests neither
// argument; before the constructor has run, store_entry refuses the call because the registry is
// None.
PyObject* store_selector(Strategy* self, PyObject* ast_type, PyObject* selector) {
    return store_entry(self->_selectors, ast_type, selector);
}

// Storing None removes the default: find_by_class treats it as absent, and classes without an
// entry then end in a key error.
PyObject* store_default_selector(Strategy* self, PyObject* selector) {
    native::assign_borrowed(self->_default_selector, selector);
    return native::none_ref();
}

// The selector's context parameter must be annotated with the class this strategy is bound to.
// Before the constructor has run that class is None, so a selector annotated with a real context
// class is refused. A selector of None fails earlier, as it has no select_children attribute.
bool check_selector(Strategy* self, PyObject* selector) {
    Ref required = Ref::borrow(self->_context_type ? self->_context_type : Py_None);
    return check_callback_signature(selector, "select_children", required.get(), kSelectorSignature);
}

// The check comes before the store, so a refused selector leaves any earlier entry for the class
// in place.
PyObject* add_selector_body(Strategy* self, PyObject* ast_type, PyObject* selector) {
    if (!check_selector(self, selector)) return nullptr;
    return store_selector(self, ast_type, selector);
}

// As with add_selector, a refused selector leaves the current default unchanged.
PyObject* set_default_selector_body(Strategy* self, PyObject* selector) {
    if (!check_selector(self, selector)) return nullptr;
    return store_default_selector(self, selector);
}

// ---- methods scripts call by name ----

using Methods = StrategyMethods<types, contexts, init_body, has_next_body, current_body, reset_body>;

// The body is called directly, so an override of _get_selector can use super() for the classes it
// does not handle itself without coming back to itself.
PyObject* get_selector_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"_get_selector", {"ast"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.AST, "ast", true)) return nullptr;
    return get_selector_body(as<Strategy>(self), a[0]);
}

// The node class is tested before the selector, so it is reported first when both are wrong. It
// only has to be a plain class; nothing here requires it to derive from AST.
PyObject* add_selector_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"add_selector", {"ast_type", "selector"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !check_class_arg(a[0], "ast_type") ||
        !native::check_instance(a[1], &ASTChildrenSelectorType, "selector", true))
        return nullptr;
    return add_selector_body(as<Strategy>(self), a[0], a[1]);
}

// The type test on the selector happens here and the signature test in the body, so compiled
// callers that go through the tables get only the latter.
PyObject* set_default_selector_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"set_default_selector", {"selector"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) ||
        !native::check_instance(a[0], &ASTChildrenSelectorType, "selector", true))
        return nullptr;
    return set_default_selector_body(as<Strategy>(self), a[0]);
}

// ---- operation table ----

constexpr char kInit[] = "init";
constexpr char kHasNext[] = "has_next";
constexpr char kCurrent[] = "current";
constexpr char kReset[] = "reset";
constexpr char kGetSelector[] = "_get_selector";
constexpr char kAddSelector[] = "add_selector";
constexpr char kSetDefaultSelector[] = "set_default_selector";

using native::result_discard;
using native::Slot;

// An override of current can return any object, so its result is tested against AST before
// compiled callers use it as a node.
PyObject* node_result(Ref r) { return native::result_instance(std::move(r), types.AST); }
// The same holds for _get_selector, whose overrides must yield an ASTChildrenSelector.
PyObject* selector_result(Ref r) { return native::result_instance(std::move(r), &ASTChildrenSelectorType); }

// The entries follow TraversalStrategyOps by position. has_next has its own slot function because
// it returns an int and takes an override's result by its truth. The two store functions at
// positions 6 and 9 stand without a Slot, so a script method of the same name is not consulted.
const TraversalStrategyOps strategy_ops = {
    Slot<kCheckContextType, guard_method<Strategy>, guard_body<Strategy>, result_discard>::call,
    Slot<kInit, Methods::init, init_body, result_discard>::call,
    Methods::has_next_slot,
    Slot<kCurrent, Methods::current, current_body, node_result>::call,
    Slot<kReset, Methods::reset, reset_body, result_discard>::call,
    Slot<kGetSelector, get_selector_method, get_selector_body, selector_result>::call,
    store_selector,
    Slot<kAddSelector, add_selector_method, add_selector_body, result_discard>::call,
    Slot<kSetDefaultSelector, set_default_selector_method, set_default_selector_body, result_discard>::call,
    store_default_selector,
};

// The same ten positions without dispatch; the unchecked registrations are the same functions in
// both tables. A new operation has to be added at the same index here, in strategy_ops and in the
// struct.
const TraversalStrategyOps strategy_bodies = {
    guard_body<Strategy>, init_body,         has_next_body,     current_body,
    reset_body,           get_selector_body, store_selector,    add_selector_body,
    set_default_selector_body, store_default_selector,
};

// ---- lifecycle ----

PyObject* strategy_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Every field gets None before the object is handed out, so using a strategy whose constructor
    // has not run raises an exception: registering a selector finds the registry None, and the
    // guard refuses any context.
    Strategy* self = as<Strategy>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &strategy_ops;
    self->_context_type = native::none_ref();
    self->_root = native::none_ref();
    self->_selectors = native::none_ref();
    self->_default_selector = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

int strategy_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"__init__", {"context_type"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a)) return -1;
    Strategy* self = as<Strategy>(o);
    // A refused context class returns before the registry is touched, so a failed second __init__
    // keeps the selectors already registered.
    if (!set_context_type(self->_context_type, a[0])) return -1;
    Ref selectors = Ref::steal(PyDict_New());
    if (!selectors) return -1;
    // A repeated __init__ starts with an empty registry and no default, which drops earlier
    // selectors that may have been checked against another context class. The root is left as it
    // was.
    native::assign(self->_selectors, std::move(selectors));
    native::assign(self->_default_selector, Ref::none());
    return 0;
}

// All four owned references have to be visited. A selector that keeps a reference to its strategy
// forms a cycle through the registry, and the collector could not free it if _selectors were left
// out.
int strategy_traverse(PyObject* o, visitproc visit, void* arg) {
    Strategy* self = as<Strategy>(o);
    Py_VISIT(self->_context_type);
    Py_VISIT(self->_root);
    Py_VISIT(self->_selectors);
    Py_VISIT(self->_default_selector);
    return 0;
}

// Also used by deallocation through gc_dealloc. Script code triggered by a release can still reach
// the object, and then finds null fields; held, check_context_type and check_selector treat null
// like None.
int strategy_clear(PyObject* o) {
    Strategy* self = as<Strategy>(o);
    Py_CLEAR(self->_context_type);
    Py_CLEAR(self->_root);
    Py_CLEAR(self->_selectors);
    Py_CLEAR(self->_default_selector);
    return 0;
}

const char kStrategyDoc[] =
    "Base class for traversals strategies for walk over asts\n"
    "\n"
    "    methods that must be implemented:\n"
    "        has_next(self) -> bool\n"
    "        reset(self) -> None\n"
    "        current(self,context:Context) -> AST\n"
    "\n"
    "    WARNING: self._check_context_type must be called at first of current method\n";

// The two registrations without a signature check are left out, so scripts can register selectors
// only through the checked methods. Each function must match the one its slot compares with, or
// the built-in method would be taken for an override.
PyMethodDef strategy_methods[] = {
    {"_check_context_type", native::as_method(guard_method<Strategy>), kFast, nullptr},
    {"init", native::as_method(Methods::init), kFast, nullptr},
    {"has_next", native::as_method(Methods::has_next), kFast, nullptr},
    {"current", native::as_method(Methods::current), kFast, nullptr},
    {"reset", native::as_method(Methods::reset), kFast, nullptr},
    {"_get_selector", native::as_method(get_selector_method), kFast, nullptr},
    {"add_selector", native::as_method(add_selector_method), kFast, nullptr},
    {"set_default_selector", native::as_method(set_default_selector_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Slots first, then PyType_Ready, then the two tables; a failure at any step returns -1, which
// makes exec_visitor abandon the import.
int ready_strategy() {
    PyTypeObject& t = TraversalStrategyType;
    t.tp_name = "vantrel.analysis.visitor.TraversalStrategy";
    t.tp_doc = kStrategyDoc;
    t.tp_basicsize = sizeof(Strategy);
    t.tp_dealloc = native::gc_dealloc<strategy_clear>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = strategy_traverse;
    t.tp_clear = strategy_clear;
    t.tp_methods = strategy_methods;
    t.tp_init = strategy_init;
    t.tp_new = strategy_new;
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &strategy_ops) < 0) return -1;
    return native::publish_bodies(&t, &strategy_bodies);
}

}  // namespace visitor_impl
