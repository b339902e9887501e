// vantrel.regex.engine: regex text to minimal DFA through the shared regex lexer, parser and
// walker; regular grammars to automata and back; automata to regex text. The lexers bind
// `_parse` through `EngineEntryPoints`.
#pragma once
#include "native/native.hpp"

inline constexpr const char* kEngineModule = "vantrel.regex.engine";

// The exception a compilation raises when the tree check recorded errors.
struct RegexParsingExceptionObject {
    PyBaseExceptionObject base;
    PyObject* _errors;  // the list given to the constructor (not a copy); None before it ran
};

// Signature texts of the exported entry points, in the order of the module's table
// (declared argument types -> result type). Every function takes and returns PyObject*,
// except `_is_normalized`, which returns 1 / 0, or -1 with an exception set.
inline constexpr const char* kSigBuildTagsForRegexReduction = "object (Automaton automaton)";
inline constexpr const char* kSigGetPredecessorsAndSuccessors = "object (Automaton automaton)";
inline constexpr const char* kSigGetRegex = "object (Automaton automaton)";
inline constexpr const char* kSigIsNormalized = "int (Automaton automaton)";
inline constexpr const char* kSigGetGrammar = "Grammar (Automaton automaton)";
inline constexpr const char* kSigParse = "DFA (object re)";
inline constexpr const char* kSigGetAutomaton = "DFA (Grammar g)";
inline constexpr const char* kSigLeftRegularAutomaton = "DFA (Grammar g)";
inline constexpr const char* kSigRightRegularAutomaton = "DFA (Grammar g)";
inline constexpr const char* kSigNormalize = "NFA (Automaton automaton)";

using EngineObjectFn = PyObject*(PyObject* arg);  // every entry point but `_is_normalized`
using EngineTruthFn = int(PyObject* automaton);  // `_is_normalized`

// `_parse(re)`: a new minimal DFA for the regex text `re` (a str; None fails in the scan),
// or NULL with the exception the compilation raised. Not re-entrant: a compilation started
// from inside another one on the same thread raises RuntimeError.
using EngineParseFn = EngineObjectFn;

// The classes of `engine`, imported with the layout check.
struct EngineClasses {
    PyTypeObject* RegexEngine = nullptr;
    PyTypeObject* RegexParsingException = nullptr;

    int import() {
        using native::import_type;
        if (!(RegexEngine = import_type(kEngineModule, "RegexEngine", sizeof(PyObject)))) return -1;
        if (!(RegexParsingException =
                  import_type(kEngineModule, "RegexParsingException", sizeof(RegexParsingExceptionObject))))
            return -1;
        return 0;
    }
};

// The entry point another module binds.
struct EngineEntryPoints {
    EngineParseFn* parse = nullptr;

    int bind_parse() { return native::bind_entry_point(kEngineModule, "_parse", kSigParse, &parse); }
};
