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
struct NativeTables;  // the packed tables as native hash maps, rebuilt by every construction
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
    parser_detail::NativeTables* native;    // private: null until the packed tables are built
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
#include <string>
#include <vector>
#include "vantrel/common/types.hpp"
#include "vantrel/grammar/grammar.hpp"

namespace parser_detail {

// One entry of a packed table. The symbol is kept beside the packed key, so that two symbols
// whose 32-bit hashes coincide never answer for each other.
struct PackedEntry {
    int64_t key = 0;
    PyObject* symbol = nullptr;  // owned
    PyObject* value = nullptr;   // owned: the action pair, or the target state index (int)
    int64_t target = 0;          // GOTO: the target index, when `target_fits`
    bool target_fits = false;
    bool is_pair = false;  // the value is exactly a tuple of two or more items
    bool in_dict = false;  // the packed dict got this entry's value for its key
    // ACTION: the pair's kind compared with the three action members, remembered for one
    // epoch of the members (see `ActionKinds`).
    uint32_t kind_epoch = 0;
    uint8_t kind_mask = 0;      // bit 0 REDUCE, bit 1 SHIFT, bit 2 ACCEPT
    bool kind_dynamic = false;  // a kind whose equality is a script's: compared every time
};

// Open-addressing map from (packed key, symbol) to an entry. Entries with one key and unequal
// symbols are all kept; the step's look-up checks the symbol.
class PackedMap {
public:
    PackedMap() = default;
    PackedMap(const PackedMap&) = delete;
    PackedMap& operator=(const PackedMap&) = delete;
    ~PackedMap() { release(); }

    void reserve(size_t n);
    // Stores (key, symbol) -> value, replacing the value of an equal symbol under the key, and
    // marks it as the packed dict's entry for the key. -1 when comparing symbols raised.
    int put(int64_t key, PyObject* symbol, PyObject* value, PackedEntry** out);
    // The entry of (key, symbol): 1 found, 0 none, -1 error. Compares symbols by identity,
    // then by equality, which can run a script's `__eq__`: the caller keeps the map alive.
    int find(int64_t key, PyObject* symbol, PackedEntry** out);
    // The entry of (key, the very object `symbol`), or nullptr: a token normally carries the
    // grammar's own symbol object.
    PackedEntry* find_same(int64_t key, PyObject* symbol) {
        if (entries_.empty()) return nullptr;
        for (size_t s = home(key); slots_[s].index >= 0; s = (s + 1) & mask_) {
            if (slots_[s].key != key) continue;
            PackedEntry& e = entries_[static_cast<size_t>(slots_[s].index)];
            if (e.symbol == symbol) return &e;
        }
        return nullptr;
    }
    // The entry whose value the packed dict got for `key`, or nullptr.
    PackedEntry* dict_entry(int64_t key);
    int traverse(visitproc visit, void* arg) const;
    void release();

private:
    // The product's high bits depend on every bit of the key (state and hash alike).
    size_t home(int64_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void size_slots(size_t cap);
    void grow();
    std::vector<PackedEntry> entries_;
    struct Slot {
        int64_t key;
        int32_t index;  // into entries_, -1: free
    };
    std::vector<Slot> slots_;  // keys beside the indexes: a probe reads no entry of another key
    size_t mask_ = 0;
    unsigned shift_ = 63;
};

// What the step's loop detection relies on, as counters that only grow: it changes when the
// tables, the namespace or the parser's stacks are changed from outside the step.
struct StepStamp {
    uint64_t tables = 0;  // the id of the parser's native tables
    uint64_t epoch = 0, goto_version = 0, action_version = 0, namespace_version = 0;
    PyObject* goto_dict = nullptr;
    PyObject* action_dict = nullptr;
    bool operator==(const StepStamp&) const = default;
};

// Loop detection within one step (the reductions one token triggers). After each reduction's
// pops the exposed state and the head decide all that follows, as long as nothing below is
// popped: meeting the same (state, head) again with no pop below its first height means the
// reductions repeat for ever. Entries above a lower pop are dropped; each is pushed once.
class Moments {
public:
    Moments() = default;
    Moments(const Moments&) = delete;
    Moments& operator=(const Moments&) = delete;
    ~Moments() {
        clear();
        release();
    }

    // 1 when (state, head) was met at or below `height` with nothing popped below it since
    // (the reductions loop); 0 after recording it; -1 when comparing heads raised.
    int visit(int64_t state, PyObject* head, int32_t height);
    // Forgets every moment (the references wait for `release`) and starts anew from what
    // `stamp` describes; a repeat proves a loop only while nothing has changed since.
    void restart(const StepStamp& stamp) {
        if (!stack_.empty()) clear();
        stamp_ = stamp;
        stamped_ = true;
    }
    // Forgets every moment; the stamp is taken when the next one comes.
    void restart() {
        if (!stack_.empty()) clear();
        stamped_ = false;
    }
    bool stamped() const { return stamped_; }
    const StepStamp& stamp() const { return stamp_; }
    // Drops the references of forgotten moments; may run a finaliser, so it is called where
    // the step holds nothing borrowed.
    void release() {
        if (!dropped_.empty()) release_dropped();
    }
    int traverse(visitproc visit, void* arg) const;

private:
    struct Moment {
        int64_t state;
        PyObject* head;  // owned until released
        int32_t height;
    };
    void clear();
    void release_dropped();
    std::vector<Moment> stack_;
    std::vector<PyObject*> dropped_;
    StepStamp stamp_;
    bool stamped_ = false;
};

// `_reductor_by_production` as a native map, rebuilt whenever the dict changes.
struct ReductorCache {
    native::Ref dict;          // the dict the map was read from
    uint64_t version = 0;
    bool usable = false;       // every key an exact int: look-ups need no int object
    std::vector<std::pair<int64_t, PyObject*>> entries;  // sorted by key; values borrowed from `dict`
};

// The native side of one construction: packed tables, step scratch and caches. Counted, so a
// step that calls script code keeps it alive when the parser is re-initialised meanwhile.
struct NativeTables {
    NativeTables();
    long refs = 0;  // owners: the parser's field and running steps (TablesRef)
    uint64_t id;    // unique in the process
    bool usable = false;  // every key was packed with one machine shift count, `offset`
    int64_t offset = 0;
    PackedMap goto_map;    // packed key -> target state index (int)
    PackedMap action_map;  // packed key -> action pair as given
    native::Ref goto_dict, action_dict;  // the packed dicts they mirror
    uint64_t goto_version = 0, action_version = 0;
    uint64_t epoch = 0;  // bumped when the stacks move outside the step's reductions (reset, recovery)
    Moments moments;
    ReductorCache reductors;
};

// An owned count on a parser's native tables, kept while script code may re-initialise it.
class TablesRef {
public:
    TablesRef() = default;
    explicit TablesRef(NativeTables* t) : t_(t) {
        if (t_) ++t_->refs;
    }
    TablesRef(TablesRef&& o) noexcept : t_(o.t_) { o.t_ = nullptr; }
    TablesRef& operator=(TablesRef&& o) {  // may release references: see Ref
        if (this != &o) {
            NativeTables* old = t_;
            t_ = o.t_;
            o.t_ = nullptr;
            drop(old);
        }
        return *this;
    }
    TablesRef(const TablesRef&) = delete;
    TablesRef& operator=(const TablesRef&) = delete;
    ~TablesRef() { drop(t_); }
    NativeTables* get() const { return t_; }
    NativeTables* operator->() const { return t_; }
    // Gives up the count to a field.
    NativeTables* release() {
        NativeTables* t = t_;
        t_ = nullptr;
        return t;
    }
    static void drop(NativeTables* t) {
        // A thread the exiting interpreter ends leaves its count: the tables' release drops
        // references.
        if (t && !native::abandoned() && --t->refs == 0) delete t;
    }

private:
    NativeTables* t_ = nullptr;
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

extern PyObject* namespace_dict;      // the module's dict

// A name of the module's namespace, read at each use (scripts may rebind it).
native::Ref global(PyObject* name);

// (index << _offset) | (hash & 0xFFFFFFFF), on unbounded integers, as a signed 64-bit
// integer. -1 with an exception set. `*shift` gets the shift count when the machine formula
// applied, else -1.
int pack_key(PyObject* index, int32_t hash, int64_t* out, int64_t* shift = nullptr);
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
// A token for a note: its text (repr), kind and start, "'+' (Kind.OP) at 1:3". Call it with
// no exception set.
std::string token_shown(PyObject* token);

// parser_tables.cpp

// `_offset` and the three members of `BottomUpParserAction` as the step would read them, valid
// while the namespace dict keeps its version and the class and its metaclass their type
// version tags. Reading them runs script code only through a dict key of another kind that
// shares a name's hash; the cache is written after the reading.
struct NamespaceCache {
    bool filled = false;
    uint64_t version = 0;
    bool offset_simple = false;  // `_offset` an int the machine formula shifts by
    int64_t offset = 0;
    bool members_known = false;
    PyObject* cls = nullptr;  // owned
    unsigned cls_tag = 0, meta_tag = 0;
    PyObject* members[3] = {nullptr, nullptr, nullptr};  // owned: REDUCE, SHIFT, ACCEPT
    bool text_members = false;  // members that compare as str
    uint32_t epoch = 1;         // changes whenever the members are read again
};
extern NamespaceCache ns_cache;
NamespaceCache* refresh_namespace_cache();

// The cache, brought up to date as far as the namespace dict goes; nullptr when the
// interpreter gives dicts no version.
inline NamespaceCache* namespace_cache() {
    uint64_t v;
    if (ns_cache.filled && dict_version(namespace_dict, &v) && v == ns_cache.version) return &ns_cache;
    return refresh_namespace_cache();
}

bool members_current();
// Whether a remembered comparison of `entry`'s kind answers now: the namespace, the class and
// the members are as they were.
inline bool kind_remembered(const PackedEntry* entry) {
    uint64_t v;
    return entry && entry->kind_epoch == ns_cache.epoch && !entry->kind_dynamic && ns_cache.filled &&
           dict_version(namespace_dict, &v) && v == ns_cache.version && members_current();
}

// A machine integer from an exact int, without a call for the small ones.
inline bool machine_int(PyObject* o, int64_t* out) {
    if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        *out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
        return true;
    }
#else
    Py_ssize_t size = Py_SIZE(o);
    if (size >= -1 && size <= 1) {
        *out = size * static_cast<int64_t>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
        return true;
    }
#endif
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

// 1 when the table's symbol `a` and `b` are one grammar symbol, 0 when not, -1 on error.
int same_symbol(PyObject* a, PyObject* b);
// Whether an action kind equals BottomUpParserAction.<which> (0 REDUCE, 1 SHIFT, 2 ACCEPT),
// through the entry's remembered comparison when it has one: 1, 0, -1 on error.
int kind_equals(PyObject* kind, int which, PackedEntry* entry);
// What a packed table holds for (state, symbol): the value, and the native entry when the
// native map answered (kept alive by `tables`).
struct Found {
    PyObject* get() const { return entry ? entry->value : owned.get(); }
    native::Ref owned;             // the value, when a dict answered
    PackedEntry* entry = nullptr;  // the entry, when the native map answered
    TablesRef tables;
};
// (state, symbol) in a packed table: 1 found, 0 absent, -1 on error; `*key` gets the packed key.
int packed_lookup(BottomUpParserObject* self, bool action, PyObject* state, PyObject* symbol, Found* out,
                  int64_t* key);
// The reductor stored under a production's hash: a new reference, or nullptr (KeyError).
PyObject* find_reductor(BottomUpParserObject* self, int64_t hash);
StepStamp step_stamp(BottomUpParserObject* self);
void bump_epoch(BottomUpParserObject* self);

// parser_step.cpp
int try_parse(ParserObject* self, PyObject* token);
int start_recovery_mode(BottomUpParserObject* self, PyObject* symbol, int32_t start_line, int32_t start_column,
                        int32_t end_line, int32_t end_column);
int end_recovery_mode(BottomUpParserObject* self, PyObject* symbol);

// parser_bottom_up.cpp
int ready_bottom_up_parser();

}  // namespace parser_detail
#endif
