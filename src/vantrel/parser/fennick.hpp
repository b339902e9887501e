// vantrel.parser.fennick: LR(1) items and item sets. The parser builder reads these fields
// directly.
#pragma once
#include "vantrel/parser/oskel.hpp"

inline constexpr const char* kFennickModule = "vantrel.parser.fennick";

// An LR(0) item with one lookahead terminal; identity text "<LR(0) text> (<lookahead>)".
struct LR1ItemObject {
    LR0ItemObject base;
    PyObject* _lookahead;  // Symbol, the caller's object; None until the constructor ran
};

// Same layout and behaviour as LR0State, with LR1Item elements.
struct LR1StateObject {
    LR0StateObject base;
};

// The classes of `fennick`, imported with the layout check.
struct FennickClasses {
    PyTypeObject* LR1Item = nullptr;
    PyTypeObject* LR1State = nullptr;

    int import() {
        if (!(LR1Item = native::import_type(kFennickModule, "LR1Item", sizeof(LR1ItemObject)))) return -1;
        return (LR1State = native::import_type(kFennickModule, "LR1State", sizeof(LR1StateObject))) ? 0 : -1;
    }
};
