// vantrel.analysis.lexical
#include "vantrel/analysis/lexical.hpp"
#include "vantrel/common/types.hpp"

using native::Ref;

namespace {

// Defines LexicalRule, a base class that tests one token's text and reports a refusal as a
// LexicalError object. `check` takes the text from the token, asks `_check` through the ops table
// for a verdict, and returns None or an error built from the rule's message and the token's span.
// A subclass supplies `_check`, which has no default. The classes for tokens and errors come from
// `types`, which exec_lexical fills before it readies the type.
PyTypeObject LexicalRuleType = {PyVarObject_HEAD_INIT(nullptr, 0)};
TypesClasses types;

LexicalRuleObject* as_rule(PyObject* o) { return reinterpret_cast<LexicalRuleObject*>(o); }

// ---- bodies ----

PyObject* _check_body(LexicalRuleObject*, PyObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject* check_body(LexicalRuleObject* self, PyObject* token) {
    // None passes the argument check but has neither a text nor a span.
    if (token == Py_None || !PyObject_TypeCheck(token, types.Token)) {
        // Calls through the slot do not pass check_method, so the type is tested here too. For
        // None the message names 'NoneType'.
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '_text'", Py_TYPE(token)->tp_name);
        return nullptr;
    }
    // _check may run a script that drops the last other reference to the token, and the span is
    // still read from it afterwards.
    Ref tok = Ref::borrow(token);
    auto* t = reinterpret_cast<TokenObject*>(token);
    Ref text = Ref::borrow(t->_text ? t->_text : Py_None);
    // Going through the table lets a subclass's _check decide; the base one raises, which ends the
    // check here.
    Ref verdict = Ref::steal(self->ops->_check(self, text.get()));
    if (!verdict) return nullptr;
    // Compared by identity: the True object accepts the token, and any other result goes on to the
    // refusal.
    if (verdict.get() == Py_True) return native::none_ref();
    // A refusal: the rule's message and the token's span, read after _check ran.
    const ASTObject& span = t->base;
    Ref msg = Ref::borrow(self->_msg ? self->_msg : Py_None);
    Ref start_line = Ref::steal(PyLong_FromLong(span._start_line));
    Ref start_column = Ref::steal(PyLong_FromLong(span._start_column));
    Ref end_line = Ref::steal(PyLong_FromLong(span._end_line));
    Ref end_column = Ref::steal(PyLong_FromLong(span._end_column));
    // One test serves all four conversions: whichever failed has set the exception, and the Refs
    // release the others.
    if (!start_line || !start_column || !end_line || !end_column) return nullptr;
    PyObject* args[] = {msg.get(), start_line.get(), start_column.get(), end_line.get(), end_column.get()};
    // The error is returned as a value, not raised; NULL means that building it failed.
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(types.LexicalError), args, 5, nullptr);
}

// ---- methods scripts call by name ----

using Args = PyObject* const*;

// Runs the body directly, so a script override that calls super()._check(...) gets the exception
// and does not find itself again.
PyObject* _check_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"_check", {"text"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_str(a[0], "text", true)) return nullptr;
    return _check_body(as_rule(self), a[0]);
}

PyObject* check_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"check", {"token"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.Token, "token", true))
        return nullptr;
    return check_body(as_rule(self), a[0]);
}

// ---- operation table ----

PyObject* check_result(Ref r) { return native::result_instance(std::move(r), types.LexicalError); }

constexpr char k_check[] = "_check";
constexpr char kCheck[] = "check";

// Both entries have the same signature, so their order must be kept by hand. check_result exists
// because a Slot's converter takes only the result, while the class to test it against is known
// only after import.
const LexicalRuleOps rule_ops = {
    native::Slot<k_check, _check_method, _check_body, native::result_bool>::call,
    native::Slot<kCheck, check_method, check_body, check_result>::call,
};

const LexicalRuleOps rule_bodies = {_check_body, check_body};

// ---- lifecycle ----

PyObject* rule_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_rule(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &rule_ops;
    // Until the constructor runs, the rule has None as its message.
    self->_msg = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

int rule_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"__init__", {"msg"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a) || !native::check_str(a[0], "msg", true)) return -1;
    // The argument is borrowed from the call, so the field takes its own reference. Calling
    // __init__ again replaces the message.
    native::assign_borrowed(as_rule(self)->_msg, a[0]);
    return 0;
}

int rule_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_rule(self)->_msg);
    return 0;
}

int rule_clear(PyObject* self) {
    // Leaves the field null, which check_body reads as None.
    Py_CLEAR(as_rule(self)->_msg);
    return 0;
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef rule_methods[] = {
    {"_check", native::as_method(_check_method), kFast, nullptr},
    {"check", native::as_method(check_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int exec_lexical(PyObject* module) {
    if (types.import() < 0) return -1;
    PyTypeObject& t = LexicalRuleType;
    t.tp_name = "vantrel.analysis.lexical.LexicalRule";
    t.tp_basicsize = sizeof(LexicalRuleObject);
    t.tp_dealloc = native::gc_dealloc<rule_clear>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = rule_traverse;
    t.tp_clear = rule_clear;
    t.tp_methods = rule_methods;
    t.tp_init = rule_init;
    t.tp_new = rule_new;
    // The type must be ready before the tables go into its dict, and both are in place before the
    // module offers the class.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &rule_ops) < 0 || native::publish_bodies(&t, &rule_bodies) < 0)
        return -1;
    return native::add_type(module, &t);
}

}  // namespace

NATIVE_MODULE(lexical, kLexicalModule, nullptr, nullptr, exec_lexical)
