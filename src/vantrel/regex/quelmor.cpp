// vantrel.regex.quelmor: the module, its symbols and tables, the symbol callback of the regex
// lexer and the exported entry points.
#define VANTREL_QUELMOR_MODULE
#include "vantrel/regex/quelmor.hpp"
#include "native/function.hpp"
#include "vantrel/parser/fennick.hpp"
#include "vantrel/parser/merrow.hpp"
#include "vantrel/parser/oskel.hpp"
#include "native/mro.hpp"

using native::Ref;

namespace quelmor_detail {

// Builds the regex language's module on import and serves symbol lookups afterwards. Loading runs
// through exec_quelmor, which readies the classes, binds the functions called in other modules,
// then fills the namespace with symbols, two text tables, get_symbol_function and the reductors.
// The variables here are state shared with the module's other sources and filled by that load. At
// run time get_symbol_function turns a token's kind and text into a symbol by reading names from
// the live namespace, so a rebound name takes effect on the next call.
TypesClasses types;
AutomatonClasses automata;
GrammarClasses grammars;
ContextClasses contexts;
VisitorClasses visitors;
PyTypeObject* BaseLexerType = nullptr;
PyTypeObject* TableType = nullptr;

// Null until exec_quelmor binds them, so nothing may call through these pointers before the load
// has passed that step.
AutomatonFn1 get_word_automaton = nullptr;
AutomatonFn1 automaton_union = nullptr;
WordsWithValueFn get_words_automaton_with_value = nullptr;
AutomatonClosureFn automaton_closure = nullptr;
AutomatonFn2 automaton_concatenation = nullptr;
StelmarkBuildAttributedFn* build_merrow_from_attributed = nullptr;

PyObject* module_dict = nullptr;

namespace {
PyObject* builtins_dict = nullptr;  // held for the process
}

// As a module-level name lookup: the module's namespace, then the built-in names.
Ref global(PyObject* name) {
    for (PyObject* dict : {module_dict, builtins_dict}) {
        // The dict lookup returns null both for an absent name and for a failed lookup; the
        // PyErr_Occurred test below tells them apart, so that a real error is not replaced by a
        // NameError or hidden by a hit in the built-ins.
        PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
    }
    native::err_name_not_defined(name);
    return Ref();
}

namespace {

// ---- module functions that resolve their annotations in the module's namespace ----

PyObject* get_globals(PyObject*, void*) { return Py_NewRef(module_dict); }

PyGetSetDef globals_getset[] = {{"__globals__", get_globals, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The support layer's function class with `__globals__`, so that type-hint resolution reads
// annotation texts in this module's namespace, as for a function defined here.
PyTypeObject* module_function_type() {
    // Built once, on the first call. The getset table has to be in place before the type is
    // readied, because readying is what turns its entries into attributes.
    static PyTypeObject t = [] {
        PyTypeObject x = native::detail::function_subtype("vantrel_module_function", 0);
        x.tp_getset = globals_getset;
        return x;
    }();
    return native::detail::ready_function_subtype(t);
}

}  // namespace

// Makes an ordinary native function, switches its class to the one with `__globals__`, and binds
// it under the spec's own name. Returns 0, or -1 with an exception set.
int add_module_function(PyObject* module, const native::FunctionSpec* spec) {
    PyTypeObject* t = module_function_type();
    if (!t) return -1;
    Ref f = Ref::steal(native::make_function(spec, kQuelmorModule));
    if (!f) return -1;
    Py_SET_TYPE(f.get(), t);  // same layout; static types need no reference counting
    return PyModule_AddObjectRef(module, spec->name, f.get());
}

namespace {
PyObject* token_type_eq = nullptr;  // TokenType.__eq__, held for the process
}  // namespace

// ---- get_symbol_function ----

// `t == ReTokenType.<member>`, both read from the namespace now.
int kind_is(PyObject* t, PyObject* member) {
    Ref kinds = global(NATIVE_STR("ReTokenType"));
    if (!kinds) return -1;
    Ref m = Ref::steal(PyObject_GetAttr(kinds.get(), member));
    if (!m) return -1;
    // Between members of one token-kind class whose equality is TokenType's own, `==` is
    // identity: the common case, answered without running that equality.
    PyTypeObject* type = Py_TYPE(t);
    // All three conditions are needed: if a script rebinds ReTokenType, passes a foreign object as
    // `t`, or gives the class its own `__eq__`, one of them fails and the full comparison below
    // decides.
    if (type == Py_TYPE(m.get()) && reinterpret_cast<PyObject*>(type) == kinds.get() &&
        native::type_lookup(type, NATIVE_STR("__eq__")) == token_type_eq)
        return t == m.get();
    // A rich comparison may return any object, so its truth value is taken; that test can fail
    // too, and its -1 passes straight on as the error result.
    Ref eq = Ref::steal(PyObject_RichCompare(t, m.get(), Py_EQ));
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}

namespace {

// Gives the caller a new reference, or null with the lookup's exception set.
PyObject* terminal(PyObject* name) { return global(name).release(); }

PyObject* terminal(const char* name) {
    Ref text = Ref::steal(PyUnicode_InternFromString(name));
    return text ? terminal(text.get()) : nullptr;
}

PyObject* from_table(PyObject* table_name, PyObject* tx) {
    Ref table = global(table_name);
    if (!table) return nullptr;
    // Generic item access, so a script may rebind the table to any object that supports indexing;
    // with the dict built at load, an unlisted text raises KeyError.
    return PyObject_GetItem(table.get(), tx);
}

// Tries the kinds in turn; a nonzero `r` ends the search, as a match (1) or an error (-1). For a
// SYMBOL token with text "(", the CHAR test gives 0, the SYMBOL test gives 1, and
// symbols_by_text["("] yields the symbol bound to re_lp. The text matters only for the SYMBOL and
// OPERATOR kinds.
PyObject* get_symbol_function(PyObject* const* a) {
    PyObject *t = a[0], *tx = a[1];
    if (!native::check_str(tx, "tx", false)) return nullptr;
    int r;
    if ((r = kind_is(t, NATIVE_STR("CHAR"))) != 0) return r < 0 ? nullptr : terminal(NATIVE_STR("re_char"));
    if ((r = kind_is(t, NATIVE_STR("SYMBOL"))) != 0)
        return r < 0 ? nullptr : from_table(NATIVE_STR("symbols_by_text"), tx);
    if ((r = kind_is(t, NATIVE_STR("CONSTANT_RE"))) != 0) return r < 0 ? nullptr : terminal(NATIVE_STR("re_constant"));
    if ((r = kind_is(t, NATIVE_STR("OPERATOR"))) != 0)
        return r < 0 ? nullptr : from_table(NATIVE_STR("operatos_by_text"), tx);
    if ((r = kind_is(t, NATIVE_STR("ESCAPE_CHAR"))) != 0)
        return r < 0 ? nullptr : terminal(NATIVE_STR("re_escape_char"));
    // Reached when no tested kind equals `t`.
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// The annotations are plain texts, "ReTokenType" and "Symbol"; they resolve through the
// `__globals__` that add_module_function gives the function.
const native::FunctionSpec kGetSymbolFunction{
    "get_symbol_function", nullptr, nullptr, {"t", "tx"}, 2, {"ReTokenType", "str"}, "Symbol", get_symbol_function};

// ---- entry points ----

PyObject* entry_walker() { return get_regex_ast_walker(); }
BaseLexerObject* entry_lexer() { return build_regex_lexer(); }
BottomUpParserObject* entry_parser() { return build_quelmor(); }

// QuelmorEntryPoints::bind asks for these same names and signature constants, so a name or a
// function type changed here must change in the header as well.
const native::EntryPoint kEntryPoints[] = {
    native::entry<QuelmorWalkerFn>("_get_regex_ast_walker", entry_walker, kQuelmorWalkerSig),
    native::entry<QuelmorLexerFn>("_build_regex_lexer", entry_lexer, kQuelmorLexerSig),
    native::entry<QuelmorParserFn>("_build_quelmor", entry_parser, kQuelmorParserSig),
};

// ---- load ----

struct Named {
    // The two fields change roles by table. For terminals, `name` is the module attribute and
    // `text` the symbol's text; in the by-text tables, `name` is the token text used as key and
    // `text` names the attribute holding the symbol.
    const char* name;
    const char* text;
};

// Each re_* name used in the two tables below must be listed here, since add_table looks it up in
// the namespace. Note that re_lb and re_rb are the braces, re_lc and re_rc the square brackets.
const Named kTerminals[] = {
    {"re_constant", "re_constant"}, {"re_lp", "("}, {"re_rp", ")"}, {"re_lb", "{"}, {"re_rb", "}"},
    {"re_lc", "["}, {"re_rc", "]"}, {"re_kleene_star", "*"}, {"re_positive_closure", "+"}, {"re_or", "|"},
    {"re_optional", "?"}, {"re_char", "char"}, {"re_accent", "^"}, {"re_minus", "-"},
    {"re_escape_char", "escape_char"}, {"re_com", ","},
};

// The split follows the token kind: SYMBOL tokens are looked up here, OPERATOR tokens in the next
// table, so a character must sit in the table of the kind its token carries.
const Named kSymbolsByText[] = {{"(", "re_lp"}, {")", "re_rp"}, {"{", "re_lb"}, {"}", "re_rb"},
                                {"[", "re_lc"}, {"]", "re_rc"}, {"-", "re_minus"}, {",", "re_com"}};
const Named kOperatorsByText[] = {
    {"*", "re_kleene_star"}, {"+", "re_positive_closure"}, {"|", "re_or"}, {"?", "re_optional"}, {"^", "re_accent"}};

const char* const kNonTerminals[] = {"REGEX",    "RE",       "ATOM", "CHAR", "RE_GROUP", "REPEAT", "CHAR_SET",
                                     "CHAR_SET_SEQUENCE", "CHAR_SET_SEQUENCE_ATOM", "CHAR_RANGE", "STRING"};

int add_symbol(PyObject* module, const char* name, const char* text, bool terminal_flag) {
    // Read by name, so `Symbol` must already be bound in the module when this runs.
    Ref symbol_class = global(NATIVE_STR("Symbol"));
    if (!symbol_class) return -1;
    Ref s = Ref::steal(PyObject_CallFunction(symbol_class.get(), "sO", text, terminal_flag ? Py_True : Py_False));
    return s ? PyModule_AddObjectRef(module, name, s.get()) : -1;
}

// Stores the very objects bound as module attributes, not fresh equal symbols, so the terminals
// have to be added first; a missing one fails the load with NameError.
template <size_t N>
int add_table(PyObject* module, const char* name, const Named (&entries)[N]) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return -1;
    for (const Named& e : entries) {
        PyObject* symbol = terminal(e.text);
        // Owns the new reference from terminal(); the dict takes its own, so without this holder
        // each entry would leak one.
        Ref hold = Ref::steal(symbol);
        if (!symbol || PyDict_SetItemString(table.get(), e.name, symbol) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, name, table.get());
}

int exec_quelmor(PyObject* module) {
    // Must precede any call to global(), which reads this dict. PyModule_GetDict returns a
    // borrowed reference, hence the extra one.
    module_dict = Py_NewRef(PyModule_GetDict(module));  // held for the process
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
    if (native::publish_entry_points(module, kEntryPoints, sizeof(kEntryPoints) / sizeof(kEntryPoints[0])) < 0)
        return -1;
    // The classes, on the bases of the modules they derive from.
    if (types.import() < 0 || contexts.import() < 0 || visitors.import() < 0) return -1;
    // Runs after the base classes are imported, because the module's own types derive from them.
    if (ready_nodes(module) < 0 || ready_walk(module) < 0) return -1;
    // The classes of the other modules, with the layout check.
    OskelClasses oskel;
    FennickClasses fennick;
    MerrowClasses merrow;
    StelmarkClasses stelmark;
    ParserClasses parsers;
    if (!(TableType = native::import_type(kTableModule, "Table", sizeof(TableObject)))) return -1;
    // Of `dravel` only the lexer class is used (its exception classes are not).
    if (!(BaseLexerType = native::import_type(kDravelModule, "BaseLexer", sizeof(BaseLexerObject)))) return -1;
    if (automata.import() < 0 || grammars.import() < 0 || parsers.import() < 0 ||
        oskel.import() < 0 || fennick.import() < 0 || merrow.import() < 0 || stelmark.import() < 0)
        return -1;
    // The entry points this module calls.
    using native::bind_entry_point;
    StelmarkEntryPoints stelmark_eps;
    if (bind_entry_point(kAutomatonModule, "get_word_automaton", kSigGetWordAutomaton, &get_word_automaton) < 0 ||
        bind_entry_point(kAutomatonModule, "_automaton_union", kSigAutomatonUnion, &automaton_union) < 0 ||
        bind_entry_point(kAutomatonModule, "get_words_automaton_with_value", kSigGetWordsAutomatonWithValue,
                         &get_words_automaton_with_value) < 0 ||
        bind_entry_point(kAutomatonModule, "_automaton_closure", kSigAutomatonClosure, &automaton_closure) < 0 ||
        bind_entry_point(kAutomatonModule, "_automaton_concatenation", kSigAutomatonConcatenation,
                         &automaton_concatenation) < 0 ||
        stelmark_eps.bind_merrow_from_attributed() < 0)
        return -1;
    // Copied out because stelmark_eps ends with this function.
    build_merrow_from_attributed = stelmark_eps.build_merrow_from_attributed;

    // The module body, in source order.
    if (native::import_names(module, "typing", {"List", "Set"}) < 0 ||
        native::import_names(module, "string", {"ascii_letters", "digits", "printable", "whitespace"}) < 0 ||
        PyModule_AddObjectRef(module, "Symbol", obj(types.Symbol)) < 0 ||
        native::import_names(module, "vantrel.regex.enums", {"ReTokenType"}) < 0)
        return -1;
    Ref token_type = native::import_from("vantrel.common.enums", "TokenType");
    if (!token_type) return -1;
    // The lookup result is borrowed, so the next line takes a reference that keeps the pointer
    // valid for the comparisons in kind_is.
    token_type_eq = native::type_lookup(reinterpret_cast<PyTypeObject*>(token_type.get()), NATIVE_STR("__eq__"));
    Py_XINCREF(token_type_eq);
    // Comes after `Symbol` is bound and before the tables, which resolve these names.
    for (const Named& t : kTerminals)
        if (add_symbol(module, t.name, t.text, true) < 0) return -1;
    if (add_table(module, "symbols_by_text", kSymbolsByText) < 0 ||
        add_table(module, "operatos_by_text", kOperatorsByText) < 0)
        return -1;
    if (add_module_function(module, &kGetSymbolFunction) < 0) return -1;
    // One string serves as both attribute name and symbol text: "REGEX" becomes the non-terminal
    // bound to REGEX.
    for (const char* n : kNonTerminals)
        if (add_symbol(module, n, n, false) < 0) return -1;
    if (add_reductors(module) < 0) return -1;
    return core_load(module);
}

}  // namespace

}  // namespace quelmor_detail

NATIVE_MODULE(quelmor, kQuelmorModule, nullptr, nullptr, quelmor_detail::exec_quelmor)
