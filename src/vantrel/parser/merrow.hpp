// vantrel.parser.merrow: LALR(1) items and item sets. The parser builder reads these fields
// directly and writes `_lookaheads`.
#pragma once
#include "vantrel/parser/oskel.hpp"

inline constexpr const char* kMerrowModule = "vantrel.parser.merrow";

// An LR(0) item with a set of lookahead terminals. The identity text "<LR(0) text> <set>"
// and the hash keep the set as constructed (members in code-point order of their texts);
// equality compares the set held now, which the builder may replace or extend.
struct LALRItemObject {
    LR0ItemObject base;
    PyObject* _lookaheads;  // set, the item's own; None until the constructor ran
};

// Same layout and behaviour as LR0State, with LALRItem elements.
struct LALRStateObject {
    LR0StateObject base;
};

// The classes of `merrow`, imported with the layout check.
struct MerrowClasses {
    PyTypeObject* LALRItem = nullptr;
    PyTypeObject* LALRState = nullptr;

    int import() {
        if (!(LALRItem = native::import_type(kMerrowModule, "LALRItem", sizeof(LALRItemObject)))) return -1;
        return (LALRState = native::import_type(kMerrowModule, "LALRState", sizeof(LALRStateObject))) ? 0 : -1;
    }
};
