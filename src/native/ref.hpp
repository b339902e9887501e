// Owned references to interpreter objects.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <atomic>

namespace native {

// Set by every module's `atexit` hook when the main interpreter exits. From then on the
// interpreter may end any other thread that wants the interpreter lock back by unwinding its
// stack (`pthread_exit`): our destructors then run without the lock while the main thread
// finalises, and must leave the interpreter's objects alone. Read on every release, so the
// common path is one predictable branch; the thread state is asked only after exit has begun.
// Atomic because every thread reads it while the exiting one writes it.
inline std::atomic<bool> exiting{false};

// Whether this thread holds the interpreter lock. Not `PyGILState_Check`: once a
// sub-interpreter has been created, it answers yes on every thread. The current thread state
// is read unchecked: on 3.12 and later it is this thread's own and null while detached; on
// 3.11 it is the lock holder's, process-wide, so its thread id tells whether that is us.
inline bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current && current->thread_id == PyThread_get_thread_ident();
}

// Whether this thread runs without the interpreter lock: after exit has begun, a thread the
// interpreter is ending (it gave the lock up and never got it back). What such a thread holds
// is left to the ending process.
inline bool abandoned() { return exiting.load(std::memory_order_relaxed) && !holds_interpreter_lock(); }

// Move-only owner of one strong reference. `steal` takes over a new reference,
// `borrow` adds one; the reference is dropped when the owner goes.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) { Py_XINCREF(p); return Ref(p); }
    static Ref none() { return borrow(Py_None); }

    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // Not noexcept: the release may run a finaliser, and the exiting interpreter may end the
    // thread inside it by unwinding.
    Ref& operator=(Ref&& o) {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p_ && !abandoned()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
    // A new reference to the same object, the owner keeps its own.
    PyObject* new_ref() const { Py_XINCREF(p_); return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Stores a new reference into an object field, dropping what was there.
inline void assign(PyObject*& field, Ref value) {
    PyObject* old = field;
    field = value.release();
    Py_XDECREF(old);
}

// Stores another reference to `value` into an object field.
inline void assign_borrowed(PyObject*& field, PyObject* value) {
    assign(field, Ref::borrow(value));
}

inline PyObject* none_ref() { return Py_NewRef(Py_None); }

}  // namespace native

// An interned str made once per call site.
#define NATIVE_STR(lit) ([]() -> PyObject* { static PyObject* s_ = PyUnicode_InternFromString(lit); return s_; }())
