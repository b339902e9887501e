// vantrel.analysis.visitor: the module, and what its four classes share.
#define VANTREL_VISITOR_MODULE
#include "vantrel/analysis/visitor.hpp"
#include "native/notes.hpp"

using native::Ref;
using native::shown;

namespace visitor_impl {

// Both sets of imported classes are filled by exec_visitor before any type is readied.
// StrategyMethods takes them as reference template arguments, so they need static storage and keep
// the same address for the life of the module.
TypesClasses types;
ContextClasses contexts;
PyObject* inspect_signature = nullptr;  // inspect.signature
PyObject* signature_empty = nullptr;    // inspect.Signature.empty

// Only the object headers are set here; the ready functions fill in the slots, and exec_visitor
// adds the types to the module after that.
PyTypeObject ASTVisitorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ASTChildrenSelectorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject TraversalStrategyType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ASTWalkerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The test is for the exact metaclass, so a class created by a metaclass derived from type, such
// as ABCMeta, is refused with a type error although it is a class.
bool check_class_arg(PyObject* o, const char* name) {
    if (o == Py_None || Py_IS_TYPE(o, &PyType_Type)) return true;
    native::err_arg_type(name, PyType_Type.tp_name, o);
    return false;
}

// None gets through check_class_arg but not through PyObject_IsSubclass, which raises TypeError
// for an argument that is not a class. Context itself is accepted, since a class counts as its own
// subclass.
bool set_context_type(PyObject*& field, PyObject* context_type) {
    if (!check_class_arg(context_type, "context_type")) return false;
    PyObject* base = reinterpret_cast<PyObject*>(contexts.Context);
    int sub = PyObject_IsSubclass(context_type, base);
    if (sub < 0) return false;
    if (!sub) {
        PyErr_Format(PyExc_ValueError, "context_type must be a subclass of %S", base);
        return false;
    }
    // The field changes only after every test has passed, so a refused class leaves the previous
    // one in force.
    native::assign_borrowed(field, context_type);
    return true;
}

// The guard reads the real type of the context and ignores a script-defined __class__ or
// __instancecheck__. While the required class is still None, PyType_Check fails and every context
// is refused with "context must be an instance of None".
PyObject* check_context_type(PyObject* context_type, PyObject* context) {
    // The class is held because formatting it with %S may run script code that replaces the field
    // it came from.
    Ref required = Ref::borrow(context_type ? context_type : Py_None);
    if (PyType_Check(required.get()) &&
        PyType_IsSubtype(Py_TYPE(context), reinterpret_cast<PyTypeObject*>(required.get())))
        return native::none_ref();
    PyErr_Format(PyExc_TypeError, "context must be an instance of %S", required.get());
    return nullptr;
}

// The method is read from the instance and its signature taken with inspect.signature, so self is
// already bound and not listed. For "def visit(self, ast, context: C)" the parameters are ast at
// index 0 and context at index 1, which is why index 1 is examined.
bool check_callback_signature(PyObject* callback, const char* method_name, PyObject* required, const char* message) {
    Ref hold_required = Ref::borrow(required);
    Ref method = Ref::steal(PyObject_GetAttrString(callback, method_name));
    if (!method) return false;
    Ref signature = Ref::steal(PyObject_CallOneArg(inspect_signature, method.get()));
    if (!signature) return false;
    Ref parameters = Ref::steal(PyObject_GetAttrString(signature.get(), "parameters"));
    if (!parameters) return false;
    Ref values = Ref::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
    if (!values) return false;
    // The mapping's values() is a view without indexing, so it is copied into a list first.
    Ref list = Ref::steal(PySequence_List(values.get()));
    if (!list) return false;
    // What a note tells: the method as declared and the class its context must be annotated with.
    auto note = [&](const std::string& what) {
        native::note_raised_by([&] {
            return "The method " + std::string(method_name) + shown(signature.get(), false) + " " + what +
                   "\nExpected: def " + method_name + "(self, ast, context: " + shown(required, false) +
                   "), the context parameter annotated exactly with the class of the context it runs under.";
        });
    };
    Ref second = Ref::steal(PySequence_GetItem(list.get(), 1));
    if (!second) {
        // A method with too few parameters keeps its IndexError and only gains the note; any other
        // failure passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_IndexError)) note("has no context parameter.");
        return false;
    }
    Ref annotation = Ref::steal(PyObject_GetAttrString(second.get(), "annotation"));
    if (!annotation) return false;
    bool refused = annotation.get() == signature_empty;
    if (!refused) {
        annotation = Ref::steal(PyObject_GetAttrString(second.get(), "annotation"));
        if (!annotation) return false;
        // Equality is required, not a subclass relation: with C required, a parameter annotated
        // with a base class of C is refused. So is the string 'C', which is what postponed
        // evaluation of annotations leaves there.
        Ref differs = Ref::steal(PyObject_RichCompare(annotation.get(), required, Py_NE));
        if (!differs || !native::truth(differs.get(), &refused)) return false;
    }
    if (refused) {
        // Read before the error is set: it may run script code.
        Ref name = Ref::steal(PyObject_GetAttrString(second.get(), "name"));
        // The name only serves the note, so failing to read it must not take the place of the
        // TypeError raised below.
        if (!name) PyErr_Clear();
        bool bare = annotation.get() == signature_empty;
        std::string what = "annotates its context parameter '" + shown(name.get(), false) + "'" +
                           (bare ? std::string(" with nothing.") : " with " + shown(annotation.get(), true) + ".");
        PyErr_Format(PyExc_TypeError, "%s%S", message, required);
        note(what);
        return false;
    }
    return true;
}

// The look-up uses the node's exact class and does not walk its bases. If only B is registered, a
// node of class D derived from B gets the default entry, or 0 when there is none.
int find_by_class(PyObject* registry, PyObject* node, PyObject* const& default_field, Ref* found, Ref* key) {
    // The class is held: a metaclass's __eq__, run by the look-up, may re-class the node.
    *key = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(node)));
    Ref entries = held(registry);
    if (!entries) {
        native::err_none_iterable();
        return -1;
    }
    *found = Ref::borrow(PyDict_GetItemWithError(entries.get(), key->get()));
    if (*found) return 1;
    // PyDict_GetItemWithError returns null both for a missing key and for a failed comparison;
    // only the pending exception tells them apart, and the default may be used only in the first
    // case.
    if (PyErr_Occurred()) return -1;
    *found = held(default_field);
    return *found ? 1 : 0;
}

PyObject* store_entry(PyObject* registry, PyObject* key, PyObject* value) {
    Ref entries = held(registry);
    if (!entries) {
        native::err_none_subscript();
        return nullptr;
    }
    // Setting an existing key replaces its value, so the last registration for a class wins.
    if (PyDict_SetItem(entries.get(), key, value) < 0) return nullptr;
    return native::none_ref();
}

namespace {

// The order matters: imported classes first, then the inspect objects, then the types, and only
// finished types are added to the module. Any -1 ends the import with the exception already set.
int exec_visitor(PyObject* module) {
    if (types.import() < 0 || contexts.import() < 0) return -1;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return -1;
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "signature"));
    if (!signature) return -1;
    Ref signature_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_cls) return -1;
    Ref empty = Ref::steal(PyObject_GetAttrString(signature_cls.get(), "empty"));
    if (!empty) return -1;
    // Both live as long as the module, which is never unloaded.
    inspect_signature = signature.release();
    // Ownership moves to the globals only after all the inspect look-ups have succeeded; until
    // then an early return lets the Refs drop what was fetched.
    signature_empty = empty.release();
    if (ready_callbacks() < 0 || ready_strategy() < 0 || ready_walker() < 0) return -1;
    for (PyTypeObject* t : {&ASTVisitorType, &ASTChildrenSelectorType, &TraversalStrategyType, &ASTWalkerType})
        if (native::add_type(module, t) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace visitor_impl

NATIVE_MODULE(visitor, kVisitorModule, nullptr, nullptr, visitor_impl::exec_visitor)
