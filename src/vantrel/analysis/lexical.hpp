// vantrel.analysis.lexical: per-token checks that turn a refused text into a lexical error.
// The lexers call `check` through the operation table for every token they produce.
#pragma once
#include "native/native.hpp"
#include "native/slots.hpp"

inline constexpr const char* kLexicalModule = "vantrel.analysis.lexical";

struct LexicalRuleObject;

// Operation table of LexicalRule, in slot order; the published operation table dispatches
// to script overrides, the published bodies table holds LexicalRule's own bodies.
struct LexicalRuleOps {
    PyObject* (*_check)(LexicalRuleObject* self, PyObject* text);  // 0: bool (or None from an override); abstract
    PyObject* (*check)(LexicalRuleObject* self, PyObject* token);  // 1: new LexicalError, or None when the token passes
};

struct LexicalRuleObject {
    PyObject_HEAD
    const LexicalRuleOps* ops;
    PyObject* _msg;  // str or None
};

// The class of `lexical`, imported with the layout check, and its tables.
struct LexicalClasses {
    PyTypeObject* LexicalRule = nullptr;
    const LexicalRuleOps* lexical_rule_ops = nullptr;
    const LexicalRuleOps* lexical_rule_bodies = nullptr;

    int import() {
        if (!(LexicalRule = native::import_type(kLexicalModule, "LexicalRule", sizeof(LexicalRuleObject)))) return -1;
        if (!(lexical_rule_ops = static_cast<const LexicalRuleOps*>(native::fetch_ops(LexicalRule)))) return -1;
        if (!(lexical_rule_bodies = static_cast<const LexicalRuleOps*>(native::fetch_bodies(LexicalRule)))) return -1;
        return 0;
    }
};
