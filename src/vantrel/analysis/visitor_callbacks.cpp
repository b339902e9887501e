// ASTVisitor and ASTChildrenSelector.
#define VANTREL_VISITOR_MODULE
#include "vantrel/analysis/visitor.hpp"

using native::Ref;

namespace visitor_impl {
namespace {

// ---- bodies ----

PyObject* visit_body(ASTVisitorObject*, PyObject*, PyObject*) { return abstract_op(); }
// An abstract body runs when a script class does not override the method or calls the base version
// explicitly; the caller then sees NotImplementedError.
PyObject* select_children_body(ASTChildrenSelectorObject*, PyObject*, PyObject*) { return abstract_op(); }

// ---- methods scripts call by name ----

bool bind_node_and_context(const native::Params<2>& params, Args args, Py_ssize_t nargs, PyObject* kwnames,
                           std::array<PyObject*, 2>& a) {
    // The && chain keeps the order: the array is read only after binding has filled it, and the
    // first failing step leaves its own exception. A bad node is therefore reported before a bad
    // context.
    return params.bind(args, nargs, kwnames, a) && native::check_instance(a[0], types.AST, "ast", true) &&
           native::check_instance(a[1], contexts.Context, "context", true);
}

// The method calls the body directly and not through self->ops. The table would dispatch back to a
// script override, so an override calling super().visit() would recurse without end.
PyObject* visit_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"visit", {"ast", "context"}};
    std::array<PyObject*, 2> a;
    if (!bind_node_and_context(params, args, nargs, kwnames, a)) return nullptr;
    return visit_body(as<ASTVisitorObject>(self), a[0], a[1]);
}

// As with visit, the body is called directly, so that super().select_children() inside an override
// reaches the base and not the override again.
PyObject* select_children_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"select_children", {"ast", "context"}};
    std::array<PyObject*, 2> a;
    if (!bind_node_and_context(params, args, nargs, kwnames, a)) return nullptr;
    return select_children_body(as<ASTChildrenSelectorObject>(self), a[0], a[1]);
}

// ---- operation tables ----

constexpr char kVisit[] = "visit";
// The names are arrays with static storage because Slot takes them as template arguments, where a
// string literal is not allowed.
constexpr char kSelectChildren[] = "select_children";

using native::result_discard;
using native::Slot;

// Entries are matched to ASTVisitorOps by position: visit is slot 0 and the guard slot 1. Each
// Slot is given the attribute name, the built-in method that marks "not overridden", the body for
// that case and the handling of an override's result.
const ASTVisitorOps visitor_ops = {
    Slot<kVisit, visit_method, visit_body, result_discard>::call,
    Slot<kCheckContextType, guard_method<ASTVisitorObject>, guard_body<ASTVisitorObject>, result_discard>::call,
};
// Calls through this table reach the class's own bodies even when a script overrides the method.
// The order must be that of visitor_ops.
const ASTVisitorOps visitor_bodies = {visit_body, guard_body<ASTVisitorObject>};

// Here the guard comes first and select_children second, the reverse of the visitor's table. The
// result of select_children is used by callers, so it goes through result_list, while the guard's
// result is discarded.
const ASTChildrenSelectorOps selector_ops = {
    Slot<kCheckContextType, guard_method<ASTChildrenSelectorObject>, guard_body<ASTChildrenSelectorObject>,
         result_discard>::call,
    Slot<kSelectChildren, select_children_method, select_children_body, native::result_list>::call,
};
const ASTChildrenSelectorOps selector_bodies = {guard_body<ASTChildrenSelectorObject>, select_children_body};

// ---- lifecycle (both classes hold only their context class) ----

template <class T, const auto* Ops>
PyObject* callback_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The object is complete before __init__ runs: ops is set and the context class is None, so a
    // subclass that skips the base constructor gets a TypeError from the guard and not a null
    // dereference.
    T* self = as<T>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = Ops;
    self->_context_type = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

// Running __init__ again replaces the context class; a refused argument returns -1 and keeps the
// earlier one.
template <class T>
int callback_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"__init__", {"context_type"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a)) return -1;
    return set_context_type(as<T>(self)->_context_type, a[0]) ? 0 : -1;
}

// The context class is a script-visible object that can refer back to this instance, for example
// through a class attribute. Visiting it lets the collector find such a cycle.
template <class T>
int callback_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as<T>(self)->_context_type);
    return 0;
}

// This serves as tp_clear and is also handed to gc_dealloc. The field is null afterwards, not
// None, which is why check_context_type tests for null as well.
template <class T>
int callback_clear(PyObject* self) {
    Py_CLEAR(as<T>(self)->_context_type);
    return 0;
}

// ---- documentation ----

const char kVisitorDoc[] =
    "Base clas for Visitor pattern\n"
    "\n"
    "    methods that must be implemented:\n"
    "        def visit(self,ast:AST,context:Context)\n"
    "\n"
    "    WARNING: self._check_context_type must be called at first of visit method\n";

const char kSelectorDoc[] =
    "Base class for AST children selectors\n"
    "\n"
    "    methods that must be implemented:\n"
    "        select_children(self,ast:AST,context:Context)\n"
    "\n"
    "    WARNING: self._check_context_type must be called at first of select_children method\n";

const char kVisitDoc[] =
    "\n"
    "        Args:\n"
    "            ast (AST): the node to visit\n"
    "            context (Context): the context of the analysis\n"
    "        ";

const char kSelectChildrenDoc[] =
    "\n"
    "        Args:\n"
    "            ast (AST): the node whose children are selected\n"
    "            context (Context): the context of the analysis\n"
    "\n"
    "        Returns:\n"
    "            List[AST]: the nodes to visit, the node itself included where needed,\n"
    "            in the order in which they will be visited\n"
    "        ";

// Each function here must be the one given to the Slot of the same name, because the slot
// recognises the built-in method by it. The kFast flags must match the four-argument signature
// that as_method casts away.
PyMethodDef visitor_methods[] = {
    {"visit", native::as_method(visit_method), kFast, kVisitDoc},
    {"_check_context_type", native::as_method(guard_method<ASTVisitorObject>), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef selector_methods[] = {
    {"_check_context_type", native::as_method(guard_method<ASTChildrenSelectorObject>), kFast, nullptr},
    {"select_children", native::as_method(select_children_method), kFast, kSelectChildrenDoc},
    {nullptr, nullptr, 0, nullptr}};

// The operation table is a template argument so that callback_new, which receives no extra data,
// can store its address in new objects.
template <class T, class Ops, const Ops* Table, const Ops* Bodies>
int ready(PyTypeObject& t, const char* name, const char* doc, PyMethodDef* methods) {
    t.tp_name = name;
    t.tp_doc = doc;
    t.tp_basicsize = sizeof(T);
    t.tp_dealloc = native::gc_dealloc<callback_clear<T>>;
    // BASETYPE allows scripts to subclass the type. HAVE_GC obliges it to supply tp_traverse.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = callback_traverse<T>;
    t.tp_clear = callback_clear<T>;
    t.tp_methods = methods;
    t.tp_init = callback_init<T>;
    t.tp_new = callback_new<T, Table>;
    // PyType_Ready derives attributes such as __init__ from the slots, so all of them are filled
    // before this call. The published tables are what VisitorClasses::import fetches in other
    // modules.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, Table) < 0) return -1;
    return native::publish_bodies(&t, Bodies);
}

}  // namespace

// The selector type is readied only if the visitor type succeeded, and its own result becomes the
// return value.
int ready_callbacks() {
    if (ready<ASTVisitorObject, ASTVisitorOps, &visitor_ops, &visitor_bodies>(
            ASTVisitorType, "vantrel.analysis.visitor.ASTVisitor", kVisitorDoc, visitor_methods) < 0)
        return -1;
    return ready<ASTChildrenSelectorObject, ASTChildrenSelectorOps, &selector_ops, &selector_bodies>(
        ASTChildrenSelectorType, "vantrel.analysis.visitor.ASTChildrenSelector", kSelectorDoc, selector_methods);
}

}  // namespace visitor_impl
