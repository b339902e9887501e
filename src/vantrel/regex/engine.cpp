// vantrel.regex.engine: the module, its load-time objects, RegexParsingException and the
// static facade RegexEngine.
#include "vantrel/regex/engine_internal.hpp"

namespace engine {

// Loading fills the objects declared below in one fixed sequence, driven by exec_engine: entry
// points are published, the two static types are readied, other modules' classes and functions are
// bound, and only then are the shared walker, context, parser and lexer built. Until that sequence
// has finished, the class pointers here may still be null, so their users rely on a completed
// load. Python calls go through thin wrappers; those with an argument check its type, then hand it
// to the same C functions the entry-point table exports. The exception type adds one owned list to
// Exception and takes part in garbage collection.
TypesClasses types;
AutomatonClasses automata;
GrammarClasses grammars;
ParserClasses parsers;
DravelClasses dravel;
ContextClasses contexts;
VisitorClasses visitors;
QuelmorClasses quelmor;
QuelmorEntryPoints quelmor_entries;
PyTypeObject* TableClass = nullptr;
GrammarEntryPoints grammar_entries;
native::Sha256 sha256;
// The metatype is left null here; PyType_Ready fills it in from the base, so neither static type
// object may be used before its ready function has run.
PyTypeObject RegexParsingExceptionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {
PyObject* namespace_dict = nullptr;  // the module's dict, held for the process
PyTypeObject RegexEngineType = {PyVarObject_HEAD_INIT(nullptr, 0)};
}  // namespace

// Reads through namespace_dict, so it works only after exec_engine has stored the module's dict
// there.
Ref global(PyObject* name) { return native::namespace_lookup(namespace_dict, name); }

// Calls the State class with three positional arguments. The array only borrows id and value; the
// result is a new reference, or an empty Ref with the exception set when the call fails. automata
// must have been imported first.
Ref new_state(PyObject* id, PyObject* value, bool accept) {
    PyObject* args[] = {id, value, accept ? Py_True : Py_False};
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(automata.State), args, 3, nullptr));
}

namespace {

// ---- RegexParsingException ----

RegexParsingExceptionObject* as_exception(PyObject* o) { return reinterpret_cast<RegexParsingExceptionObject*>(o); }

PyObject* exception_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_new(type, args, kwds);
    // None stands in until __init__ stores a list, so an object made by __new__ alone still holds
    // a valid reference.
    if (self) as_exception(self)->_errors = native::none_ref();
    return self;
}

// (errors, *args): `errors` by position or keyword, exactly a list; the exception's `args`
// are the positional arguments after it.
int exception_init(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Borrowed from the argument tuple; a null here means that the list can only come by keyword.
    PyObject* errors = nargs ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "errors") != 0) {
                if (PyUnicode_Check(key))
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", key);
                else
                    PyErr_SetString(PyExc_TypeError, "__init__() keywords must be strings");
                return -1;
            }
            // Reached with the key "errors" when the list is already known, as in
            // RegexParsingException([], errors=[]).
            if (errors) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "__init__", key);
                return -1;
            }
            errors = value;
        }
    }
    // Any positional argument would have set errors, so nargs is 0 here and the message ends in
    // "at least 1 positional argument (0 given)".
    if (!errors) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "__init__",
                     "at least", Py_ssize_t(1), "", nargs);
        return -1;
    }
    if (!native::check_list(errors, "errors", false)) return -1;
    // An owned reference is taken now but stored only after the base initialiser succeeds, so a
    // failed __init__ leaves the earlier _errors in place.
    Ref hold = Ref::borrow(errors);
    // For ([e], "msg", 3) the slice is ("msg", 3). When the list came by keyword, nargs is 0 and
    // the slice is empty.
    Ref rest = Ref::steal(PyTuple_GetSlice(args, nargs ? 1 : 0, nargs));
    // Keywords are not passed on, because the initialiser of Exception refuses them and "errors"
    // has been dealt with above.
    if (!rest || reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self, rest.get(), nullptr) < 0) return -1;
    native::assign(as_exception(self)->_errors, std::move(hold));
    return 0;
}

// The list can lead back to the exception itself, so it must be reported to the collector along
// with what the base holds.
int exception_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_exception(self)->_errors);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

int exception_clear(PyObject* self) {
    // Py_CLEAR nulls the field before dropping the reference, so code run by the list's
    // destruction cannot see a dangling pointer. exception_errors allows for the null this leaves.
    Py_CLEAR(as_exception(self)->_errors);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
}

void exception_dealloc(PyObject* self) {
    // Untracking comes first so that the collector cannot traverse an object whose fields are
    // already being released; the memory is freed last.
    PyObject_GC_UnTrack(self);
    exception_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// A copy made by the stored object's own `copy`.
PyObject* exception_errors(PyObject* self, void*) {
    // Holds the list during the call to copy, since that call may run Python code that initialises
    // the exception again and replaces the field.
    Ref errors = Ref::borrow(as_exception(self)->_errors);
    if (!errors || errors.get() == Py_None) {
        native::err_none_attribute("copy");
        return nullptr;
    }
    return PyObject_CallMethodNoArgs(errors.get(), NATIVE_STR("copy"));
}

// There is no setter, so assigning to errors from Python raises AttributeError.
PyGetSetDef exception_getset[] = {{"errors", exception_errors, nullptr, nullptr, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};

int ready_exception_type() {
    PyTypeObject& t = RegexParsingExceptionType;
    t.tp_name = "vantrel.regex.engine.RegexParsingException";
    t.tp_basicsize = sizeof(RegexParsingExceptionObject);
    // The struct starts with PyBaseExceptionObject, which is what lets the base's slots work on
    // this type's instances.
    t.tp_base = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = exception_new;
    t.tp_init = exception_init;
    t.tp_traverse = exception_traverse;
    t.tp_clear = exception_clear;
    t.tp_dealloc = exception_dealloc;
    t.tp_getset = exception_getset;
    // Must come after the slots are set: PyType_Ready inherits the missing ones from the base and
    // builds the type's dict from the getset table.
    return PyType_Ready(&t);
}

// ---- RegexEngine ----

PyObject* py_build_regex_parser(PyObject* const*) {
    return reinterpret_cast<PyObject*>(quelmor_entries.build_quelmor());
}
PyObject* py_build_regex_lexer(PyObject* const*) {
    return reinterpret_cast<PyObject*>(quelmor_entries.build_regex_lexer());
}

// A null result means an exception is set, by the check or by parse. The exported _parse entry
// point is parse itself, so callers that bind it skip this check.
PyObject* py_parse(PyObject* const* a) { return native::check_str(a[0], "re", true) ? parse(a[0]) : nullptr; }

PyObject* py_get_automaton(PyObject* const* a) {
    return native::check_instance(a[0], grammars.Grammar, "g", false) ? get_automaton(a[0]) : nullptr;
}

PyObject* py_get_grammar(PyObject* const* a) {
    return native::check_instance(a[0], automata.Automaton, "automaton", false) ? get_grammar(a[0]) : nullptr;
}

PyObject* py_get_regex(PyObject* const* a) {
    return native::check_instance(a[0], automata.Automaton, "automaton", false) ? get_regex(a[0]) : nullptr;
}

// Specs are handed over by address when the module loads; static storage keeps those addresses
// valid for the life of the process. The wrappers that read a[0] belong to the rows declaring one
// argument.
const native::FunctionSpec static_methods[] = {
    {"BuildRegexParser", "RegexEngine.BuildRegexParser", nullptr, {}, 0, {}, "Parser", py_build_regex_parser},
    {"BuildRegexLexer", "RegexEngine.BuildRegexLexer", nullptr, {}, 0, {}, "BaseLexer", py_build_regex_lexer},
    {"Parse", "RegexEngine.Parse",
     "Args:\n"
     "    re (str)\n"
     "\n"
     "Returns:\n"
     "    DFA: the automaton wich language is exactly the described by the given regular expression\n",
     {"re"}, 1, {}, "DFA", py_parse},
    {"GetAutomaton", "RegexEngine.GetAutomaton",
     "Args:\n"
     "    g (Grammar)\n"
     "\n"
     "Returns:\n"
     "    DFA: the automaton that accepts L(g)\n"
     "\n"
     "Raises:\n"
     "    ValueError('g must be a regular grammar')\n",
     {"g"}, 1, {"Grammar"}, "DFA", py_get_automaton},
    {"GetGrammar", "RegexEngine.GetGrammar",
     "Args:\n"
     "    automaton (Automaton)\n"
     "\n"
     "Returns:\n"
     "    Grammar: the equivalent grammar to the given automaton\n",
     {"automaton"}, 1, {"Automaton"}, "Grammar", py_get_grammar},
    {"GetRegex", "RegexEngine.GetRegex",
     "Args:\n"
     "    automaton (Automaton)\n"
     "\n"
     "Returns:\n"
     "    str: a regex equivalent to the given automaton\n",
     {"automaton"}, 1, {}, "str", py_get_regex},
};

int ready_engine_type() {
    PyTypeObject& t = RegexEngineType;
    t.tp_name = "vantrel.regex.engine.RegexEngine";
    // EngineClasses::import names this same size, and the exception's struct size, for its layout
    // check, so a new field must be reflected there too.
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_new = PyBaseObject_Type.tp_new;  // refuses arguments: an instance carries nothing
    return PyType_Ready(&t);
}

// ---- load ----

const native::EntryPoint entry_points[] = {
    native::entry("_build_tags_for_regex_reduction", build_tags_for_regex_reduction, kSigBuildTagsForRegexReduction),
    native::entry("_get_predecessors_and_successors", get_predecessors_and_successors,
                  kSigGetPredecessorsAndSuccessors),
    native::entry("_get_regex", get_regex, kSigGetRegex),
    native::entry("_is_normalized", is_normalized, kSigIsNormalized),
    native::entry("_get_grammar", get_grammar, kSigGetGrammar),
    native::entry("_parse", parse, kSigParse),
    native::entry("_get_automaton", get_automaton, kSigGetAutomaton),
    native::entry("_left_regular_automaton", left_regular_automaton, kSigLeftRegularAutomaton),
    native::entry("_right_regular_automaton", right_regular_automaton, kSigRightRegularAutomaton),
    native::entry("_normalize", normalize, kSigNormalize),
};

int import_classes() {
    if (!(TableClass = native::import_type(kTableModule, "Table", sizeof(TableObject)))) return -1;
    // The chain stops at the first failure, which leaves the later objects unfilled and makes the
    // load fail.
    return automata.import() < 0 || types.import() < 0 || grammars.import() < 0 || parsers.import() < 0 ||
                   dravel.import() < 0 || contexts.import() < 0 || visitors.import() < 0 || quelmor.import() < 0
               ? -1
               : 0;
}

// `a, b = value`, with the interpreter's unpacking messages.
int unpack_pair(PyObject* value, Ref* first, Ref* second) {
    // Any iterable will do, not just a tuple. On failure, first may already be filled; the
    // caller's Ref releases it.
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) return -1;
    Ref* slots[] = {first, second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        // An empty result means either exhaustion or an error raised by the iterator, and only the
        // former needs a message. With no items it reads "need more than 0 values to unpack", with
        // one "need more than 1 value to unpack".
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
            return -1;
        }
    }
    // A third fetch is the only way to learn that an iterator holds more than two items.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
        return -1;
    }
    // A null from the third fetch may also be an iterator error, which must not pass for a clean
    // end.
    return PyErr_Occurred() ? -1 : 0;
}

int add_object(PyObject* module, const char* name, PyObject* value) {
    // Takes ownership of value on every path. A null from a failed builder gives -1 with its
    // exception kept, so callers can pass a builder's result directly.
    Ref v = Ref::steal(value);
    return v ? PyModule_AddObjectRef(module, name, v.get()) : -1;
}

int exec_engine(PyObject* module) {
    // PyModule_GetDict returns a borrowed reference, so an extra one is taken for the static
    // pointer.
    namespace_dict = Py_NewRef(PyModule_GetDict(module));
    // Publishing comes before the imports, so a module that imports this one back during them can
    // already find the entry points.
    if (native::publish_entry_points(module, entry_points, std::size(entry_points)) < 0) return -1;
    if (ready_engine_type() < 0 || ready_exception_type() < 0 || native::add_type(module, &RegexEngineType) < 0 ||
        native::add_type(module, &RegexParsingExceptionType) < 0)
        return -1;
    if (import_classes() < 0 || grammar_entries.bind_regular() < 0 || quelmor_entries.bind() < 0) return -1;
    if (native::import_names(module, "vantrel.regex.enums", {"ReTokenType"}) < 0 || sha256.bind(module) < 0)
        return -1;

    Ref walker, context;
    // Needs quelmor_entries.bind() to have run, as do the parser and lexer builders that follow.
    Ref pair = Ref::steal(quelmor_entries.get_regex_ast_walker());
    if (!pair || unpack_pair(pair.get(), &walker, &context) < 0) return -1;
    if (PyModule_AddObjectRef(module, "regex_walker", walker.get()) < 0 ||
        PyModule_AddObjectRef(module, "regex_context", context.get()) < 0)
        return -1;
    if (add_object(module, "parser", reinterpret_cast<PyObject*>(quelmor_entries.build_quelmor())) < 0) return -1;
    if (add_object(module, "lexer", reinterpret_cast<PyObject*>(quelmor_entries.build_regex_lexer())) < 0)
        return -1;

    // The type is already readied here, so its dict exists to receive the methods.
    for (const native::FunctionSpec& spec : static_methods)
        if (native::add_static_method(&RegexEngineType, kEngineModule, &spec) < 0) return -1;
    return share_turn_and_watch_forks();
}

}  // namespace

}  // namespace engine

NATIVE_MODULE(engine, kEngineModule, nullptr, nullptr, engine::exec_engine)
