// IdentedLexer: the indentation kind, the IDENT and DEDENT symbols, the text sanitiser and
// `load_text`, which starts every new text at indentation level 0.
#include "vantrel/lexer/lexer_internal.hpp"
#include "native/ctor.hpp"
#include "native/slots.hpp"

using native::Ref;

namespace lexer {

// Extends Lexer with the settings and counters that indentation tokens need, using the same split
// into bodies, checked methods and table slots. The setters store the indentation kind, the two
// symbols and the sanitiser, and the tokens property passes the lexer to new_idented_run, which
// takes the place of Lexer's run. load_text is the one inherited operation replaced: it loads
// through BaseLexer, resets the counters and then applies the sanitiser. ready_idented copies
// Lexer's finished tables, so ready_lexer must have run before it.
PyTypeObject IdentedLexerType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// The nested base tables each sit at offset zero, so a pointer to the innermost one can be cast
// back to IdentedLexerOps.
IdentedLexerOps idented_ops;

namespace {

IdentedLexerOps idented_bodies;

int idented_init_body(PyObject* o, std::array<PyObject*, 3>& a) {
    // Lexer's constructor body checks the arguments and builds the shared state first; if it
    // fails, the fields below keep their values. The indentation kind and the two symbols are not
    // touched here.
    if (lexer_init_body(o, a) < 0) return -1;
    IdentedLexerObject* self = as_idented(o);
    self->_ident_counter = 0;
    self->_last_ident_value = 0;
    native::assign(self->_sanitaze_function, Ref::none());
    return 0;
}

const native::Params<3> ctor_params{"__init__", {"get_symbol_function", "ignore_pattern", "check_annotation"}, 2};
using IdentedCtor = native::Ctor<3, ctor_params, idented_init_body>;

// ---- operations ----

PyObject* set_ident_body(IdentedLexerObject* self, PyObject* ident_type) {
    PyObject* e = self->base.base._enum_type;
    // A missing enumeration is treated as None, for which there are no members. The reference is
    // held because PyObject_IsInstance can run script code.
    Ref enum_type = Ref::borrow(e ? e : Py_None);
    int member = enum_type.get() == Py_None ? 0 : PyObject_IsInstance(ident_type, enum_type.get());
    if (member < 0) return nullptr;
    if (!member) {
        PyErr_Format(PyExc_ValueError, "ident_type must be a member of %S", enum_type.get());
        note_no_enumeration_yet(&self->base, "name the indentation kind");
        return nullptr;
    }
    // Reached only after the membership test, so a refused kind leaves the previous one in place.
    native::assign_borrowed(self->_ident_type, ident_type);
    return native::none_ref();
}

PyObject* set_indent_symbol_body(IdentedLexerObject* self, PyObject* symbol) {
    // Stores what it is given without a test; the Symbol check is in symbol_method, so a caller
    // that reaches this body directly must pass a suitable object.
    native::assign_borrowed(self->_indent_symbol, symbol);
    return native::none_ref();
}

PyObject* set_dedent_symbol_body(IdentedLexerObject* self, PyObject* symbol) {
    native::assign_borrowed(self->_dedent_symbol, symbol);
    return native::none_ref();
}

PyObject* set_text_sanitize_function_body(IdentedLexerObject* self, PyObject* sanitaze_function) {
    // Whether the object can be called is not tested here. None or another false value turns
    // sanitising off, while a true value that cannot be called fails at the next load_text.
    native::assign_borrowed(self->_sanitaze_function, sanitaze_function);
    return native::none_ref();
}

// The base's own load_text, the level back to 0 (a new text inherits no open block), then
// the sanitiser's text in place of the loaded one.
int load_text_body(BaseLexerObject* b, PyObject* text) {
    Ref hold_text = Ref::borrow(text);
    // Runs BaseLexer's body directly. The object's own table holds load_text_slot, which would
    // find a script override again when that override calls super().load_text. If the load fails,
    // the indentation level is not reset.
    if (dravel.base_lexer_bodies->load_text(b, text) < 0) return -1;
    IdentedLexerObject* self = reinterpret_cast<IdentedLexerObject*>(b);
    self->_last_ident_value = 0;
    self->_ident_counter = 0;
    // The reference keeps the function alive while it runs, even if it calls
    // set_text_sanitize_function on this same lexer.
    Ref fn = held(self->_sanitaze_function);
    if (!fn) return 0;
    bool on = false;
    if (!native::truth(fn.get(), &on)) return -1;
    if (!on) return 0;
    // The sanitiser gets the text passed by the caller, after the base has loaded it. If the call
    // fails, load_text fails too, but the level is already back to 0.
    Ref sanitised = Ref::steal(PyObject_CallOneArg(fn.get(), text));
    if (!sanitised) return -1;
    // Only None or an exact str is accepted; an instance of a str subclass is refused.
    if (sanitised.get() != Py_None && !PyUnicode_CheckExact(sanitised.get())) {
        native::err_expected("str", sanitised.get());
        return -1;
    }
    // Only _text is swapped: with a sanitiser that turns tabs into four spaces, "a\tb" is loaded
    // first and then replaced by "a    b".
    native::assign(b->_text, std::move(sanitised));
    return 0;
}

// ---- the doors scripts call ----

template <PyObject* (*Body)(IdentedLexerObject*, PyObject*)>
PyObject* symbol_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
    static const native::Params<1> params{name, {"symbol"}};  // one name per instantiation; keys interned once
    std::array<PyObject*, 1> a;
    // This is where the Symbol class is enforced for both setters, since their bodies store the
    // object unchecked.
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], types.Symbol, "symbol", true))
        return nullptr;
    return Body(as_idented(self), a[0]);
}

PyObject* set_ident_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"set_ident", {"ident_type"}};
    std::array<PyObject*, 1> a;
    // No class check is needed at this point, because the body tests the kind against the
    // enumeration.
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    return set_ident_body(as_idented(self), a[0]);
}

PyObject* set_indent_symbol_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    return symbol_method<set_indent_symbol_body>(self, args, nargs, kwnames, "set_indent_symbol");
}

PyObject* set_dedent_symbol_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    return symbol_method<set_dedent_symbol_body>(self, args, nargs, kwnames, "set_dedent_symbol");
}

PyObject* set_text_sanitize_function_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"set_text_sanitize_function", {"sanitaze_function"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    return set_text_sanitize_function_body(as_idented(self), a[0]);
}

PyObject* load_text_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"load_text", {"text"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_str(a[0], "text", true)) return nullptr;
    // Calls the body, not the slot, so an override can use super().load_text without being called
    // again. The body reports by int, hence the explicit None below.
    if (load_text_body(reinterpret_cast<BaseLexerObject*>(self), a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---- the table's slots ----

constexpr char kSetIdent[] = "set_ident";
constexpr char kSetIndentSymbol[] = "set_indent_symbol";
constexpr char kSetDedentSymbol[] = "set_dedent_symbol";
constexpr char kSetTextSanitizeFunction[] = "set_text_sanitize_function";

// Written by hand because this slot returns an int. The address of load_text_method lets
// find_override tell the built-in method from a script's own. Whatever object an override returns
// counts as success, and only null is a failure.
int load_text_slot(BaseLexerObject* self, PyObject* text) {
    Ref fn;
    int found = native::find_override(as_obj(self), NATIVE_STR("load_text"),
                                      reinterpret_cast<const void*>(load_text_method), &fn);
    if (found) return found < 0 ? -1 : (native::call_override(fn, text) ? 0 : -1);
    return load_text_body(self, text);
}

// ---- lifecycle ----

PyObject* idented_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = lexer_new(type, args, kwds);
    if (!self) return nullptr;
    IdentedLexerObject* l = as_idented(self);
    // lexer_new has just stored Lexer's table; without this line the object would run Lexer's
    // load_text and lack the four added slots.
    l->base.base.ops = &idented_ops.base.base;
    l->_ident_counter = 0;
    l->_last_ident_value = 0;
    // The four object fields start as None, so the setters and load_text find a valid object even
    // when __init__ was skipped.
    for (PyObject** f : {&l->_ident_type, &l->_indent_symbol, &l->_dedent_symbol, &l->_sanitaze_function})
        *f = native::none_ref();
    return self;
}

// One list serves both traverse and clear, so a new object field added here is covered by both; it
// also needs a place in the loop of idented_new. The two int counters hold no references and stay
// out.
#define IDENTED_FIELDS(X) X(_ident_type) X(_indent_symbol) X(_dedent_symbol) X(_sanitaze_function)

int idented_traverse(PyObject* o, visitproc visit, void* arg) {
    IdentedLexerObject* self = as_idented(o);
#define VISIT(f) Py_VISIT(self->f);
    IDENTED_FIELDS(VISIT)
#undef VISIT
    return lexer_traverse(o, visit, arg);
}

// Releases this type's own references first and then lets lexer_clear do Lexer's and the base's.
int idented_clear(PyObject* o) {
    IdentedLexerObject* self = as_idented(o);
#define CLEAR(f) Py_CLEAR(self->f);
    IDENTED_FIELDS(CLEAR)
#undef CLEAR
    return lexer_clear(o);
}

// Python looks at the derived type's attributes first, so this getter hides Lexer's property of
// the same name.
PyObject* get_tokens(PyObject* o, void*) { return new_idented_run(as_idented(o)); }

PyMethodDef idented_methods[] = {
    {"set_ident", native::as_method(set_ident_method), kFast, nullptr},
    {"set_indent_symbol", native::as_method(set_indent_symbol_method), kFast, nullptr},
    {"set_dedent_symbol", native::as_method(set_dedent_symbol_method), kFast, nullptr},
    {"set_text_sanitize_function", native::as_method(set_text_sanitize_function_method), kFast, nullptr},
    {"load_text", native::as_method(load_text_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef idented_getset[] = {{"tokens", get_tokens, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int ready_idented(PyObject* module) {
    using native::Slot;
    using native::result_discard;
    // This is a copy by value: a slot changed in lexer_ops after this point would not reach
    // IdentedLexer.
    idented_ops.base = lexer_ops;
    idented_ops.base.base.load_text = load_text_slot;
    idented_ops.set_ident = Slot<kSetIdent, set_ident_method, set_ident_body, result_discard>::call;
    idented_ops.set_indent_symbol =
        Slot<kSetIndentSymbol, set_indent_symbol_method, set_indent_symbol_body, result_discard>::call;
    idented_ops.set_dedent_symbol =
        Slot<kSetDedentSymbol, set_dedent_symbol_method, set_dedent_symbol_body, result_discard>::call;
    idented_ops.set_text_sanitize_function =
        Slot<kSetTextSanitizeFunction, set_text_sanitize_function_method, set_text_sanitize_function_body,
             result_discard>::call;
    // The order must match the members of IdentedLexerOps: Lexer's whole table, then the four
    // setters.
    idented_bodies = {lexer_bodies, set_ident_body,
                      set_indent_symbol_body, set_dedent_symbol_body, set_text_sanitize_function_body};
    // The copied table still has BaseLexer's load_text, so it is replaced here as well; this entry
    // runs the body with no search for an override.
    idented_bodies.base.base.load_text = load_text_body;

    PyTypeObject& t = IdentedLexerType;
    t.tp_name = "vantrel.lexer.lexer.IdentedLexer";
    t.tp_basicsize = sizeof(IdentedLexerObject);
    // LexerType must already be ready. Item assignment is not set for this type, so
    // lexer[priority, kind] = regex is inherited from Lexer.
    t.tp_base = &LexerType;
    t.tp_dealloc = native::gc_dealloc<idented_clear>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = idented_traverse;
    t.tp_clear = idented_clear;
    t.tp_methods = idented_methods;
    t.tp_getset = idented_getset;
    t.tp_new = idented_new;
    IdentedCtor::install(t);
    // The type is made ready before its tables are published, and it is added to the module only
    // when all three steps have succeeded.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &idented_ops) < 0 ||
        native::publish_bodies(&t, &idented_bodies) < 0)
        return -1;
    return native::add_type(module, &t);
}

}  // namespace lexer
