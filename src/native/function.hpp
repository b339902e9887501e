// Module functions and static methods that carry annotations, a docstring and a signature
// that `inspect.signature` reads. Stored in a class dict they act as static methods (the
// type has no __get__, so neither class nor instance is passed).
#pragma once
#include <vector>
#include "native/args.hpp"

namespace native {

struct FunctionSpec {
    const char* name;
    const char* qualname;                  // nullptr: same as name
    const char* doc;                       // nullptr: None
    std::vector<const char*> params;
    Py_ssize_t required;                   // the first `required` parameters have no default
    std::vector<const char*> annotations;  // one text per parameter; nullptr or missing: none
    const char* returns;                   // return annotation text; nullptr: none
    PyObject* (*impl)(PyObject* const* args);  // every parameter bound, defaults filled in
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    std::vector<PyObject*>* keys;  // interned parameter names
    PyObject* defaults;            // tuple, for the parameters after `required`
    PyObject* module;
    PyObject* annotations;         // dict, made at creation
    PyObject* signature;           // made on first request
    Py_ssize_t hidden;             // 1 for methods: the instance is not counted in messages
};

namespace detail {

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec* s = f->spec;
    Py_ssize_t n = static_cast<Py_ssize_t>(s->params.size());
    PyObject* bound[16];
    if (!bind_core(s->name, f->keys->data(), n, s->required, args, PyVectorcall_NARGS(nargsf), kwnames, bound,
                   f->hidden))
        return nullptr;
    for (Py_ssize_t i = s->required; i < n; ++i)
        if (!bound[i]) bound[i] = PyTuple_GET_ITEM(f->defaults, i - s->required);
    return s->impl(bound);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->defaults);
    Py_VISIT(f->module);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->module);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    delete reinterpret_cast<FunctionObject*>(self)->keys;
    Py_TYPE(self)->tp_free(self);
}

inline PyObject* function_name(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->spec->name);
}

inline PyObject* function_qualname(PyObject* self, void*) {
    const FunctionSpec* s = reinterpret_cast<FunctionObject*>(self)->spec;
    return PyUnicode_FromString(s->qualname ? s->qualname : s->name);
}

inline PyObject* function_doc(PyObject* self, void*) {
    const FunctionSpec* s = reinterpret_cast<FunctionObject*>(self)->spec;
    return s->doc ? PyUnicode_FromString(s->doc) : none_ref();
}

inline PyObject* function_module(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module);
}

inline PyObject* function_annotations(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->annotations);
}

inline PyObject* function_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyTuple_GET_SIZE(f->defaults) ? Py_NewRef(f->defaults) : none_ref();
}

// inspect.Signature with every parameter positional-or-keyword.
inline PyObject* function_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->signature) return Py_NewRef(f->signature);
    const FunctionSpec* s = f->spec;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref param_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref sig_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!param_cls || !sig_cls) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(param_cls.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    for (size_t i = 0; i < s->params.size(); ++i) {
        Ref kw = Ref::steal(PyDict_New());
        if (!kw) return nullptr;
        if (static_cast<Py_ssize_t>(i) >= s->required &&
            PyDict_SetItemString(kw.get(), "default", PyTuple_GET_ITEM(f->defaults, i - s->required)) < 0)
            return nullptr;
        PyObject* ann = PyDict_GetItemString(f->annotations, s->params[i]);
        if (ann && PyDict_SetItemString(kw.get(), "annotation", ann) < 0) return nullptr;
        Ref args = Ref::steal(Py_BuildValue("(sO)", s->params[i], kind.get()));
        if (!args) return nullptr;
        Ref p = Ref::steal(PyObject_Call(param_cls.get(), args.get(), kw.get()));
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    Ref kw = Ref::steal(PyDict_New());
    if (!kw) return nullptr;
    PyObject* ret = PyDict_GetItemString(f->annotations, "return");
    if (ret && PyDict_SetItemString(kw.get(), "return_annotation", ret) < 0) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args) return nullptr;
    f->signature = PyObject_Call(sig_cls.get(), args.get(), kw.get());
    return f->signature ? Py_NewRef(f->signature) : nullptr;
}

inline PyObject* function_repr(PyObject* self) {
    const FunctionSpec* s = reinterpret_cast<FunctionObject*>(self)->spec;
    return PyUnicode_FromFormat("<function %s>", s->qualname ? s->qualname : s->name);
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_qualname, nullptr, nullptr, nullptr},
    {"__doc__", function_doc, nullptr, nullptr, nullptr},
    {"__module__", function_module, nullptr, nullptr, nullptr},
    {"__annotations__", function_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", function_defaults, nullptr, nullptr, nullptr},
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

inline PyTypeObject* function_type() {
    static PyTypeObject t = [] {
        PyTypeObject x = {PyVarObject_HEAD_INIT(nullptr, 0)};
        x.tp_name = "vantrel_function";
        x.tp_basicsize = sizeof(FunctionObject);
        x.tp_dealloc = function_dealloc;
        x.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        x.tp_repr = function_repr;
        x.tp_call = PyVectorcall_Call;
        x.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
        x.tp_traverse = function_traverse;
        x.tp_clear = function_clear;
        x.tp_getset = function_getset;
        return x;
    }();
    if (!(t.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&t) < 0) return nullptr;
    return &t;
}

// A subclass of the function class with the same layout that adds slots of its own (a
// descriptor, getters): its first fields here, the rest set by the caller, and readied once
// by `ready_function_subtype`, which takes the base's lifecycle and repr.
inline PyTypeObject function_subtype(const char* name, unsigned long extra_flags) {
    PyTypeObject x = {PyVarObject_HEAD_INIT(nullptr, 0)};
    x.tp_name = name;
    x.tp_basicsize = sizeof(FunctionObject);
    x.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    x.tp_call = PyVectorcall_Call;
    x.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | extra_flags;
    return x;
}

inline PyTypeObject* ready_function_subtype(PyTypeObject& t) {
    if (!(t.tp_flags & Py_TPFLAGS_READY)) {
        PyTypeObject* base = function_type();
        if (!base) return nullptr;
        t.tp_base = base;
        t.tp_dealloc = base->tp_dealloc;
        t.tp_traverse = base->tp_traverse;
        t.tp_clear = base->tp_clear;
        t.tp_repr = base->tp_repr;
        if (PyType_Ready(&t) < 0) return nullptr;
    }
    return &t;
}

}  // namespace detail

// A new function object for `spec` (which must outlive it), with `defaults` (a tuple of the
// default values of the optional parameters, in order; nullptr for none).
inline PyObject* make_function(const FunctionSpec* spec, const char* module_name, PyObject* defaults = nullptr) {
    PyTypeObject* t = detail::function_type();
    if (!t) return nullptr;
    Ref owned_defaults = defaults ? Ref::borrow(defaults) : Ref::steal(PyTuple_New(0));
    if (!owned_defaults) return nullptr;
    Py_ssize_t optional = static_cast<Py_ssize_t>(spec->params.size()) - spec->required;
    if (PyTuple_GET_SIZE(owned_defaults.get()) != optional || spec->params.size() > 16) {
        PyErr_Format(PyExc_SystemError, "bad definition of %s", spec->name);
        return nullptr;
    }
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (size_t i = 0; i < spec->params.size() && i < spec->annotations.size(); ++i) {
        if (!spec->annotations[i]) continue;
        Ref text = Ref::steal(PyUnicode_FromString(spec->annotations[i]));
        if (!text || PyDict_SetItemString(annotations.get(), spec->params[i], text.get()) < 0) return nullptr;
    }
    if (spec->returns) {
        Ref text = Ref::steal(PyUnicode_FromString(spec->returns));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) return nullptr;
    }
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    if (!module) return nullptr;
    auto keys = std::make_unique<std::vector<PyObject*>>();
    for (const char* p : spec->params) {
        PyObject* k = PyUnicode_InternFromString(p);  // interned names live for the process
        if (!k) return nullptr;
        keys->push_back(k);
    }
    auto* f = PyObject_GC_New(FunctionObject, t);
    if (!f) return nullptr;
    f->vectorcall = detail::function_vectorcall;
    f->spec = spec;
    f->keys = keys.release();
    f->defaults = owned_defaults.release();
    f->module = module.release();
    f->annotations = annotations.release();
    f->signature = nullptr;
    f->hidden = 0;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

// Adds a function to a module under its name.
inline int add_function(PyObject* module, const FunctionSpec* spec, PyObject* defaults = nullptr) {
    Ref f = Ref::steal(make_function(spec, PyModule_GetName(module), defaults));
    if (!f) return -1;
    return PyModule_AddObjectRef(module, spec->name, f.get());
}

// Installs a function as a static method of a ready static type.
inline int add_static_method(PyTypeObject* type, const char* module_name, const FunctionSpec* spec,
                             PyObject* defaults = nullptr) {
    Ref f = Ref::steal(make_function(spec, module_name, defaults));
    if (!f) return -1;
    int r = PyDict_SetItemString(type->tp_dict, spec->name, f.get());
    PyType_Modified(type);
    return r;
}

}  // namespace native
