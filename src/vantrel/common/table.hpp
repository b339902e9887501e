// vantrel.common.table: the two-key string table, transition store of every automaton.
#pragma once
#include "native/native.hpp"

struct TableObject;

// Operation table of Table, in slot order.
struct TableOps {
    PyObject* (*to_dict)(TableObject* self);                  // 0: new dict, or None from an override
    PyObject* (*from_dict)(TableObject* self, PyObject* data);  // 1: returns None
};

struct TableObject {
    PyObject_HEAD
    const TableOps* ops;
    PyObject* _table;  // dict {(row, column): value}; None until the constructor ran
};

inline constexpr const char* kTableModule = "vantrel.common.table";
