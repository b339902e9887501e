// vantrel.lexer.lexer: the module and `Lexer`: construction from regex text, token kinds,
// lexical rules, the error set and the end-of-input token.
#include "vantrel/common/table.hpp"
#include "vantrel/grammar/grammar.hpp"
#include "vantrel/lexer/lexer_internal.hpp"
#include "native/notes.hpp"
#include "native/ctor.hpp"
#include "native/slots.hpp"

using native::Ref;

namespace lexer {

// Makes the Python type Lexer, a subtype of BaseLexer that accepts its kinds and ignore pattern as
// regex text. The text goes through the engine's parse function, and the automaton it returns goes
// to the base constructor or to the base's _add_token. An operation has a body that does the work,
// a method that checks a script's arguments before running the body, and a slot in lexer_ops that
// tries a script override before the body. add_rule accepts a kind only once _rules has an entry
// for it, which add_token_regex creates. exec_lexer must fill the shared class tables and parse
// before the types are made ready.
PyTypeObject LexerType = {PyVarObject_HEAD_INIT(nullptr, 0)};
DravelClasses dravel;
TypesClasses types;
AutomatonClasses automata;
LexicalClasses lexical;
// Null until exec_lexer binds it. The constructor and add_token_regex_body call it without a test,
// so it must be set before a Lexer can be built.
EngineParseFn* parse = nullptr;
// Instances point at lexer_ops, whose overridable entries look for a script override, while
// lexer_bodies holds the plain implementations. IdentedLexer starts its own two tables as copies
// of these.
LexerOps lexer_ops;
LexerOps lexer_bodies;

namespace {

// compile_ignore looks RegexParsingException up here on each call, so rebinding that name in the
// module changes which exception passes through.
PyObject* namespace_dict = nullptr;  // the module's dict, held for the process

// The cast relies on BaseLexerOps being the first member of LexerOps and on lexer_new and
// idented_new storing a pointer into a table of at least that size.
const LexerOps* ops_of(LexerObject* self) { return reinterpret_cast<const LexerOps*>(self->base.ops); }

// Gives -1 so that int functions can return the call directly; functions that return a pointer
// drop the value with a comma and return nullptr.
int not_constructed(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "%.200s object is not initialised: its constructor did not run",
                 Py_TYPE(self)->tp_name);
    return -1;
}

}  // namespace

// Builds the error object without raising it. The result is null, with the exception set, when the
// LexicalError call fails. There is no type test here, so the token must be an AST instance.
Ref invalid_token_error(PyObject* token) {
    ASTObject* t = as_ast(token);
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(types.LexicalError), "Oiiii",
                                            NATIVE_STR("Invalid token"), t->_start_line, t->_start_column,
                                            t->_end_line, t->_end_column));
}


void place_eof(PyObject* eof, int32_t line, int32_t column) {
    if (!PyObject_TypeCheck(eof, types.AST)) return;
    ASTObject* t = as_ast(eof);
    t->_start_line = line;
    // The sum is done unsigned because signed overflow is undefined in C++; column 2147483647
    // wraps to -2147483648 instead.
    t->_start_column = static_cast<int32_t>(static_cast<uint32_t>(column) + 1u);
    t->_end_line = line;
    t->_end_column = static_cast<int32_t>(static_cast<uint32_t>(column) + 2u);
}

// ---- constructor ----

namespace {

// Compiles the ignore pattern: a ValueError of the compilation (the regex parser refused the
// text) becomes "invalid regex provided"; RegexParsingException and anything else pass.
Ref compile_ignore(PyObject* pattern) {
    // The lookup comes before parse, while no exception is pending, because a null result needs
    // PyErr_Occurred to tell a missing name from a failed lookup. The handler is then held while
    // parse runs.
    PyObject* h = PyDict_GetItemWithError(namespace_dict, NATIVE_STR("RegexParsingException"));
    if (!h && PyErr_Occurred()) return Ref();
    Ref handler = Ref::borrow(h);
    Ref dfa = Ref::steal(parse(pattern));
    if (dfa) return dfa;
    // The name is missed only when the compilation has failed, as with a Python except clause,
    // which evaluates its class only when something was raised. The missing-name error then
    // replaces parse's own.
    if (!handler) {
        PyErr_Clear();
        native::err_name_not_defined(NATIVE_STR("RegexParsingException"));
        return Ref();
    }
    // RegexParsingException is tested first, so it passes unchanged even if it is itself a kind of
    // ValueError.
    if (!PyErr_ExceptionMatches(handler.get()) && PyErr_ExceptionMatches(PyExc_ValueError)) {
        // The refusal's note says where the pattern is wrong; the new exception keeps it.
        Ref refused = native::take_raised();
        PyErr_SetString(PyExc_ValueError, "invalid regex provided");
        // Joins the text notes of the refused exception under one heading: a single note "at 3"
        // gives "in the ignore pattern:", a line break and "at 3". With no __notes__ list, or an
        // empty one, the callback returns an empty string.
        if (refused) native::note_raised_by([&] {
                std::string intro = "in the ignore pattern:";
                Ref notes = Ref::steal(PyObject_GetAttrString(refused.get(), "__notes__"));
                if (!notes || !PyList_Check(notes.get())) return std::string();
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); ++i) {
                    const char* text = PyUnicode_Check(PyList_GET_ITEM(notes.get(), i))
                                           ? PyUnicode_AsUTF8(PyList_GET_ITEM(notes.get(), i))
                                           : nullptr;
                    if (text) intro += std::string("\n") + text;
                }
                return PyList_GET_SIZE(notes.get()) ? intro : std::string();
            });
    }
    return Ref();
}

}  // namespace

// The array follows the order of ctor_params. Only a[2] may be null, and check_annotation then
// counts as true. IdentedLexer's constructor runs this body first.
int lexer_init_body(PyObject* o, std::array<PyObject*, 3>& a) {
    if (!native::check_str(a[1], "ignore_pattern", false)) return -1;
    bool check = true;
    if (a[2] && !native::truth(a[2], &check)) return -1;
    Ref fn = Ref::borrow(a[0]), pattern = Ref::borrow(a[1]);
    Ref ignore = compile_ignore(pattern.get());
    // The base constructor receives the compiled automaton, not the text. A bad pattern therefore
    // fails before the base is initialised.
    if (!ignore || dravel.init_base(o, fn.get(), ignore.get(), check) < 0) return -1;
    // Both containers exist before a field is assigned, so a failed allocation leaves _rules,
    // _errors and _eof as they were. Running the constructor again gives empty containers and
    // drops the end token.
    Ref rules = Ref::steal(PyDict_New());
    Ref errors = Ref::steal(PySet_New(nullptr));
    if (!rules || !errors) return -1;
    LexerObject* self = as_lexer(o);
    native::assign(self->_rules, std::move(rules));
    native::assign(self->_errors, std::move(errors));
    native::assign(self->_eof, Ref::none());
    return 0;
}

// Call it straight after raising, since the note goes onto the pending exception. The argument
// completes the last sentence: "set the end-of-input token" gives "Register a kind first, then set
// the end-of-input token."
void note_no_enumeration_yet(LexerObject* self, const char* then) {
    // Built without the annotation check and no kind registered yet: there is no enumeration
    // to be a member of.
    if (self->base._enum_type && self->base._enum_type != Py_None) return;
    if (!self->base._types_by_state || !PyDict_Check(self->base._types_by_state)) return;
    native::note_raised(
        "This lexer was built with check_annotation False, so it learns its token-kind enumeration "
        "from the first kind registered (add_token_regex, or lexer[priority, kind] = regex), and no "
        "kind is registered yet. Register a kind first, then " + std::string(then) + ".");
}

namespace {

const native::Params<3> ctor_params{"__init__", {"get_symbol_function", "ignore_pattern", "check_annotation"}, 2};
using LexerCtor = native::Ctor<3, ctor_params, lexer_init_body>;

// ---- operations ----

PyObject* add_token_regex_body(LexerObject* self, int32_t priority, PyObject* type_, PyObject* re) {
    // Both objects are used again after parse and _add_token, calls that can run other code, so
    // they are held for the whole body.
    Ref hold_type = Ref::borrow(type_), hold_re = Ref::borrow(re);
    Ref dfa = Ref::steal(parse(re));
    if (!dfa) return nullptr;
    // The code below casts the result to AutomatonObject, which is valid only for an instance of
    // this class.
    if (!PyObject_TypeCheck(dfa.get(), automata.DFA)) {
        native::err_cannot_convert(dfa.get(), automata.DFA);
        return nullptr;
    }
    // Every accepting state tells the combined DFA which kind it stands for.
    PyObject* by_id = reinterpret_cast<AutomatonObject*>(dfa.get())->_states_by_id;
    if (by_id && PyDict_Check(by_id)) {
        // PyDict_Values gives a separate list that owns its items. Replacing a state's old _value
        // can run a finaliser, and that cannot disturb this loop even if it changes the dict.
        Ref states = Ref::steal(PyDict_Values(by_id));
        if (!states) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
            PyObject* s = PyList_GET_ITEM(states.get(), i);
            if (PyObject_TypeCheck(s, automata.State) && reinterpret_cast<StateObject*>(s)->_is_accept)
                native::assign_borrowed(reinterpret_cast<StateObject*>(s)->_value, type_);
        }
    }
    // The states must carry their kind before this hand-over. The rule set is made only
    // afterwards, so a kind refused here gets no entry in _rules.
    if (self->base.ops->_add_token(&self->base, priority, type_, dfa.get()) < 0) return nullptr;
    Ref rules = held(self->_rules);
    if (!rules || !PyDict_Check(rules.get())) return not_constructed(as_obj(self)), nullptr;
    int known = PyDict_Contains(rules.get(), type_);
    if (known < 0) return nullptr;
    // A second regex for a known kind keeps its rule set: a kind with two rules still has both
    // after another add_token_regex call.
    if (!known) {
        Ref fresh = Ref::steal(PySet_New(nullptr));
        if (!fresh || PyDict_SetItem(rules.get(), type_, fresh.get()) < 0) return nullptr;
    }
    return native::none_ref();
}

PyObject* add_rule_body(LexerObject* self, PyObject* type_, PyObject* rule) {
    // Rules are kept in a set per kind, so adding an equal rule twice stores it once.
    Ref rules = held(self->_rules);
    if (!rules || !PyDict_Check(rules.get())) return not_constructed(as_obj(self)), nullptr;
    Ref hold_type = Ref::borrow(type_), hold_rule = Ref::borrow(rule);
    PyObject* found = PyDict_GetItemWithError(rules.get(), type_);
    // Null means either an absent kind or a failed hash or comparison. Only the first becomes a
    // key error; the second keeps the exception already set.
    if (!found) {
        if (!PyErr_Occurred()) native::err_key(type_);
        return nullptr;
    }
    // PySet_Add can run the rule's own hash and equality code, which might replace the dict entry,
    // so the set is held during the call.
    Ref set = Ref::borrow(found);
    if (!PySet_Check(set.get())) {
        native::err_expected("set", set.get());
        return nullptr;
    }
    if (PySet_Add(set.get(), rule) < 0) return nullptr;
    // Also reached when an equal rule was already present, because PySet_Add reports success for a
    // duplicate.
    note_rule_added();
    return native::none_ref();
}

PyObject* clear_errors_body(LexerObject* self) {
    // The set is emptied in place and stays the same object. Copies handed out earlier by the
    // errors property keep their contents.
    Ref errors = held(self->_errors);
    if (!errors || !PySet_Check(errors.get())) {
        native::err_none_attribute("clear");
        return nullptr;
    }
    if (PySet_Clear(errors.get()) < 0) return nullptr;
    return native::none_ref();
}

PyObject* set_eof_token_body(LexerObject* self, PyObject* symbol, PyObject* type_) {
    Ref enum_type = Ref::borrow(self->base._enum_type ? self->base._enum_type : Py_None);
    // With no enumeration, nothing counts as a member and the ValueError below is raised.
    // PyObject_IsInstance can run script code and fail, which is the negative case and keeps its
    // own exception.
    int member = enum_type.get() == Py_None ? 0 : PyObject_IsInstance(type_, enum_type.get());
    if (member < 0) return nullptr;
    if (!member) {
        PyErr_Format(PyExc_ValueError, "type_ must be a member of %S", enum_type.get());
        note_no_enumeration_yet(self, "set the end-of-input token");
        return nullptr;
    }
    Ref hold_symbol = Ref::borrow(symbol), hold_type = Ref::borrow(type_);
    // The symbol text is used twice: as the argument of a new Symbol, together with True, and as
    // the token's own text below.
    PyObject* sargs[] = {symbol, Py_True};
    Ref sym = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(types.Symbol), sargs, 2, nullptr));
    if (!sym) return nullptr;
    // The zeros are only a starting position; place_eof overwrites the position fields of such a
    // token.
    Ref eof = Ref::steal(types.call_token(symbol, type_, sym.get(), 0, 0));
    if (!eof) return nullptr;
    // The old end token is replaced only now, so a failure in either construction leaves it in
    // force.
    native::assign(self->_eof, std::move(eof));
    return native::none_ref();
}

// ---- the doors scripts call: methods run the bodies ----

PyObject* add_rule_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    // The method runs the body rather than the table's slot. A script override that calls
    // super().add_rule lands here, and going through the slot would find that override again and
    // never end.
    static const native::Params<2> params{"add_rule", {"type_", "rule"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[1], lexical.LexicalRule, "rule", false))
        return nullptr;
    return add_rule_body(as_lexer(self), a[0], a[1]);
}

PyObject* clear_errors_method(PyObject* self, Args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("clear_errors", nargs, kwnames)) return nullptr;
    return clear_errors_body(as_lexer(self));
}

PyObject* add_token_regex_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<3> params{"add_token_regex", {"priority", "type_", "re"}};
    std::array<PyObject*, 3> a;
    int32_t priority;
    // The tests run left to right and stop at the first failure, so priority is read below only
    // after to_int32 has stored it.
    if (!params.bind(args, nargs, kwnames, a) || !native::to_int32(a[0], &priority) ||
        !native::check_str(a[2], "re", true))
        return nullptr;
    return add_token_regex_body(as_lexer(self), priority, a[1], a[2]);
}

PyObject* set_eof_token_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"set_eof_token", {"symbol", "type_"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_str(a[0], "symbol", true)) return nullptr;
    return set_eof_token_body(as_lexer(self), a[0], a[1]);
}

// ---- the table's slots: a script override first ----

constexpr char kAddRule[] = "add_rule";
// These names are template arguments of native::Slot. C++ does not accept a string literal there,
// but it does accept a named array with static storage.
constexpr char kClearErrors[] = "clear_errors";
constexpr char kSetEofToken[] = "set_eof_token";

// Does by hand what Slot does for the other three operations, because the int32_t priority must
// become a Python int before a script can receive it. A negative find_override result is an error,
// zero runs the body and a positive one calls the override.
PyObject* add_token_regex_slot(LexerObject* self, int32_t priority, PyObject* type_, PyObject* re) {
    Ref fn;
    int found = native::find_override(as_obj(self), NATIVE_STR("add_token_regex"),
                                      reinterpret_cast<const void*>(add_token_regex_method), &fn);
    if (found < 0) return nullptr;
    if (!found) return add_token_regex_body(self, priority, type_, re);
    Ref p = Ref::steal(PyLong_FromLong(priority));
    if (!p) return nullptr;
    return native::result_discard(native::call_override(fn, p.get(), type_, re));
}

// ---- lifecycle, properties, item assignment ----

int lexer_ass_subscript(PyObject* o, PyObject* key, PyObject* re) {
    // Python calls this same function for del lexer[key], with a null value; deletion is left
    // wholly to BaseLexer.
    if (!re) return dravel.BaseLexer->tp_as_mapping->mp_ass_subscript(o, key, nullptr);
    if (!native::check_tuple(key, "key", false) || !native::check_str(re, "re", false)) return -1;
    // Items after the second are ignored: a key (5, KIND, x) registers KIND with priority 5.
    if (PyTuple_GET_SIZE(key) < 2) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return -1;
    }
    Ref hold_key = Ref::borrow(key), hold_re = Ref::borrow(re);
    int32_t priority;
    if (!native::to_int32(PyTuple_GET_ITEM(key, 0), &priority)) return -1;
    LexerObject* self = as_lexer(o);
    // Going through the table lets a script's add_token_regex override see item assignment too:
    // lexer[5, KIND] = "a+" calls it with 5, KIND and "a+".
    return Ref::steal(ops_of(self)->add_token_regex(self, priority, PyTuple_GET_ITEM(key, 1), re)) ? 0 : -1;
}

// Returns a new set on each read, so a script that changes the result does not change the recorded
// errors.
PyObject* get_errors(PyObject* o, void*) {
    Ref errors = held(as_lexer(o)->_errors);
    if (!errors) {
        native::err_none_iterable();
        return nullptr;
    }
    return PySet_New(errors.get());
}

PyObject* get_tokens(PyObject* o, void*) { return new_lexer_run(as_lexer(o)); }

// Length and item lookup are left null, and PyType_Ready fills them from BaseLexer.
PyMappingMethods lexer_mapping = {nullptr, nullptr, lexer_ass_subscript};

PyMethodDef lexer_methods[] = {
    {"add_rule", native::as_method(add_rule_method), kFast, nullptr},
    {"clear_errors", native::as_method(clear_errors_method), kFast, nullptr},
    {"add_token_regex", native::as_method(add_token_regex_method), kFast, nullptr},
    {"set_eof_token", native::as_method(set_eof_token_method), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef lexer_getset[] = {
    {"errors", get_errors, nullptr, nullptr, nullptr},
    {"tokens", get_tokens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

int ready_lexer(PyObject* module) {
    // Starts from the base's table so that entries not replaced below keep BaseLexer's behaviour.
    // This needs dravel.import to have succeeded.
    lexer_ops.base = *dravel.base_lexer_ops;
    lexer_ops.base._move_next = move_next_body;
    lexer_ops.base._current = current_body;
    lexer_ops.add_rule = native::Slot<kAddRule, add_rule_method, add_rule_body, native::result_discard>::call;
    lexer_ops.clear_errors =
        native::Slot<kClearErrors, clear_errors_method, clear_errors_body, native::result_discard>::call;
    lexer_ops.add_token_regex = add_token_regex_slot;
    lexer_ops.set_eof_token =
        native::Slot<kSetEofToken, set_eof_token_method, set_eof_token_body, native::result_discard>::call;
    // The initialisers follow the member order of LexerOps, so a slot added or moved there must be
    // matched here.
    lexer_bodies = {*dravel.base_lexer_bodies, add_rule_body, clear_errors_body, add_token_regex_body,
                    set_eof_token_body};
    lexer_bodies.base._move_next = move_next_body;
    lexer_bodies.base._current = current_body;

    PyTypeObject& t = LexerType;
    t.tp_name = "vantrel.lexer.lexer.Lexer";
    t.tp_basicsize = sizeof(LexerObject);
    t.tp_base = dravel.BaseLexer;
    t.tp_dealloc = native::gc_dealloc<lexer_clear>;
    t.tp_as_mapping = &lexer_mapping;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = lexer_traverse;
    t.tp_clear = lexer_clear;
    t.tp_methods = lexer_methods;
    t.tp_getset = lexer_getset;
    t.tp_new = lexer_new;
    LexerCtor::install(t);
    // PyType_Ready builds the method dictionary and inherits slots from the fields as they stand,
    // so they must all be set before it.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &lexer_ops) < 0 ||
        native::publish_bodies(&t, &lexer_bodies) < 0)
        return -1;
    return native::add_type(module, &t);
}

int exec_lexer(PyObject* module) {
    namespace_dict = Py_NewRef(PyModule_GetDict(module));
    if (dravel.import() < 0) return -1;

    GrammarClasses grammar;
    EngineClasses engine;
    if (types.import() < 0 || lexical.import() < 0 ||
        !native::import_type(kTableModule, "Table", sizeof(TableObject)) || automata.import() < 0 ||
        grammar.import() < 0 || engine.import() < 0)
        return -1;
    EngineEntryPoints entries;
    if (entries.bind_parse() < 0) return -1;
    parse = entries.parse;

    // compile_ignore later finds RegexParsingException in the module's dict, which is why this
    // import is needed beyond what scripts see.
    if (native::import_names(module, "typing", {"Callable", "Any", "Tuple", "Iterable", "Set"}) < 0 ||
        native::import_names(module, kEngineModule, {"RegexParsingException"}) < 0)
        return -1;
    if (init_kinds() < 0) return -1;
    // The classes come last: the imports above run script code (an import hook, another
    // thread), which must not find a lexer whose module-wide state is not set yet.
    return ready_lexer(module) < 0 || ready_idented(module) < 0 ? -1 : 0;
}

}  // namespace

PyObject* lexer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = dravel.BaseLexer->tp_new(type, args, kwds);
    if (!self) return nullptr;
    LexerObject* l = as_lexer(self);
    // Must follow the base's tp_new, so that Lexer's table is the one left in place. idented_new
    // replaces it once more.
    l->base.ops = &lexer_ops.base;
    // None rather than null lets the methods answer with a Python exception when a subclass
    // skipped __init__.
    l->_rules = native::none_ref();
    l->_errors = native::none_ref();
    l->_eof = native::none_ref();
    return self;
}

// Each reference the object owns must be reported, or the garbage collector cannot free a cycle
// through it. A new object field belongs here, in lexer_clear and in lexer_new.
int lexer_traverse(PyObject* o, visitproc visit, void* arg) {
    LexerObject* self = as_lexer(o);
    Py_VISIT(self->_rules);
    Py_VISIT(self->_errors);
    Py_VISIT(self->_eof);
    return dravel.BaseLexer->tp_traverse(o, visit, arg);
}

int lexer_clear(PyObject* o) {
    // Py_CLEAR nulls a field before releasing its object, since the release can run code that
    // comes back to this lexer. The deallocator uses this function too.
    LexerObject* self = as_lexer(o);
    Py_CLEAR(self->_rules);
    Py_CLEAR(self->_errors);
    Py_CLEAR(self->_eof);
    return dravel.BaseLexer->tp_clear(o);
}

}  // namespace lexer

NATIVE_MODULE(lexer, kLexerModule, nullptr, nullptr, lexer::exec_lexer)
