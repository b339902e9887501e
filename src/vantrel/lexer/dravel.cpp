// vantrel.lexer.dravel: the module, BaseLexer's class, constructor and the doors scripts use.
#include "vantrel/lexer/dravel_internal.hpp"
#include "native/ctor.hpp"
#include "native/mro.hpp"
#include "native/notes.hpp"

using native::Ref;

namespace dravel {

// Holds just the object header until exec_dravel fills in the slots and calls PyType_Ready. Code
// that runs during the earlier imports must not create a lexer from it.
PyTypeObject BaseLexerType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyObject* NotInitialized = nullptr;
PyObject* NotTokensProvided = nullptr;
TypesClasses types;
AutomatonClasses automata;
PyTypeObject* TableClass = nullptr;
// Null until exec_dravel binds it to the entry point that the automaton module publishes as
// `_automaton_union`.
AutomatonFn1 automaton_union = nullptr;

PyObject* types_namespace = nullptr;

namespace {
PyObject* namespace_dict = nullptr;  // the module's dict, held for the process
}

PyObject* namespace_of_dravel() { return namespace_dict; }

// Looks the name up in the module dict at call time, so a name that a script has rebound in the
// module is the one used. Builtins are not searched. An empty Ref comes with an error set: the
// lookup's own error if there was one, otherwise a NameError.
Ref global(PyObject* name) {
    PyObject* v = namespace_dict ? PyDict_GetItemWithError(namespace_dict, name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) native::err_name_not_defined(name);
        return Ref();
    }
    return Ref::borrow(v);
}

// Sets the TypeError and returns -1, so a caller with an int result can return this call directly.
// The name comes from the object's actual type, so an instance of a subclass is reported under the
// subclass's name.
int not_constructed(BaseLexerObject* self) {
    PyErr_Format(PyExc_TypeError, "%.200s object is not initialised: its constructor did not run",
                 Py_TYPE(self)->tp_name);
    return -1;
}

// Tests the class of `value`, not `value` itself, so it takes a kind such as an enumeration
// member. Gives 1, 0 or -1 with an error set; the subclass test can run script code through the
// metaclass.
int derives_from_token_type(PyObject* value, PyObject* token_type) {
    return PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), token_type);
}

namespace {

// ---- validation of the symbol callback's declared signature ----

using native::shown;

// The callback's declared signature, as the interpreter prints it.
std::string signature_text(PyObject* fn, PyObject* sig) {
    // a partial or an instance has no name: its error must go before the signature is printed
    Ref name = Ref::steal(PyObject_GetAttrString(fn, "__name__"));
    // `n` points into the UTF-8 buffer cached by the string, so `name` must stay alive until the
    // result is built. The same goes for `t` and `text` below.
    const char* n = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!n) PyErr_Clear();
    Ref text = sig ? Ref::steal(PyObject_Str(sig)) : Ref();
    const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!t) PyErr_Clear();
    // With a function `f(k, t)` this gives "f" + "(k, t)". A partial of it has no `__name__` and
    // reads "the callback(k, t)" if its signature prints the same way.
    return std::string(n ? n : "the callback") + (t ? t : "");
}

// Refuses the callback; `why` names the parameter or annotation that is wrong.
int refuse(const std::string& why) {
    // The exception has to be set first, because the note is attached to the exception being
    // raised. The constant -1 lets validate_signature write `return refuse(...)`.
    PyErr_SetString(PyExc_ValueError, "Invalid signature of function get_symbol_function");
    native::note_raised(
        why +
        "\nThe symbol callback is declared def symbol(kind: Kind, text: str) -> Symbol: exactly two "
        "parameters, the first annotated with the token-kind enumeration (a subclass of "
        "vantrel.common.enums.TokenType), the second exactly str, the result exactly "
        "vantrel.common.types.Symbol. A last argument False to the lexer's constructor skips this check.");
    return -1;
}

std::string parameter_name(PyObject* param) {
    Ref name = Ref::steal(PyObject_GetAttrString(param, "name"));
    const char* n = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!n) PyErr_Clear();
    return std::string("'") + (n ? n : "?") + "'";
}

// An attribute, or an empty Ref without an error when the object has none.
Ref attribute_if_any(PyObject* o, const char* name) {
    // Three outcomes: a value, an empty Ref with no error (AttributeError was cleared), or an
    // empty Ref with some other error still set. Callers therefore have to look at PyErr_Occurred
    // when the Ref is empty.
    Ref v = Ref::steal(PyObject_GetAttrString(o, name));
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return v;
}

// functools' partial and partialmethod, which call their `func`.
Ref partial_classes() {
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    if (!functools) return Ref();
    Ref partial = Ref::steal(PyObject_GetAttrString(functools.get(), "partial"));
    if (!partial) return Ref();
    Ref method = Ref::steal(PyObject_GetAttrString(functools.get(), "partialmethod"));
    if (!method) return Ref();
    return Ref::steal(PyTuple_Pack(2, partial.get(), method.get()));
}

// The globals of the module where the callback's code was written, which its annotation texts
// name. A function has them; a wrapper (`__wrapped__`: lru_cache, a staticmethod object), a
// partial (its `func`), a method (`__func__`) or an instance (its class's `__call__`) is followed
// to the function it stands for. An empty Ref without an error when nothing on the way has
// them (C code), also when the way loops or runs long.
Ref code_globals(PyObject* fn) {
    // The identity test below cannot catch a chain whose attributes build a new object on each
    // access. This bound ends such a walk, and also keeps the pairwise comparison with `seen` to
    // about half a million pointer tests.
    constexpr size_t kMaxSteps = 1000;
    // Owning references, not bare addresses: if an object already visited were freed, a new one
    // could take its address and look like a loop.
    std::vector<Ref> seen;
    Ref partials;
    Ref at = Ref::borrow(fn);
    while (seen.size() < kMaxSteps) {
        // This is how C code usually ends the walk. For the builtin `len`, the steps go to its
        // class's `__call__` slot wrapper, then to the `__call__` of the slot wrapper class, which
        // leads back to itself and is found here.
        for (const Ref& s : seen)
            if (s.get() == at.get()) return Ref();
        // Tried before `__wrapped__`, so a Python function ends the walk with its own globals even
        // when it also wraps another function.
        Ref globals = attribute_if_any(at.get(), "__globals__");
        if (globals || PyErr_Occurred()) return globals;
        Ref next = attribute_if_any(at.get(), "__wrapped__");
        if (!next && !PyErr_Occurred()) {
            // Imported at most once per walk, and not at all when the object at hand has
            // `__globals__` or `__wrapped__`.
            if (!partials && !(partials = partial_classes())) return Ref();
            int is_partial = PyObject_IsInstance(at.get(), partials.get());
            if (is_partial < 0) return Ref();
            next = is_partial ? Ref::steal(PyObject_GetAttrString(at.get(), "func"))
                              : attribute_if_any(at.get(), "__func__");
        }
        if (!next && !PyErr_Occurred()) {
            // looked up on the class as the call itself does, not bound
            PyObject* call = native::type_lookup(Py_TYPE(at.get()), NATIVE_STR("__call__"));
            if (!call) return Ref();
            next = Ref::borrow(call);
        }
        if (!next) return Ref();
        // `at` moves into `seen` before it is overwritten, so the object just examined stays alive
        // and takes part in the next loop test.
        seen.push_back(std::move(at));
        at = std::move(next);
    }
    return Ref();
}

// The start of a note on an annotation text: which parameter (`param` null: the result) of
// which callback declares it.
std::string text_annotation(PyObject* fn, PyObject* sig, PyObject* text, const char* which, PyObject* param) {
    return (param ? "The " + std::string(which) + " " + parameter_name(param) : std::string("The result")) + " of " +
           signature_text(fn, sig) + " is annotated with the text " + shown(text);
}

// Where an annotation text was looked up, for a note: the module those globals belong to.
std::string globals_named(PyObject* globals, PyObject* fn) {
    // `__globals__` is an ordinary attribute lookup and may yield something other than a dict,
    // hence the type test. A missing `__name__` gives null without an error; a failed lookup
    // leaves one, which is cleared so that building the note does not disturb the exception.
    PyObject* name = PyDict_Check(globals) ? PyDict_GetItemWithError(globals, NATIVE_STR("__name__")) : nullptr;
    if (!name) PyErr_Clear();
    if (name && PyUnicode_Check(name)) return "the globals of module " + shown(name);
    return "the globals of the code of " + shown(fn) + ", which name no module";
}

// Evaluates the annotation text of `which` ("first parameter", "return type"; `param` is null
// for the result) in the globals of the callback's code. A name it cannot resolve gives
// ValueError "couldn't resolve type annotation for <which> of get_symbol_function", its note
// naming the text and the module looked in; a callback whose code has no globals is refused;
// anything else propagates.
Ref evaluate(PyObject* fn, PyObject* sig, PyObject* text, const char* which, PyObject* param) {
    Ref globals = code_globals(fn);
    // code_globals returns an empty Ref both on error and when it finds nothing. An error already
    // set is passed on; otherwise the callback is refused with a note saying where the search
    // looked.
    if (!globals) {
        if (PyErr_Occurred()) return Ref();
        refuse(text_annotation(fn, sig, text, which, param) + ", which cannot be resolved: " + shown(fn) +
               " has no __globals__ (the namespace of the module its code was written in), nor has "
               "anything it stands for (its __wrapped__, a partial's func, a method's __func__, its "
               "class's __call__).");
        return Ref();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* eval = builtins ? PyDict_GetItemString(builtins, "eval") : nullptr;
    if (!eval) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'eval' is not defined");
        return Ref();
    }
    // The dict lookup gives a borrowed reference, and the evaluated text is arbitrary Python that
    // could rebind `eval` in builtins. The function must outlive its own call.
    Ref hold = Ref::borrow(eval);
    // With globals alone, eval uses the same dict for locals. That is why a class defined inside
    // an enclosing function is not found.
    PyObject* args[] = {text, globals.get()};
    Ref r = Ref::steal(PyObject_Vectorcall(eval, args, 2, nullptr));
    // A NameError becomes a ValueError. The original is taken out first so the new one can be
    // raised, and its text goes into the note. A text such as `mod.Missing` fails with
    // AttributeError instead and propagates unchanged.
    if (!r && PyErr_ExceptionMatches(PyExc_NameError)) {
        Ref missing = native::take_raised();
        PyErr_Format(PyExc_ValueError, "couldn't resolve type annotation for %s of get_symbol_function", which);
        native::note_raised_by([&] {
            return text_annotation(fn, sig, text, which, param) + ", looked up in " +
                   globals_named(globals.get(), fn) + ": " + shown(missing.get(), false) +
                   ". Only the module's names resolve, not those of an enclosing function (a class defined "
                   "inside one): define the class at module level, or pass False as the lexer constructor's "
                   "last argument to skip this check.";
        });
    }
    return r;
}

// The resolved annotation of one parameter; an empty Ref without an error set when the
// parameter has no annotation.
Ref resolve_parameter(PyObject* fn, PyObject* sig, PyObject* hints, PyObject* param, PyObject* empty,
                      const char* which) {
    // Prefers the entry in `hints`, where texts are normally resolved already, and falls back to
    // the raw annotation. For a parameter `k: "K"`, a successful get_type_hints supplies the class
    // K; with an empty `hints` the text "K" is what remains, and evaluate resolves it.
    Ref annotation = Ref::steal(PyObject_GetAttrString(param, "annotation"));
    if (!annotation || annotation.get() == empty) return Ref();
    Ref name = Ref::steal(PyObject_GetAttrString(param, "name"));
    if (!name) return Ref();
    Ref candidate;
    // A plain dict is read directly. Another kind of mapping, which a rebound get_type_hints could
    // return, is asked through its own `get`, so its overrides count.
    if (PyDict_CheckExact(hints)) {
        PyObject* v = PyDict_GetItemWithError(hints, name.get());
        if (!v && PyErr_Occurred()) return Ref();
        candidate = Ref::borrow(v ? v : annotation.get());
    } else {
        candidate = Ref::steal(PyObject_CallMethod(hints, "get", "OO", name.get(), annotation.get()));
        if (!candidate) return Ref();
    }
    if (PyUnicode_Check(candidate.get())) return evaluate(fn, sig, candidate.get(), which, param);
    return candidate;
}

// Returns 0 when the callback is accepted and -1 with an error set otherwise. The order of checks
// decides which error is reported: parameter count, first annotation, second annotation, then the
// result.
int validate_signature(BaseLexerObject* self, PyObject* fn) {
    Ref inspect = global(NATIVE_STR("inspect"));
    if (!inspect) return -1;
    // The signature is the one a caller sees. A bound method `def m(self, kind, text)` therefore
    // counts two parameters, not three.
    Ref sig = Ref::steal(PyObject_CallMethodOneArg(inspect.get(), NATIVE_STR("signature"), fn));
    if (!sig) return -1;
    Ref get_type_hints = global(NATIVE_STR("get_type_hints"));
    if (!get_type_hints) return -1;
    Ref hints = Ref::steal(PyObject_CallOneArg(get_type_hints.get(), fn));
    if (!hints) {
        // One unresolvable annotation makes get_type_hints fail as a whole. Continuing with no
        // hints lets each text be evaluated separately, so the error can name the annotation at
        // fault. Exceptions outside Exception, such as KeyboardInterrupt, still propagate.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        hints = Ref::steal(PyDict_New());
        if (!hints) return -1;
    }
    Ref parameters = Ref::steal(PyObject_GetAttrString(sig.get(), "parameters"));
    if (!parameters) return -1;
    Ref values = Ref::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
    if (!values) return -1;
    Ref params = Ref::steal(PySequence_List(values.get()));
    if (!params) return -1;
    // Counts declared parameters, including those with defaults: `f(k, t, x=0)` has three and is
    // refused, and so is `f(*args)`, which has one.
    if (PyList_GET_SIZE(params.get()) != 2)
        return refuse(signature_text(fn, sig.get()) + " declares " + std::to_string(PyList_GET_SIZE(params.get())) +
                      (PyList_GET_SIZE(params.get()) == 1 ? " parameter" : " parameters") + "; two are expected.");
    Ref first = Ref::borrow(PyList_GET_ITEM(params.get(), 0));
    Ref second = Ref::borrow(PyList_GET_ITEM(params.get(), 1));
    Ref parameter_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_cls) return -1;
    // The marker inspect uses for "no annotation". It is compared by identity, since None is a
    // legitimate annotation and must not be taken for a missing one.
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter_cls.get(), "empty"));
    if (!empty) return -1;

    Ref kind_cls = resolve_parameter(fn, sig.get(), hints.get(), first.get(), empty.get(), "first parameter");
    if (!kind_cls)
        return PyErr_Occurred() ? -1
                                : refuse("The first parameter " + parameter_name(first.get()) + " of " +
                                         signature_text(fn, sig.get()) + " has no annotation.");
    Ref token_type = global(NATIVE_STR("TokenType"));
    if (!token_type) return -1;
    // TokenType itself passes, as a class is a subclass of itself. An annotation that is not a
    // class makes the test raise TypeError, which goes out as it is instead of through refuse.
    int sub = PyObject_IsSubclass(kind_cls.get(), token_type.get());
    if (sub < 0) return -1;
    if (!sub)
        return refuse("The first parameter " + parameter_name(first.get()) + " of " + signature_text(fn, sig.get()) +
                      " is annotated " + shown(kind_cls.get()) + ", which is not a subclass of TokenType.");

    Ref text_cls = resolve_parameter(fn, sig.get(), hints.get(), second.get(), empty.get(), "second parameter");
    if (!text_cls)
        return PyErr_Occurred() ? -1
                                : refuse("The second parameter " + parameter_name(second.get()) + " of " +
                                         signature_text(fn, sig.get()) + " has no annotation; str is expected.");
    int ne = PyObject_RichCompareBool(text_cls.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type), Py_NE);
    if (ne < 0) return -1;
    if (ne)
        return refuse("The second parameter " + parameter_name(second.get()) + " of " + signature_text(fn, sig.get()) +
                      " is annotated " + shown(text_cls.get()) + "; exactly str is expected.");

    // Takes place before the result annotation is checked, so `_enum_type` is already set if the
    // callback is then refused for its result. When the constructor skips validation, the field is
    // not touched.
    native::assign(self->_enum_type, std::move(kind_cls));

    // Read from the signature, not from `hints`, so a result written as text is evaluated here
    // even if get_type_hints had resolved it.
    Ref returns = Ref::steal(PyObject_GetAttrString(sig.get(), "return_annotation"));
    if (!returns) return -1;
    if (PyUnicode_Check(returns.get())) {
        returns = evaluate(fn, sig.get(), returns.get(), "return type", nullptr);
        if (!returns) return -1;
    }
    // A missing annotation needs no separate test first: the empty marker simply differs from
    // Symbol. Whether it was missing matters only for the wording below.
    ne = PyObject_RichCompareBool(returns.get(), reinterpret_cast<PyObject*>(types.Symbol), Py_NE);
    if (ne < 0) return -1;
    if (!ne) return 0;
    Ref empty_return = Ref::steal(PyObject_GetAttrString(sig.get(), "empty"));
    if (!empty_return) PyErr_Clear();
    bool missing = empty_return && returns.get() == empty_return.get();
    return refuse(missing ? "The result of " + signature_text(fn, sig.get()) +
                                " has no annotation; exactly Symbol is expected."
                          : "The result of " + signature_text(fn, sig.get()) + " is annotated " +
                                shown(returns.get()) + "; exactly Symbol is expected.");
}

// ---- constructor ----

const native::Params<3> ctor_params{"__init__", {"get_symbol_function", "ignore_pattern", "check_annotation"}, 2};

// `a[2]` is null when check_annotation was not passed, and the check then stays on. The argument
// tests and the first allocations come before any field changes, so a wrong `ignore_pattern`
// leaves the lexer as it was.
int ctor_body(PyObject* o, std::array<PyObject*, 3>& a) {
    BaseLexerObject* self = as_lexer(o);
    bool check = true;
    if (a[2] && !native::truth(a[2], &check)) return -1;
    if (!native::check_instance(a[1], automata.DFA, "ignore_pattern", false)) return -1;
    Ref fn = Ref::borrow(a[0]), ignore = Ref::borrow(a[1]);
    Ref priorities = Ref::steal(PyDict_New());
    Ref automatons = Ref::steal(PySet_New(nullptr));
    if (!priorities || !automatons) return -1;
    self->_line = 0;
    self->_column = 0;
    native::assign(self->_priorites, std::move(priorities));
    native::assign_borrowed(self->_text, NATIVE_STR(""));
    self->_text_position_pointer = 0;
    native::assign_borrowed(self->_text_readed, NATIVE_STR(""));
    // From here until initialization runs, reading `dfa` raises LexerNotInitializedException.
    // Calling the constructor again on a working lexer has the same effect.
    self->_initialized = 0;
    native::assign(self->_automatons, std::move(automatons));
    bool given = false;
    // Tests truth, not just None, so a callable object whose `__bool__` or `__len__` makes it
    // false is refused with the same message.
    if (!native::truth(fn.get(), &given)) return -1;
    if (!given) {
        PyErr_SetString(PyExc_ValueError, "get_symbol_function can not be None");
        return -1;
    }
    // The callback, `_types_by_state` and `_ignore` are stored only after this succeeds. On a
    // refusal they keep their former values, which are None in a new object.
    if (check && validate_signature(self, fn.get()) < 0) return -1;
    Ref by_state = Ref::steal(PyDict_New());
    if (!by_state) return -1;
    native::assign(self->_get_symbol_function, std::move(fn));
    native::assign(self->_types_by_state, std::move(by_state));
    native::assign(self->_ignore, std::move(ignore));
    return 0;
}

using LexerCtor = native::Ctor<3, ctor_params, ctor_body>;

// ---- the overridable operations: methods run the body, slots look for an override ----

using Args = PyObject* const*;

// Calls the body directly. A subclass override that calls `super().initialize()` thus reaches the
// native work and does not get sent back to itself through the slot.
PyObject* initialize_method(PyObject* self, Args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("initialize", nargs, kwnames) || initialize_body(as_lexer(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* load_text_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"load_text", {"text"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_str(a[0], "text", true)) return nullptr;
    if (load_text_body(as_lexer(self), a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Native callers come through here so that a script subclass's `initialize` is honoured. The
// address of initialize_method tells find_override which function is the built-in one. A negative
// result is an error, zero means no override, and an override's return value is discarded.
int initialize_slot(BaseLexerObject* self) {
    Ref fn;
    int found = native::find_override(as_obj(self), NATIVE_STR("initialize"),
                                      reinterpret_cast<const void*>(initialize_method), &fn);
    if (found) return found < 0 ? -1 : (native::call_override(fn) ? 0 : -1);
    return initialize_body(self);
}

int load_text_slot(BaseLexerObject* self, PyObject* text) {
    Ref fn;
    int found = native::find_override(as_obj(self), NATIVE_STR("load_text"),
                                      reinterpret_cast<const void*>(load_text_method), &fn);
    if (found) return found < 0 ? -1 : (native::call_override(fn, text) ? 0 : -1);
    return load_text_body(self, text);
}

// The initialisers are positional, so their order must match the declaration of BaseLexerOps. This
// table goes into new lexers, and its last two entries look for script overrides.
const BaseLexerOps lexer_ops = {get_token_body,  add_token_body,      get_symbol_body, get_dfa_state_values_body,
                                move_next_body,  current_body,        is_fault_state_body, initialize_slot,
                                load_text_slot};

// Differs from lexer_ops in the last two entries, which go straight to the bodies. A caller using
// this table bypasses overrides of `initialize` and `load_text`.
const BaseLexerOps lexer_bodies = {get_token_body,  add_token_body,      get_symbol_body, get_dfa_state_values_body,
                                   move_next_body,  current_body,        is_fault_state_body, initialize_body,
                                   load_text_body};

// ---- lifecycle ----

PyObject* lexer_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_lexer(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &lexer_ops;
    // Allocation zero-fills the object. Setting these fields to None lets an object whose
    // `__init__` has not run be read without meeting null pointers. The list must cover the same
    // fields as LEXER_FIELDS.
    for (PyObject** f : {&self->_text, &self->_text_readed, &self->_fault_state, &self->_automatons,
                         &self->_priorites, &self->_priorities_sorted, &self->_dfa_transition_function, &self->_dfa,
                         &self->_get_symbol_function, &self->_types_by_state, &self->_current_token, &self->_ignore,
                         &self->_enum_type})
        *f = native::none_ref();
    return as_obj(self);
}

// One list drives both traverse and clear. An object field left out would hide its reference from
// the cycle collector and would not be released by lexer_clear.
#define LEXER_FIELDS(X)                                                                                        \
    X(_text) X(_text_readed) X(_fault_state) X(_automatons) X(_priorites) X(_priorities_sorted)               \
    X(_dfa_transition_function) X(_dfa) X(_get_symbol_function) X(_types_by_state) X(_current_token) X(_ignore) \
    X(_enum_type)

// The scan plan is traversed as well, so cycles that pass through objects it holds can be
// detected.
int lexer_traverse(PyObject* o, visitproc visit, void* arg) {
    BaseLexerObject* self = as_lexer(o);
#define VISIT(f) Py_VISIT(self->f);
    LEXER_FIELDS(VISIT)
#undef VISIT
    return self->scan_plan ? self->scan_plan->traverse(visit, arg) : 0;
}

int lexer_clear(PyObject* o) {
    BaseLexerObject* self = as_lexer(o);
#define CLEAR(f) Py_CLEAR(self->f);
    LEXER_FIELDS(CLEAR)
#undef CLEAR
    drop_plan(self);
    return 0;
}

// lexer[(priority, kind)] = automaton
int lexer_ass_subscript(PyObject* o, PyObject* key, PyObject* automaton) {
    // Python sends `del lexer[key]` to this same slot with a null value.
    if (!automaton) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s", Py_TYPE(o)->tp_name);
        return -1;
    }
    if (!native::check_tuple(key, "key", false) || !native::check_instance(automaton, automata.Automaton, "automaton", false))
        return -1;
    // Only a lower limit: with `lexer[(1, kind, 9)] = a`, the priority is 1, the kind is `kind`,
    // and the third item is ignored.
    if (PyTuple_GET_SIZE(key) < 2) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return -1;
    }
    // The conversion and the registration may run script code that drops the caller's references.
    // Holding the tuple also keeps its items alive, so they can be passed on borrowed.
    Ref hold_key = Ref::borrow(key), hold_automaton = Ref::borrow(automaton);
    int32_t priority;
    if (!native::to_int32(PyTuple_GET_ITEM(key, 0), &priority)) return -1;
    BaseLexerObject* self = as_lexer(o);
    return self->ops->_add_token(self, priority, PyTuple_GET_ITEM(key, 1), automaton);
}

PyObject* get_dfa(PyObject* o, void*) {
    BaseLexerObject* self = as_lexer(o);
    if (!self->_initialized) {
        PyErr_SetNone(NotInitialized);
        return nullptr;
    }
    // The field is None before a DFA is stored and null once lexer_clear has run; both read as
    // None.
    return Py_NewRef(self->_dfa ? self->_dfa : Py_None);
}

PyObject* get_tokens(PyObject* o, void*) { return new_token_run(as_lexer(o)); }

// The length and read slots are null, so `len(lexer)` and `lexer[key]` raise TypeError; subscripts
// work for assignment alone.
PyMappingMethods lexer_mapping = {nullptr, nullptr, lexer_ass_subscript};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef lexer_methods[] = {
    {"initialize", native::as_method(initialize_method), kFast, nullptr},
    {"load_text", native::as_method(load_text_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef lexer_getset[] = {
    {"dfa", get_dfa, nullptr, nullptr, nullptr},
    {"tokens", get_tokens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Static classes: a class made by PyErr_NewException carries an instance dict on 3.11, so its
// instances outgrow the layout importers check.
PyTypeObject NotInitializedType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject NotTokensProvidedType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// `name` is the full dotted name given to the type, `short_name` the attribute it gets in the
// module. The pointer returned is to a static type, so the caller does not have to release it.
PyObject* new_exception(PyObject* module, PyTypeObject& type, const char* name, const char* short_name) {
    if (native::ready_exception(type, name) < 0) return nullptr;
    PyObject* e = reinterpret_cast<PyObject*>(&type);
    if (PyModule_AddObjectRef(module, short_name, e) < 0) return nullptr;
    return e;
}

int exec_dravel(PyObject* module) {
    // Comes first because global() and namespace_of_dravel read this pointer.
    namespace_dict = Py_NewRef(PyModule_GetDict(module));
    if (!(NotInitialized = new_exception(module, NotInitializedType, "vantrel.lexer.dravel.LexerNotInitializedException",
                                         "LexerNotInitializedException")))
        return -1;
    if (!(NotTokensProvided = new_exception(module, NotTokensProvidedType, "vantrel.lexer.dravel.LexerNotTokensProvidedException",
                                            "LexerNotTokensProvidedException")))
        return -1;
    if (!(TableClass = native::import_type(kTableModule, "Table", sizeof(TableObject)))) return -1;
    if (automata.import() < 0 || types.import() < 0) return -1;
    Ref types_module = Ref::steal(PyImport_ImportModule(kTypesModule));
    if (!types_module) return -1;
    types_namespace = Py_NewRef(PyModule_GetDict(types_module.get()));  // held for the process
    static const native::EntryPoint entry_points[] = {
        native::entry("_scan_step", &scan_step, kSigDravelScanStep)};
    // The count must grow with the rows of `entry_points`.
    if (native::publish_entry_points(module, entry_points, 1) < 0) return -1;
    if (native::bind_entry_point(kAutomatonModule, "_automaton_union", kSigAutomatonUnion, &automaton_union) < 0)
        return -1;

    // These names land in the module dict, where validate_signature later finds `get_type_hints`
    // through global(). It finds `inspect` and `TokenType`, added next, the same way.
    if (native::import_names(module, "typing", {"Tuple", "Callable", "Any", "Iterable", "get_type_hints"}) < 0)
        return -1;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect || PyModule_AddObjectRef(module, "inspect", inspect.get()) < 0) return -1;
    if (native::import_names(module, "vantrel.common.enums", {"TokenType"}) < 0) return -1;
    // Held for the process: a kind whose class still uses these compares by identity.
    PyObject* token_type = PyDict_GetItemString(namespace_dict, "TokenType");
    if (token_type && PyType_Check(token_type)) {
        auto* tt = reinterpret_cast<PyTypeObject*>(token_type);
        token_type_eq = Py_XNewRef(native::type_lookup(tt, NATIVE_STR("__eq__")));
        token_type_hash = Py_XNewRef(native::type_lookup(tt, NATIVE_STR("__hash__")));
    }

    // The class comes last: the imports above run script code (an import hook, another
    // thread), which must not find a lexer whose module-wide state is not set yet.
    PyTypeObject& t = BaseLexerType;
    t.tp_name = "vantrel.lexer.dravel.BaseLexer";
    t.tp_basicsize = sizeof(BaseLexerObject);
    // Deallocation reuses lexer_clear, so whatever that function releases, the scan plan included,
    // is also released when a lexer dies outside a collection.
    t.tp_dealloc = native::gc_dealloc<lexer_clear>;
    t.tp_as_mapping = &lexer_mapping;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = lexer_traverse;
    t.tp_clear = lexer_clear;
    t.tp_methods = lexer_methods;
    t.tp_getset = lexer_getset;
    t.tp_new = lexer_new;
    // The slots have to be in place before PyType_Ready, which derives the Python-visible methods
    // such as `__setitem__` from them.
    LexerCtor::install(t);
    // The chain stops at the first failure, and the class is added to the module last, after both
    // operation tables are published.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &lexer_ops) < 0 ||
        native::publish_bodies(&t, &lexer_bodies) < 0 || native::add_type(module, &t) < 0)
        return -1;
    return 0;
}

}  // namespace

}  // namespace dravel

NATIVE_MODULE(dravel, kDravelModule, nullptr, nullptr, dravel::exec_dravel)
