// Notes on raised exceptions (`BaseException.add_note`): a traceback prints them below the
// exception, so a person learns what went wrong while the exception's type, `args` and text
// stay what callers rely on. Notes are built only on the failure path.
#pragma once
#include <string>
#include <type_traits>
#include "native/raised.hpp"

namespace native {

// Adds `text` (UTF-8) to the notes of the exception `e`. A note that cannot be added is
// dropped: the exception itself matters more than its explanation.
inline void add_note(PyObject* e, const std::string& text) {
    if (!e || text.empty()) return;
    Ref note = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    Ref r = note ? Ref::steal(PyObject_CallMethod(e, "add_note", "O", note.get())) : Ref();
    if (!r) PyErr_Clear();
}

// Adds a note to the exception being raised, if one is. `make` builds the text while no
// exception is set (it may call the C API); it may take the exception, to read its arguments;
// an empty text adds no note, and an error inside `make` is dropped.
template <class F>
inline void note_raised_by(F make) {
    Ref e = take_raised();
    if (!e) return;
    std::string text;
    if constexpr (std::is_invocable_v<F&, PyObject*>)
        text = make(e.get());
    else
        text = make();
    if (PyErr_Occurred()) PyErr_Clear();
    add_note(e.get(), text);
    restore_raised(std::move(e));
}

// The text form of `o` for a note: its repr, or its str; "?" when it has none (the error of
// a text form that fails is dropped). Call it with no exception set.
inline std::string shown(PyObject* o, bool repr = true) {
    Ref r = o ? Ref::steal(repr ? PyObject_Repr(o) : PyObject_Str(o)) : Ref();
    const char* text = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
    if (!text) PyErr_Clear();
    return text ? text : "?";
}

inline void note_raised(const std::string& text) {
    note_raised_by([&] { return text; });
}

// Whether the raised exception is exactly of class `t` and carries no arguments (the
// text-less form that a note explains).
inline bool raised_bare(PyObject* t) {
    PyObject* e = PyErr_Occurred();
    if (!e || !PyErr_ExceptionMatches(t)) return false;
    Ref exc = take_raised();
    if (!exc) return false;
    bool bare = Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(t));
    if (bare) {
        Ref args = Ref::steal(PyObject_GetAttrString(exc.get(), "args"));
        if (!args) PyErr_Clear();
        bare = args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 0;
    }
    restore_raised(std::move(exc));
    return bare;
}

}  // namespace native
