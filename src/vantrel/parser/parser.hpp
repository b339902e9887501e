// vantrel.parser.parser: the parse driver. The abstract Parser, the table-driven
// BottomUpParser, parse-tree nodes and ParsingException. The parser builder constructs
// BottomUpParsers and attaches reductors through `_set_reductor`; the regex engine drives
// one parser through `_try_parse` and `reset` and reads `_parsed` and `_ast` directly.
#pragma once
#include <cstdint>
#include "native/native.hpp"

inline constexpr const char* kParserModule = "vantrel.parser.parser";

// A node of a parse tree. No operation table; equality is identity.
struct ParseTreeNodeObject {
    PyObject_HEAD
    PyObject* _symbol;  // Symbol or None
    int32_t _start_line;
    int32_t _start_column;
    int32_t _end_line;
    int32_t _end_column;
    PyObject* _childrens;  // list or None, the very list given (leaves share one default list)
};

struct ParserObject;
struct BottomUpParserObject;

// Operation table of Parser, in slot order. Every slot returns 0, or -1 with an exception set.
struct ParserOps {
    int (*_try_parse)(ParserObject* self, PyObject* token);                 // 0: one LR step
    int (*reset)(ParserObject* self);                                       // 1: dispatches to a script override
    int (*set_draw_parse_tree_flag)(ParserObject* self, PyObject* flag);    // 2: dispatches to a script override
};

// Operation table of BottomUpParser: Parser's, then the internal operations.
struct BottomUpParserOps {
    ParserOps base;
    int (*_start_recovery_mode)(BottomUpParserObject* self, PyObject* symbol, int32_t start_line,
                                int32_t start_column, int32_t end_line, int32_t end_column);  // 3
    int (*_end_recovery_mode)(BottomUpParserObject* self, PyObject* symbol);                // 4
    int (*_set_reductor)(BottomUpParserObject* self, PyObject* production, PyObject* reductor);  // 5
};

struct ParserObject {
    PyObject_HEAD
    const ParserOps* ops;
    PyObject* _ast;               // AST or None
    int _parsed;                  // the end of the input was accepted
    int _draw_parse_tree;         // build parse-tree nodes while parsing
    PyObject* _parse_tree;        // ParseTreeNode or None
    PyObject* _parse_tree_nodes;  // list of ParseTreeNode, or None before the constructor ran
    PyObject* _errors;            // set of error records, or None before the constructor ran
    int _syntax_error;            // a syntax error was recorded since construction or reset
};

namespace parser_detail {
struct FastTables;  // the packed tables as native hash maps, rebuilt by every construction
}

struct BottomUpParserObject {
    ParserObject base;
    PyObject* _reductor_by_production;      // dict {production _hash: reductor}
    PyObject* _goto_table;                  // dict {(state name, Symbol): state name}, the caller's
    PyObject* _action_table;                // dict {(state name, Symbol): (kind, payload)}, the caller's
    PyObject* _goto_table_optimized;        // dict {packed key: target state index}
    PyObject* _action_table_optimized;      // dict {packed key: action pair}
    PyObject* _stack;                       // list of Symbol
    PyObject* _stack_ast;                   // list of AST
    PyObject* _stack_states;                // list of int
    PyObject* _start_state;                 // str
    PyObject* _current_syncronization_set;  // set of Symbol
    int _panic_mode;
    PyObject* _view;                        // the ASTListView handed to every reductor
    int32_t _stack_top;
    int32_t _stack_len;
    int32_t _stack_ast_top;
    int32_t _stack_ast_len;
    int32_t _stack_states_top;
    int32_t _stack_states_len;
    parser_detail::FastTables* fast;        // private: null until the packed tables are built
};

// The classes of `parser`, imported with the layout check, and their operation tables.
struct ParserClasses {
    PyTypeObject* ParsingException = nullptr;
    PyTypeObject* ParseTreeNode = nullptr;
    PyTypeObject* Parser = nullptr;
    PyTypeObject* BottomUpParser = nullptr;
    const ParserOps* parser_ops = nullptr;
    const BottomUpParserOps* bottom_up_parser_ops = nullptr;

    int import() {
        using native::import_type;
        if (!(ParsingException = import_type(kParserModule, "ParsingException", sizeof(PyBaseExceptionObject))))
            return -1;
        if (!(ParseTreeNode = import_type(kParserModule, "ParseTreeNode", sizeof(ParseTreeNodeObject)))) return -1;
        if (!(Parser = import_type(kParserModule, "Parser", sizeof(ParserObject)))) return -1;
        if (!(BottomUpParser = import_type(kParserModule, "BottomUpParser", sizeof(BottomUpParserObject)))) return -1;
        if (!(parser_ops = static_cast<const ParserOps*>(native::fetch_ops(Parser)))) return -1;
        if (!(bottom_up_parser_ops = static_cast<const BottomUpParserOps*>(native::fetch_ops(BottomUpParser))))
            return -1;
        return 0;
    }
};

#ifdef VANTREL_PARSER_MODULE
// Shared between the module's own source files only.
#include <memory>
#include <vector>
#include "vantrel/common/types.hpp"
#include "vantrel/grammar/grammar.hpp"

namespace parser_detail {

// Open-addressing map from packed keys to owned objects. The step looks a key up once per
// action and per transition; a machine-integer probe spares it an int object per look-up.
class PackedMap {
public:
    PackedMap() = default;
    PackedMap(const PackedMap&) = delete;
    PackedMap& operator=(const PackedMap&) = delete;
    ~PackedMap() { release(); }

    void reserve(size_t n);
    // Stores a new reference to `value`; a later key replaces an earlier equal one.
    void put(int64_t key, PyObject* value);
    // Borrowed, or nullptr when absent.
    PyObject* find(int64_t key) const;
    int traverse(visitproc visit, void* arg) const;
    void release();

private:
    size_t slot(int64_t key) const;
    std::vector<int64_t> keys_;
    std::vector<PyObject*> values_;  // nullptr: free slot
    size_t mask_ = 0;
    size_t count_ = 0;
};

// Mirrors of `_goto_table_optimized` and `_action_table_optimized`: the same keys and values,
// built with them. A script may still edit the dicts themselves, so a mirror answers only
// while its dict is the field's and carries the version it had when the mirror was filled.
struct FastTables {
    PackedMap goto_map;    // packed key -> target state index (int)
    PackedMap action_map;  // packed key -> action pair as given
    PyObject* goto_dict = nullptr;    // borrowed, compared by identity only
    PyObject* action_dict = nullptr;  // borrowed, compared by identity only
    uint64_t goto_version = 0;
    uint64_t action_version = 0;
};

// A dict's version tag: the interpreter gives a dict a new one at every change.
inline bool dict_version(PyObject* d, uint64_t* out) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    *out = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#pragma GCC diagnostic pop
    return true;
#else
    (void)d;
    (void)out;
    return false;  // no tag to trust: the dicts are always asked
#endif
}

extern TypesClasses types;
extern GrammarClasses grammar;
extern PyObject* ParsingExceptionType;
extern PyTypeObject ParseTreeNodeType;
extern PyTypeObject ParserType;
extern PyTypeObject BottomUpParserType;
extern PyObject* default_childrens;  // the one list every leaf node shares
extern const BottomUpParserOps bottom_up_ops;

// A name of the module's namespace, read at each use (scripts may rebind it).
native::Ref global(PyObject* name);

// (index << _offset) | (hash & 0xFFFFFFFF), on unbounded integers, as a signed 64-bit
// integer. -1 with an exception set.
int pack_key(PyObject* index, int32_t hash, int64_t* out);
// int(name[1:]): the index of a state name, a new reference or nullptr.
PyObject* state_index(PyObject* name);
// Whether an action kind equals BottomUpParserAction.<member>: 1, 0, -1 on error.
int kind_is(PyObject* kind, PyObject* member);
// A new parse-tree node.
PyObject* make_node(PyObject* symbol, int32_t start_line, int32_t start_column, int32_t end_line,
                    int32_t end_column, PyObject* childrens);

// parser.cpp: Parser's parts that BottomUpParser shares.
int set_draw_slot(ParserObject* self, PyObject* flag);
int parser_traverse(PyObject* self, visitproc visit, void* arg);
int parser_clear(PyObject* self);

// parser_step.cpp
int try_parse(ParserObject* self, PyObject* token);
int start_recovery_mode(BottomUpParserObject* self, PyObject* symbol, int32_t start_line, int32_t start_column,
                        int32_t end_line, int32_t end_column);
int end_recovery_mode(BottomUpParserObject* self, PyObject* symbol);

// parser_bottom_up.cpp
int ready_bottom_up_parser();

}  // namespace parser_detail
#endif
