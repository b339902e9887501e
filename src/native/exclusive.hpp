// A process-wide lock that threads take in turn around work on shared native state (the regex
// compiler's shared objects, the parser builder's caches). Script code inside the work may let
// another thread run; that thread waits with the interpreter lock given up. The owner is
// known, so work started again from script code on the owning thread can be refused or let
// through, and a child forked while another thread held the lock gets a free one.
#pragma once
#include "native/ref.hpp"

namespace native {

class Exclusive {
public:
    // Whether this thread holds it now.
    bool mine() const { return depth_ > 0 && owner_ == PyThread_get_thread_ident(); }

    // Takes it for this thread, once more when this thread holds it already; false with an
    // exception set (a signal handler's, such as KeyboardInterrupt, ends the wait).
    bool enter() {
        if (!lock_ && !(lock_ = PyThread_allocate_lock())) {
            PyErr_NoMemory();
            return false;
        }
        unsigned long me = PyThread_get_thread_ident();
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK) && !wait()) return false;
        owner_ = me;
        depth_ = 1;
        return true;
    }

    void leave() {
        if (--depth_ > 0) return;
        owner_ = 0;
        PyThread_release_lock(lock_);
    }

    // Holds the lock for one piece of work and gives it back on every way out, also when the
    // exiting interpreter ends the thread by unwinding its stack.
    class Turn {
    public:
        explicit Turn(Exclusive& e) : e_(e.enter() ? &e : nullptr) {}
        ~Turn() {
            if (e_) e_->leave();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // false: not taken, an exception is set
        explicit operator bool() const { return e_ != nullptr; }

    private:
        Exclusive* e_;
    };

    // In the child of a fork only the forking thread lives on: a lock another thread held
    // would never be released there. Such a lock is left behind for a new one. (Whether the
    // work it guarded was cut is for that work's owner to tell: several hooks renew one lock.)
    void renew_in_child() {
        if (!lock_) return;
        if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
            PyThread_release_lock(lock_);
            return;
        }
        // Work of this very thread called fork: it goes on and leaves as usual.
        if (mine()) return;
        lock_ = PyThread_allocate_lock();  // enter() retries when this fails
        owner_ = 0;
        depth_ = 0;
    }

private:
    // Waits for the lock without the interpreter lock, as `threading.Lock.acquire` does: a
    // signal interrupts the wait and its handler runs; one that raises ends it.
    bool wait() {
        // Taking the interpreter lock back is where the exiting interpreter ends a thread:
        // the lock just acquired is released on the way out.
        struct Got {
            PyThread_type_lock lock;
            bool held = false;
            ~Got() {
                if (held) PyThread_release_lock(lock);
            }
        } got{lock_};
        for (;;) {
            PyLockStatus r;
            Py_BEGIN_ALLOW_THREADS
            r = PyThread_acquire_lock_timed(lock_, -1, 1);
            got.held = r == PY_LOCK_ACQUIRED;
            Py_END_ALLOW_THREADS
            if (r == PY_LOCK_ACQUIRED) break;
            if (Py_MakePendingCalls() < 0) return false;
        }
        got.held = false;
        return true;
    }

    PyThread_type_lock lock_ = nullptr;
    unsigned long owner_ = 0;
    long depth_ = 0;
};

// Runs `hook` (METH_NOARGS) in every child the process forks from now on.
inline int after_fork_in_child(PyMethodDef* hook) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return -1;
    Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    if (!register_at_fork) {
        // no fork on this platform
        PyErr_Clear();
        return 0;
    }
    Ref fn = Ref::steal(PyCFunction_New(hook, nullptr));
    Ref kwargs = fn ? Ref::steal(Py_BuildValue("{sO}", "after_in_child", fn.get())) : Ref();
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!kwargs || !no_args) return -1;
    Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), no_args.get(), kwargs.get()));
    return done ? 0 : -1;
}

}  // namespace native
