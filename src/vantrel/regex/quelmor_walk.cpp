// The validation walk: RegexContext, the children selector, the repetition visitor, the
// post-order strategy and the walker that wires them.
#define VANTREL_QUELMOR_MODULE
#include <array>
#include "vantrel/regex/quelmor.hpp"
#include "native/address_map.hpp"
#include "native/slots.hpp"

using native::Ref;

namespace quelmor_detail {

// Checks a regex syntax tree by walking it child-first and recording repetition bounds whose text
// is not numeric. The strategy keeps a stack of pending nodes and asks its selector for the
// children of the top one; nodes come out through current, and the visitor writes what it rejects
// into the context the walker was built with. Calls between these objects go through per-class ops
// tables, which ready_walk must fill before an instance is created. The context collects the
// errors, so get_regex_ast_walker hands it back next to the walker.
PyTypeObject RegexContextType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RegexASTChildrenSelectorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RepeatPatternASTVisitorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PostOrderStrategyType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Identities of the nodes in a strategy's `_seen` list, which holds them alive: kept from
// one walk to the next, so a walk allocates nothing for it.
struct SeenIndex : native::AddressMap<char> {
    // a table grown by a large tree is given back when the walk ends
    static constexpr size_t kKeep = 4096;
};

namespace {

using native::Slot;
using native::result_discard;

// A list or dict field, held for the operation.
Ref held(PyObject* f) { return Ref::borrow(f && f != Py_None ? f : nullptr); }

// On success *out owns a reference, so the list survives even if script code replaces the field
// during the operation. Null, None and a non-list value fail alike, with attr naming the list
// method that the error reports.
bool held_list(PyObject* f, const char* attr, Ref* out) {
    *out = held(f);
    if (!*out || !PyList_Check(out->get())) {
        native::err_none_attribute(attr);
        return false;
    }
    return true;
}

// Empties the list in place by deleting its full slice, so the field keeps the same list object
// and other holders of it see it empty too.
PyObject* clear_list(PyObject* f) {
    Ref list;
    if (!held_list(f, "clear", &list)) return nullptr;
    if (PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr) < 0) return nullptr;
    return native::none_ref();
}

// ---- RegexContext ----

using Context = ContextObject;
// The cast relies on the base object sitting at the start of RegexContextObject.
RegexContextObject* rc(Context* c) { return reinterpret_cast<RegexContextObject*>(c); }

// Returns a shallow copy: a caller may change the returned list without touching the context, but
// the error objects in it are shared.
PyObject* get_runtime_errors_body(Context* self) {
    Ref list;
    if (!held_list(rc(self)->_runtime_errors, "copy", &list)) return nullptr;
    return PyList_GetSlice(list.get(), 0, PyList_GET_SIZE(list.get()));
}

PyObject* clear_runtime_errors_body(Context* self) { return clear_list(rc(self)->_runtime_errors); }

// The base reset runs first, and if it fails _values is left as it was.
PyObject* reset_body(Context* self) {
    if (!Ref::steal(contexts.context_bodies->reset(self))) return nullptr;
    Ref values = held(rc(self)->_values);
    if (!values || !PyDict_Check(values.get())) {
        native::err_none_attribute("clear");
        return nullptr;
    }
    PyDict_Clear(values.get());
    return native::none_ref();
}

// Keeps two views of the errors: _runtime_errors lists distinct ones in order of arrival, while
// _values maps a node to the error last recorded for it. The list is updated before the dict, so a
// failure on the dict leaves the error listed.
PyObject* add_runtime_error_body(Context* self, PyObject* ast, PyObject* error) {
    Ref errors;
    if (!held_list(rc(self)->_runtime_errors, "append", &errors)) return nullptr;
    Ref hold_error = Ref::borrow(error);
    // Membership is by equality, not identity, so it may run script code and can fail with -1. An
    // equal error already in the list is not appended again, yet the node's entry in _values is
    // still written below.
    int known = PySequence_Contains(errors.get(), error);
    if (known < 0 || (!known && PyList_Append(errors.get(), error) < 0)) return nullptr;
    Ref values = held(rc(self)->_values);
    if (!values || !PyDict_Check(values.get())) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object does not support item assignment");
        return nullptr;
    }
    if (PyDict_SetItem(values.get(), ast, error) < 0) return nullptr;
    return native::none_ref();
}

constexpr char kGetRuntimeErrors[] = "get_runtime_errors";
// Shared by the context and the strategy: both of their reset slots are built with this name.
constexpr char kReset[] = "reset";
constexpr char kClearRuntimeErrors[] = "clear_runtime_errors";
constexpr char kAddRuntimeError[] = "add_runtime_error";

constexpr auto get_runtime_errors_method = context_method<kGetRuntimeErrors, get_runtime_errors_body>;
constexpr auto clear_runtime_errors_method = context_method<kClearRuntimeErrors, clear_runtime_errors_body>;
constexpr auto reset_method = context_method<kReset, reset_body>;
constexpr auto add_runtime_error_method = context_add_runtime_error_method<types, add_runtime_error_body>;

// Filled by ready_walk. Instances keep a pointer to this table rather than a copy, so it has
// static storage.
ContextOps context_ops;

// Calls the base tp_new, then swaps in this class's ops table. The fields start as None, so an
// object whose __init__ has not run raises an ordinary Python error from its methods instead of
// reading a null or stray pointer.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    Ref self = Ref::steal(contexts.Context->tp_new(type, args, kwds));
    if (!self) return nullptr;
    auto* c = as<RegexContextObject>(self.get());
    c->base.ops = &context_ops;
    c->_runtime_errors = native::none_ref();
    c->_values = native::none_ref();
    return self.release();
}

int context_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds) || contexts.init_base(self) < 0) return -1;
    // Both containers are created before either field is assigned, so a failed allocation leaves
    // the old pair in place. Running __init__ again replaces them with empty ones.
    Ref errors = Ref::steal(PyList_New(0));
    Ref values = Ref::steal(PyDict_New());
    if (!errors || !values) return -1;
    native::assign(as<RegexContextObject>(self)->_runtime_errors, std::move(errors));
    native::assign(as<RegexContextObject>(self)->_values, std::move(values));
    return 0;
}

// Reports the two references this class adds, then lets the base report its own; omitting one
// would hide cycles through it from the collector.
int context_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as<RegexContextObject>(self)->_runtime_errors);
    Py_VISIT(as<RegexContextObject>(self)->_values);
    return contexts.Context->tp_traverse(self, visit, arg);
}

int context_clear(PyObject* self) {
    Py_CLEAR(as<RegexContextObject>(self)->_runtime_errors);
    Py_CLEAR(as<RegexContextObject>(self)->_values);
    return contexts.Context->tp_clear(self);
}

PyMethodDef context_methods[] = {
    {"get_runtime_errors", native::as_method(get_runtime_errors_method), kFast, nullptr},
    {"reset", native::as_method(reset_method), kFast, nullptr},
    {"clear_runtime_errors", native::as_method(clear_runtime_errors_method), kFast, nullptr},
    {"add_runtime_error", native::as_method(add_runtime_error_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---- RegexASTChildrenSelector ----

using Selector = ASTChildrenSelectorObject;

// Asks the node itself for its children through its ops table; the context argument plays no part.
// None is handled first because the method wrapper's instance check is told to let it through.
PyObject* select_children_body(Selector*, PyObject* ast, PyObject*) {
    if (ast == Py_None) {
        native::err_none_attribute("children");
        return nullptr;
    }
    if (!native::element_is(ast, types.AST)) return nullptr;
    return as<ASTObject>(ast)->ops->children(as<ASTObject>(ast));
}

PyObject* select_children_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"select_children", {"ast", "context"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.AST, "ast", true) ||
        !native::check_instance(a[1], contexts.Context, "context", true))
        return nullptr;
    return select_children_body(as<Selector>(self), a[0], a[1]);
}

constexpr char kSelectChildren[] = "select_children";
// Starts as a copy of the base table in ready_walk, with select_children replaced afterwards.
ASTChildrenSelectorOps selector_ops;

PyMethodDef selector_methods[] = {
    {"select_children", native::as_method(select_children_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---- RepeatPatternASTVisitor ----

using Visitor = ASTVisitorObject;

// The record of a bound that is not a number, added unless the bound's text is numeric.
bool check_bound(PyObject* bound, PyObject* repeat, PyObject* context) {
    // The isnumeric call and the error constructor can run script code that replaces the node's
    // field, so the bound is held until its position has been read.
    Ref hold = Ref::borrow(bound);
    if (!native::element_is(bound, &StringASTType)) return false;
    Ref text = Ref::borrow(field(as<StringASTObject>(bound)->_string));
    Ref numeric = Ref::steal(PyObject_CallMethod(text.get(), "isnumeric", nullptr));
    bool ok;
    if (!numeric || !native::truth(numeric.get(), &ok)) return false;
    if (ok) return true;
    auto* b = as<ASTObject>(bound);
    Ref trace = Ref::steal(PyList_New(0));
    if (!trace) return false;
    // The record carries the position of the bound itself, with a fresh empty list as its trace,
    // although it is filed below under the whole repeat node.
    Ref record = Ref::steal(PyObject_CallFunction(obj(types.RuntimeError), "Oiiiis", trace.get(), b->_start_line,
                                                  b->_start_column, b->_end_line, b->_end_column, "not a number"));
    if (!record) return false;
    // A None context matters only here, after a bad bound was found; with numeric bounds the visit
    // succeeds without a context.
    if (context == Py_None) {
        native::err_none_attribute("add_runtime_error");
        return false;
    }
    auto* c = as<ContextObject>(context);
    return Ref::steal(c->ops->add_runtime_error(c, repeat, record.get())) ? true : false;
}

// Checks the minimum, then the maximum. If both are bad, each is reported against the same repeat
// node, so in a RegexContext the list can hold both errors while _values keeps the one for the
// maximum.
PyObject* visit_body(Visitor*, PyObject* ast, PyObject* context) {
    if (!native::element_is(ast, &RepeatPatternASTType)) return nullptr;
    // Node and context are held across both checks, because the first may run script code that
    // drops other references to them.
    Ref node = Ref::borrow(ast), hold_context = Ref::borrow(context);
    if (!check_bound(field(as<RepeatPatternASTObject>(ast)->_min), ast, context)) return nullptr;
    if (!check_bound(field(as<RepeatPatternASTObject>(ast)->_max), ast, context)) return nullptr;
    return native::none_ref();
}

PyObject* visit_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"visit", {"ast", "context"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.AST, "ast", true) ||
        !native::check_instance(a[1], contexts.Context, "context", true))
        return nullptr;
    return visit_body(as<Visitor>(self), a[0], a[1]);
}

constexpr char kVisit[] = "visit";
ASTVisitorOps visitor_ops;

PyMethodDef visitor_methods[] = {
    {"visit", native::as_method(visit_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Constructors of the selector and the visitor: no arguments, the base with RegexContext.
template <int (VisitorClasses::*Init)(PyObject*, PyObject*) const>
int bound_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds)) return -1;
    return (visitors.*Init)(self, obj(&RegexContextType));
}

// The base is the imported class itself, not `type`'s base: a script subclass's base is ours.
template <class T, auto Ops, PyTypeObject* VisitorClasses::*Base>
PyObject* derived_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // Going through type->tp_base would, for a script subclass, find this same function again and
    // recurse without end.
    PyObject* self = (visitors.*Base)->tp_new(type, args, kwds);
    // Done after the base tp_new so that this table replaces whatever ops the base installed.
    if (self) as<T>(self)->ops = Ops;
    return self;
}

// ---- PostOrderStrategy ----

using Strategy = TraversalStrategyObject;
PostOrderStrategyObject* po(Strategy* s) { return reinterpret_cast<PostOrderStrategyObject*>(s); }

// Frees the index altogether, where clear_seen keeps it for reuse. Calling it twice is harmless,
// since the pointer is nulled and deleting null does nothing.
void forget_seen(PostOrderStrategyObject* self) {
    delete self->seen_index;
    self->seen_index = nullptr;
}

// `_seen` emptied: the index too, kept for the next walk.
void clear_seen(PostOrderStrategyObject* self) {
    if (self->seen_index) self->seen_index->clear(SeenIndex::kKeep);
}

// Seeds the walk after the base init succeeds. The root is appended, so anything on the stack at
// that point stays beneath it and would be returned after the root's tree.
PyObject* init_body(Strategy* self, PyObject* root) {
    if (!Ref::steal(visitors.strategy_bodies->init(self, root))) return nullptr;
    Ref stack;
    if (!held_list(po(self)->_stack, "append", &stack) || PyList_Append(stack.get(), root) < 0) return nullptr;
    return native::none_ref();
}

// Gives 1 when nodes are waiting, 0 when the stack is empty and -1 with an exception set on
// failure, so callers must test for a negative value before treating it as a boolean.
int has_next_body(Strategy* self) {
    Ref stack = held(po(self)->_stack);
    if (!stack) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    Py_ssize_t n = PyObject_Length(stack.get());
    return n < 0 ? -1 : n > 0;
}

PyObject* reset_strategy_body(Strategy* self) {
    if (!Ref::steal(clear_list(po(self)->_stack))) return nullptr;
    if (!Ref::steal(clear_list(po(self)->_seen))) return nullptr;
    // The index must be emptied along with _seen: once the list lets go of its nodes, a new node
    // could be allocated at an old address and would wrongly count as expanded.
    clear_seen(po(self));
    return native::none_ref();
}

// Whether `node` was expanded: the index mirrors `_seen` (which only this class changes).
bool seen(PostOrderStrategyObject* self, PyObject* node) {
    // A null index means that nothing has been expanded since it was last freed or since the
    // object was created.
    return self->seen_index && self->seen_index->contains(node);
}

// Expands the top of the stack until it meets a node with no children or one already expanded,
// then pops that node. For a root R with leaf children A and B, the stack goes from [R] to [R, A,
// B] and B is returned; the next calls return A and then R, which is now in _seen. Children
// therefore precede their parent, and siblings come out last to first.
PyObject* current_body(Strategy* self, PyObject* context) {
    auto* s = po(self);
    Ref stack, seen_list;
    if (!held_list(s->_stack, "pop", &stack) || !held_list(s->_seen, "append", &seen_list)) return nullptr;
    while (true) {
        Py_ssize_t n = PyList_GET_SIZE(stack.get());
        if (n == 0) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return nullptr;
        }
        // The top node is held because the selector calls below may run script code that removes
        // it from the stack.
        Ref top = Ref::borrow(PyList_GET_ITEM(stack.get(), n - 1));
        Ref selector = Ref::steal(self->ops->_get_selector(self, top.get()));
        if (!selector) return nullptr;
        // The selector must be of this module's selector type; the check comes before the cast
        // that reads its ops table.
        if (!native::element_is(selector.get(), &RegexASTChildrenSelectorType)) return nullptr;
        auto* sel = as<ASTChildrenSelectorObject>(selector.get());
        Ref children = Ref::steal(sel->ops->select_children(sel, top.get(), context));
        if (!children) return nullptr;
        // An expanded node stays on the stack under its children, so meeting it again means they
        // have been dealt with. A node object that occurs twice in the tree is expanded once; its
        // second occurrence is returned without its children.
        if (children.get() == Py_None || PyList_GET_SIZE(children.get()) == 0 || seen(s, top.get())) break;
        if (PyList_Append(seen_list.get(), top.get()) < 0) return nullptr;
        if (!s->seen_index) s->seen_index = new SeenIndex;
        // The index stores a bare address without a reference. Appending to _seen first makes sure
        // the node is alive, and its address taken, for as long as the entry is valid.
        s->seen_index->insert(top.get(), 1);
        // The elements present now, in order (the list may be the stack itself).
        Ref items = Ref::borrow(children.get());
        Py_ssize_t count = PyList_GET_SIZE(items.get());
        // The count taken beforehand stops the loop from chasing its own appends when the list is
        // the stack, and the second test covers a list that shrinks meanwhile. With two children
        // at the start, at most two are pushed.
        for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* child = PyList_GET_ITEM(items.get(), i);
            if (!native::element_is(child, types.AST) || PyList_Append(stack.get(), child) < 0) return nullptr;
        }
    }
    // A selector may have emptied the stack (by resetting the strategy).
    Py_ssize_t n = PyList_GET_SIZE(stack.get());
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return nullptr;
    }
    // A reference is taken before the slice is deleted, as the stack may hold the last one;
    // release then passes it to the caller.
    Ref node = Ref::borrow(PyList_GET_ITEM(stack.get(), n - 1));
    if (PyList_SetSlice(stack.get(), n - 1, n, nullptr) < 0) return nullptr;
    return node.release();
}

using Methods = StrategyMethods<types, contexts, init_body, has_next_body, current_body, reset_strategy_body>;

// Result check for the current slot: what comes back is tested against the AST type before native
// callers use it.
PyObject* node_result(Ref r) { return native::result_instance(std::move(r), types.AST); }

constexpr char kInit[] = "init";
constexpr char kCurrent[] = "current";
TraversalStrategyOps strategy_ops;

PyMethodDef strategy_methods[] = {
    {"init", native::as_method(Methods::init), kFast, nullptr},
    {"has_next", native::as_method(Methods::has_next), kFast, nullptr},
    {"current", native::as_method(Methods::current), kFast, nullptr},
    {"reset", native::as_method(Methods::reset), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The list fields start as None, so methods called before __init__ raise an error, and the null
// index marks that nothing was expanded yet.
PyObject* strategy_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    Ref self = Ref::steal(visitors.TraversalStrategy->tp_new(type, args, kwds));
    if (!self) return nullptr;
    auto* s = as<PostOrderStrategyObject>(self.get());
    s->base.ops = &strategy_ops;
    s->_stack = native::none_ref();
    s->_seen = native::none_ref();
    s->seen_index = nullptr;
    return self.release();
}

int strategy_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds) || visitors.init_strategy(self, obj(&RegexContextType)) < 0)
        return -1;
    Ref stack = Ref::steal(PyList_New(0));
    Ref seen_list = Ref::steal(PyList_New(0));
    if (!stack || !seen_list) return -1;
    auto* s = as<PostOrderStrategyObject>(self);
    native::assign(s->_stack, std::move(stack));
    native::assign(s->_seen, std::move(seen_list));
    // The new _seen is empty, so an index left from an earlier __init__ would name nodes that the
    // list no longer holds.
    forget_seen(s);
    return 0;
}

// The index is not visited because it owns no references; the nodes it names are reported through
// _seen.
int strategy_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as<PostOrderStrategyObject>(self)->_stack);
    Py_VISIT(as<PostOrderStrategyObject>(self)->_seen);
    return visitors.TraversalStrategy->tp_traverse(self, visit, arg);
}

int strategy_clear(PyObject* self) {
    auto* s = as<PostOrderStrategyObject>(self);
    // The index goes first, so that it never names nodes released by the clearing of _seen below.
    // This function serves both the collector and dealloc, so it may run twice on one object.
    forget_seen(s);
    Py_CLEAR(s->_stack);
    Py_CLEAR(s->_seen);
    return visitors.TraversalStrategy->tp_clear(self);
}

// ---- class set-up ----

template <inquiry Clear>
void dealloc(PyObject* self) {
    // Untracking comes first because dropping references can start a collection, which must not
    // traverse a half-cleared object. Clear also releases the base's fields, leaving just the
    // memory to free.
    PyObject_GC_UnTrack(self);
    Clear(self);
    Py_TYPE(self)->tp_free(self);
}

// Fills in the static type object, readies it, publishes its ops table and adds it to the module,
// stopping with -1 at the first failure. The slots have to be set before PyType_Ready, which
// inherits from the base and builds the type's dict from them.
int ready(PyTypeObject& t, const char* name, PyTypeObject* base, size_t size, PyMethodDef* methods, newfunc new_,
          initproc init, traverseproc traverse, inquiry clear, destructor del, const void* ops, PyObject* module) {
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_base = base;
    t.tp_dealloc = del;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_methods = methods;
    t.tp_new = new_;
    t.tp_init = init;
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, ops) < 0) return -1;
    return native::add_type(module, &t);
}

}  // namespace

// The imported base classes in contexts and visitors must be loaded before this runs, since their
// ops tables and type slots are read here. Each table is first copied whole from the base and then
// partly overwritten, so operations not replaced keep the base behaviour; copying later would undo
// the overrides.
int ready_walk(PyObject* module) {
    context_ops = *contexts.context_ops;
    context_ops.get_runtime_errors =
        Slot<kGetRuntimeErrors, get_runtime_errors_method, get_runtime_errors_body, native::result_list>::call;
    context_ops.reset = Slot<kReset, reset_method, reset_body, result_discard>::call;
    context_ops.clear_runtime_errors =
        Slot<kClearRuntimeErrors, clear_runtime_errors_method, clear_runtime_errors_body, result_discard>::call;
    context_ops.add_runtime_error =
        Slot<kAddRuntimeError, add_runtime_error_method, add_runtime_error_body, result_discard>::call;

    selector_ops = *visitors.selector_ops;
    selector_ops.select_children =
        Slot<kSelectChildren, select_children_method, select_children_body, native::result_list>::call;

    visitor_ops = *visitors.visitor_ops;
    visitor_ops.visit = Slot<kVisit, visit_method, visit_body, result_discard>::call;

    strategy_ops = *visitors.strategy_ops;
    strategy_ops.init = Slot<kInit, Methods::init, init_body, result_discard>::call;
    strategy_ops.has_next = Methods::has_next_slot;
    strategy_ops.current = Slot<kCurrent, Methods::current, current_body, node_result>::call;
    strategy_ops.reset = Slot<kReset, Methods::reset, reset_strategy_body, result_discard>::call;

    if (ready(RegexContextType, "vantrel.regex.quelmor.RegexContext", contexts.Context, sizeof(RegexContextObject),
              context_methods, context_new, context_init, context_traverse, context_clear, dealloc<context_clear>,
              &context_ops, module) < 0)
        return -1;
    // This type and the visitor reuse the base's traverse, clear and dealloc, as their
    // constructors here set nothing beyond the ops pointer. The context and the strategy add
    // references and so bring their own.
    PyTypeObject* selector_base = visitors.ASTChildrenSelector;
    if (ready(RegexASTChildrenSelectorType, "vantrel.regex.quelmor.RegexASTChildrenSelector", selector_base,
              sizeof(RegexASTChildrenSelectorObject), selector_methods,
              derived_new<ASTChildrenSelectorObject, &selector_ops, &VisitorClasses::ASTChildrenSelector>, bound_init<&VisitorClasses::init_selector>,
              selector_base->tp_traverse, selector_base->tp_clear, selector_base->tp_dealloc, &selector_ops,
              module) < 0)
        return -1;
    PyTypeObject* visitor_base = visitors.ASTVisitor;
    if (ready(RepeatPatternASTVisitorType, "vantrel.regex.quelmor.RepeatPatternASTVisitor", visitor_base,
              sizeof(RepeatPatternASTVisitorObject), visitor_methods, derived_new<ASTVisitorObject, &visitor_ops, &VisitorClasses::ASTVisitor>,
              bound_init<&VisitorClasses::init_visitor>, visitor_base->tp_traverse, visitor_base->tp_clear,
              visitor_base->tp_dealloc, &visitor_ops, module) < 0)
        return -1;
    return ready(PostOrderStrategyType, "vantrel.regex.quelmor.PostOrderStrategy", visitors.TraversalStrategy,
                 sizeof(PostOrderStrategyObject), strategy_methods, strategy_new, strategy_init, strategy_traverse,
                 strategy_clear, dealloc<strategy_clear>, &strategy_ops, module);
}

// Builds a fresh context, strategy, selector and visitor on each call, so errors from one walker
// do not mix with those of another. Any failed step returns null with the exception set, and the
// Ref holders release what was made so far.
PyObject* get_regex_ast_walker() {
    Ref context = Ref::steal(PyObject_CallNoArgs(obj(&RegexContextType)));
    if (!context) return nullptr;
    Ref strategy = Ref::steal(PyObject_CallNoArgs(obj(&PostOrderStrategyType)));
    if (!strategy) return nullptr;
    Ref selector = Ref::steal(PyObject_CallNoArgs(obj(&RegexASTChildrenSelectorType)));
    if (!selector) return nullptr;
    auto* s = as<TraversalStrategyObject>(strategy.get());
    // The selector is installed before the strategy goes to the walker; current needs one to find
    // the children of a node.
    if (!Ref::steal(s->ops->set_default_selector_without_signature_checking(s, selector.get()))) return nullptr;
    Ref walker = Ref::steal(
        PyObject_CallFunctionObjArgs(obj(visitors.ASTWalker), context.get(), strategy.get(), nullptr));
    if (!walker) return nullptr;
    Ref visitor = Ref::steal(PyObject_CallNoArgs(obj(&RepeatPatternASTVisitorType)));
    if (!visitor) return nullptr;
    auto* w = as<ASTWalkerObject>(walker.get());
    // The visitor is registered under the repeat pattern type, matching the type check at the top
    // of visit_body.
    if (!Ref::steal(w->ops->add_visitor_without_signature_checking(w, obj(&RepeatPatternASTType), visitor.get())))
        return nullptr;
    // PyTuple_Pack takes its own references, so both objects outlive the local holders. The caller
    // reads the recorded errors from the second item after the walk.
    return PyTuple_Pack(2, walker.get(), context.get());
}

}  // namespace quelmor_detail
