// The regex syntax tree: sixteen node classes, their constructors, children and properties.
#define VANTREL_QUELMOR_MODULE
#include "vantrel/regex/quelmor.hpp"
#include "native/ctor.hpp"
#include "native/slots.hpp"

using native::Ref;

namespace quelmor_detail {

// Builds the nodes of a parsed regex as Python objects, for scripts and for C++ callers alike. A
// script call enters through an _init function, which converts and checks the arguments and hands
// them to a _store function; the new_ functions skip those checks and go straight to the same
// _store function. node_new gives a node a pointer to its class's operation table, through which
// its children and automaton are reached. ready_nodes fills the tables and registers the classes,
// so it must run before a node is made, and after `types` holds AST and its table.
PyTypeObject RegexASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CharASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RegexBinaryASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ConcatenationASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject OrASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ConstantRegexASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RegexUnaryASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject KleeneStarASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PositiveClosureASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject OptionalASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CharSetASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CharSetExplicitASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CharRangeASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ComplementCharSetASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RepeatPatternASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject StringASTType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// An unchecked cast, valid because node structs begin with the ASTObject layout.
ASTObject* as_ast(PyObject* o) { return reinterpret_cast<ASTObject*>(o); }

// Operation tables; filled at load, since the first slot may be AST's own.
RegexASTOps regex_ops_table, char_ops, binary_ops, or_ops, concatenation_ops, constant_ops, unary_ops, star_ops,
    plus_ops, optional_ops, char_set_ops, range_ops, complement_ops, repeat_ops;
// Kept apart from the other tables because it has one slot more, for add_char.
CharSetExplicitASTOps explicit_ops;
// A plain AST table without an automaton slot: StringAST derives from AST, not from RegexAST.
ASTOps string_ops;

// ---- lifecycle, shared by every node class ----

// The object fields a class adds to AST's: every word from the end of ASTObject up to the
// class's size is a PyObject*.
template <class T>
PyObject** own_fields(PyObject* self, PyObject*** end) {
    // The walk relies on layout alone. A struct with two added pointers is 16 bytes larger than
    // ASTObject on a 64-bit build, which gives two fields; a struct that adds nothing gives an
    // empty range. Adding a member that is not a PyObject* to a node struct would make the code
    // below treat its bits as a reference.
    char* base = reinterpret_cast<char*>(self);
    *end = reinterpret_cast<PyObject**>(base + sizeof(T));
    return reinterpret_cast<PyObject**>(base + sizeof(ASTObject));
}

// Sets the operation table and fills the object fields with None, so a node whose constructor has
// not run, or has failed, can still be read, traversed and released. The script arguments are
// ignored here; the constructor handles them.
template <class T, auto Ops>
PyObject* node_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // The table of a derived operations struct is stored as its leading ASTOps part, so that part
    // has to stay first in the struct.
    as_ast(self)->ops = reinterpret_cast<const ASTOps*>(Ops);
    as_ast(self)->_symbol = native::none_ref();
    PyObject** end;
    for (PyObject** f = own_fields<T>(self, &end); f < end; ++f) *f = native::none_ref();
    return self;
}

// Reports the symbol and the class's own fields to the cycle collector. Py_VISIT skips null fields
// and returns early when the visitor gives a nonzero result, so the final 0 means that the walk
// was completed.
template <class T>
int node_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_ast(self)->_symbol);
    PyObject** end;
    for (PyObject** f = own_fields<T>(self, &end); f < end; ++f) Py_VISIT(*f);
    return 0;
}

// Drops the node's references, both to break cycles and as the first half of deallocation. Fields
// are null afterwards, not None, so code that may meet a cleared node has to allow for both.
template <class T>
int node_clear(PyObject* self) {
    Py_CLEAR(as_ast(self)->_symbol);
    PyObject** end;
    for (PyObject** f = own_fields<T>(self, &end); f < end; ++f) Py_CLEAR(*f);
    return 0;
}

// Deep trees (a long chain of closures) are released without deep C recursion.
template <class T>
void node_dealloc(PyObject* self) {
    // Untracking comes before the fields are touched, so the collector cannot walk a node that is
    // being taken apart. The trashcan macros below also expect an object that is already
    // untracked.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, node_dealloc<T>)
    node_clear<T>(self);
    // Frees through the object's actual type, which may be a script subclass with its own tp_free.
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// ---- constructor steps ----

// AST's own constructor on `self`: the span checks, then the symbol and the span.
int ast_init(PyObject* self, PyObject* symbol, const int32_t* span) {
    // every node of every compilation passes here: the tuple is filled directly
    Ref args = Ref::steal(PyTuple_New(5));
    // On an early return below, the tuple releases the items stored so far; slots not yet filled
    // are null, which tuple deallocation accepts.
    if (!args) return -1;
    // PyTuple_SET_ITEM takes over a reference, so the caller's symbol needs a new one. A symbol of
    // None is passed on as an ordinary object, but a null pointer would crash here.
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(symbol));
    for (int i = 0; i < 4; ++i) {
        // The new integer's reference passes straight into the tuple. The symbol is item 0, so
        // span[0] to span[3] become items 1 to 4.
        PyObject* position = PyLong_FromLong(span[i]);
        if (!position) return -1;
        PyTuple_SET_ITEM(args.get(), i + 1, position);
    }
    // Calls AST's slot directly and not the slot of the object's own type, which would lead back
    // into the constructor that is running.
    return types.AST->tp_init(self, args.get(), nullptr);
}

// The symbol a class fixes: the module-level name as it stands now.
int ast_init_named(PyObject* self, PyObject* name, const int32_t* span) {
    Ref symbol = global(name);
    return symbol ? ast_init(self, symbol.get(), span) : -1;
}

// Reads four consecutive arguments in the order start line, start column, end line, end column, so
// the caller passes the address of the first position. It stops at the first failed conversion,
// and `span` must not be used after a false result.
bool to_span(PyObject* const* a, int32_t* span) {
    for (int i = 0; i < 4; ++i)
        if (!native::to_int32(a[i], &span[i])) return false;
    return true;
}

// Joins two nodes into one span: the start of the first and the end of the second. With operands
// at 1:3 to 1:4 and 1:5 to 1:9 the result is 1:3 to 1:9. The C fields are read without a type
// check, so None must have been ruled out before.
void span_of(PyObject* start, PyObject* end, int32_t* span) {
    span[0] = as_ast(start)->_start_line;
    span[1] = as_ast(start)->_start_column;
    span[2] = as_ast(end)->_end_line;
    span[3] = as_ast(end)->_end_column;
}

// Tests against RegexAST, the base of the node classes here except StringAST, so a StringAST is
// not accepted as an operand.
bool is_regex(PyObject* o, const char* name, bool none_ok) {
    return native::check_instance(o, &RegexASTType, name, none_ok);
}

// The base constructor runs first, as in the other store functions: if the span is refused, the
// class's own field keeps its former value.
int char_store(PyObject* self, PyObject* ch, const int32_t* span) {
    if (ast_init_named(self, NATIVE_STR("re_char"), span) < 0) return -1;
    native::assign_borrowed(as<CharASTObject>(self)->_char, ch);
    return 0;
}

// RegexBinaryAST's steps after the argument checks: the span from the operands.
int binary_store(PyObject* self, PyObject* left, PyObject* right, PyObject* symbol) {
    // Both operands must be real nodes, because their positions are read at once. That is why the
    // constructors refuse None for left and right.
    int32_t span[4];
    span_of(left, right, span);
    if (ast_init(self, symbol, span) < 0) return -1;
    native::assign_borrowed(as<RegexBinaryASTObject>(self)->_right, right);
    native::assign_borrowed(as<RegexBinaryASTObject>(self)->_left, left);
    return 0;
}

// Supplies the symbol that a plain binary node would get from its caller, then shares the binary
// steps.
int or_store(PyObject* self, PyObject* left, PyObject* right) {
    Ref symbol = global(NATIVE_STR("re_or"));
    return symbol ? binary_store(self, left, right, symbol.get()) : -1;
}

// Stores the list object itself, not a copy, so later changes to the caller's list show in the
// node. The constructor also lets None through for both the sequence and the symbol.
int concatenation_store(PyObject* self, PyObject* sequence, PyObject* symbol, const int32_t* span) {
    if (ast_init(self, symbol, span) < 0) return -1;
    native::assign_borrowed(as<ConcatenationASTObject>(self)->_sequence, sequence);
    return 0;
}

int constant_store(PyObject* self, PyObject* re, const int32_t* span) {
    if (ast_init_named(self, NATIVE_STR("re_constant"), span) < 0) return -1;
    native::assign_borrowed(as<ConstantRegexASTObject>(self)->_re, re);
    return 0;
}

// Shared by the plain unary node and, through closure_store, by the three closures. The regex may
// be None, since the span comes from the caller and not from the operand.
int unary_store(PyObject* self, PyObject* regex, PyObject* symbol, const int32_t* span) {
    if (ast_init(self, symbol, span) < 0) return -1;
    native::assign_borrowed(as<RegexUnaryASTObject>(self)->_regex, regex);
    return 0;
}

// The symbol of each closure class.
PyObject* closure_symbol_name(PyTypeObject* type) {
    // Compares exact type pointers, and whatever matches neither test gets the optional symbol.
    // The argument therefore has to be one of the three native closure types; a script subclass of
    // KleeneStarAST would be taken for an optional.
    if (type == &KleeneStarASTType) return NATIVE_STR("re_kleene_star");
    if (type == &PositiveClosureASTType) return NATIVE_STR("re_positive_closure");
    return NATIVE_STR("re_optional");
}

// Takes the closure class as an argument instead of reading it from `self`, because `self` may
// belong to a script subclass.
int closure_store(PyTypeObject* cls, PyObject* self, PyObject* regex, const int32_t* span) {
    Ref symbol = global(closure_symbol_name(cls));
    return symbol ? unary_store(self, regex, symbol.get(), span) : -1;
}

// Common base step of the four character set classes. Both chain links are reset to None, so
// running the constructor again on a linked node detaches that node from its neighbours.
int char_set_store(PyObject* self, PyObject* symbol, const int32_t* span) {
    if (ast_init(self, symbol, span) < 0) return -1;
    native::assign(as<CharSetASTObject>(self)->_next, Ref::none());
    native::assign(as<CharSetASTObject>(self)->_preceding, Ref::none());
    return 0;
}

int char_set_store_named(PyObject* self, PyObject* name, const int32_t* span) {
    Ref symbol = global(name);
    return symbol ? char_set_store(self, symbol.get(), span) : -1;
}

// The set starts empty and belongs to this node; characters arrive later through add_char, which
// also moves the end column. Calling the constructor again replaces the old set with a new one.
int explicit_store(PyObject* self, const int32_t* span) {
    if (char_set_store_named(self, NATIVE_STR("CHAR_SET"), span) < 0) return -1;
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set) return -1;
    native::assign(as<CharSetExplicitASTObject>(self)->_char_set, std::move(set));
    return 0;
}

// The ends are character nodes, not strings, because the range takes its span from them. Ends at
// columns 2 to 3 and 4 to 5 of one line give a range over columns 2 to 5.
int range_store(PyObject* self, PyObject* left, PyObject* right) {
    int32_t span[4];
    span_of(left, right, span);
    if (char_set_store_named(self, NATIVE_STR("CHAR_RANGE"), span) < 0) return -1;
    native::assign_borrowed(as<CharRangeASTObject>(self)->_left, left);
    native::assign_borrowed(as<CharRangeASTObject>(self)->_right, right);
    return 0;
}

// Uses the same CHAR_SET symbol as an explicit set, so the symbol alone does not tell the two
// apart; the class does.
int complement_store(PyObject* self, PyObject* char_set, const int32_t* span) {
    if (char_set_store_named(self, NATIVE_STR("CHAR_SET"), span) < 0) return -1;
    native::assign_borrowed(as<ComplementCharSetASTObject>(self)->_char_set, char_set);
    return 0;
}

// A new non-terminal Symbol of `text`, made by the namespace's `Symbol`.
Ref bound_symbol(PyObject* symbol_class, const char* text) {
    Ref t = Ref::steal(PyUnicode_FromString(text));
    return t ? Ref::steal(PyObject_CallOneArg(symbol_class, t.get())) : Ref();
}

// Builds the repeat node and also changes the two bound nodes it is given, whose symbols become
// `min` and `max`. Both must be real nodes, while the regex may be None.
int repeat_store(PyObject* self, PyObject* regex, PyObject* min, PyObject* max, const int32_t* span) {
    if (ast_init_named(self, NATIVE_STR("REPEAT"), span) < 0) return -1;
    // The bounds are renamed only once the span has passed.
    Ref symbol_class = global(NATIVE_STR("Symbol"));
    if (!symbol_class) return -1;
    Ref min_symbol = bound_symbol(symbol_class.get(), "min");
    if (!min_symbol) return -1;
    Ref max_symbol = bound_symbol(symbol_class.get(), "max");
    if (!max_symbol) return -1;
    // Both new symbols exist by now, so the steps that follow no longer depend on a lookup or call
    // that can fail, and an earlier failure leaves both bounds with their old symbols. If one node
    // serves as both bounds, it ends up with the `max` symbol, since that is assigned last.
    auto* self_ = as<RepeatPatternASTObject>(self);
    native::assign_borrowed(self_->_min, min);
    native::assign(as_ast(min)->_symbol, std::move(min_symbol));
    native::assign_borrowed(self_->_max, max);
    native::assign(as_ast(max)->_symbol, std::move(max_symbol));
    native::assign_borrowed(self_->_regex, regex);
    return 0;
}

int string_store(PyObject* self, PyObject* string, int32_t line, int32_t column) {
    // None passes the constructor's type check and is refused here, before its length is read. The
    // message is the one Python gives for len(None).
    if (string == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    int64_t end = int64_t(column) + PyUnicode_GET_LENGTH(string);
    if (end > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    // Start and end share one line number, whatever characters the string contains.
    int32_t span[4] = {line, column, line, static_cast<int32_t>(end)};
    if (ast_init_named(self, NATIVE_STR("STRING"), span) < 0) return -1;
    native::assign_borrowed(as<StringASTObject>(self)->_string, string);
    return 0;
}

// ---- constructors scripts call ----


const native::Params<5> regex_params{"__init__", {"symbol", "start_line", "start_column", "end_line", "end_column"}};
// Positions are converted before the symbol is checked, so a call with both wrong reports the
// position. The other constructors that take positions keep this order. The symbol may be None.
int regex_init(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t span[4];
    if (!to_span(&a[1], span) || !native::check_instance(a[0], types.Symbol, "symbol", true)) return -1;
    return ast_init(self, a[0], span);
}

// These names are the keywords scripts may use, and their order is the index order of the array
// passed to char_init.
const native::Params<5> char_params{"__init__", {"char", "start_line", "start_column", "end_line", "end_column"}};
int char_init(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t span[4];
    if (!to_span(&a[1], span) || !native::check_str(a[0], "char", true)) return -1;
    return char_store(self, a[0], span);
}

// No positions are accepted, since binary_store derives the span from the operands.
const native::Params<3> binary_params{"__init__", {"left", "right", "symbol"}};
int binary_init(PyObject* self, std::array<PyObject*, 3>& a) {
    if (!is_regex(a[0], "left", false) || !is_regex(a[1], "right", false) ||
        !native::check_instance(a[2], types.Symbol, "symbol", true))
        return -1;
    return binary_store(self, a[0], a[1], a[2]);
}

const native::Params<6> concatenation_params{
    "__init__", {"sequence", "symbol", "start_line", "start_column", "end_line", "end_column"}};
int concatenation_init(PyObject* self, std::array<PyObject*, 6>& a) {
    int32_t span[4];
    // The positions follow two leading arguments here, so the span is read from a[2] to a[5]. Only
    // the container is checked; the list's items are not looked at.
    if (!to_span(&a[2], span) || !native::check_list(a[0], "sequence", true) ||
        !native::check_instance(a[1], types.Symbol, "symbol", true))
        return -1;
    return concatenation_store(self, a[0], a[1], span);
}

const native::Params<2> or_params{"__init__", {"left", "right"}};
int or_init(PyObject* self, std::array<PyObject*, 2>& a) {
    // None is refused for both operands because or_store leads to span_of, which reads their
    // fields.
    if (!is_regex(a[0], "left", false) || !is_regex(a[1], "right", false)) return -1;
    return or_store(self, a[0], a[1]);
}

const native::Params<5> constant_params{"__init__", {"re", "start_line", "start_column", "end_line", "end_column"}};
int constant_init(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t span[4];
    if (!to_span(&a[1], span) || !native::check_str(a[0], "re", true)) return -1;
    return constant_store(self, a[0], span);
}

const native::Params<6> unary_params{
    "__init__", {"regex", "symbol", "start_line", "start_column", "end_line", "end_column"}};
// Unlike the closures, this class has no symbol of its own and takes it from the caller.
int unary_init(PyObject* self, std::array<PyObject*, 6>& a) {
    int32_t span[4];
    if (!to_span(&a[2], span) || !is_regex(a[0], "regex", true) ||
        !native::check_instance(a[1], types.Symbol, "symbol", true))
        return -1;
    return unary_store(self, a[0], a[1], span);
}

// One parameter list serves the three closure constructors, which differ only in the class given
// to the template below.
const native::Params<5> closure_params{"__init__", {"regex", "start_line", "start_column", "end_line", "end_column"}};
// The class is fixed at compile time, so a script subclass still gets the symbol of the native
// closure it extends.
template <PyTypeObject* Cls>
int closure_init(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t span[4];
    if (!to_span(&a[1], span) || !is_regex(a[0], "regex", true)) return -1;
    return closure_store(Cls, self, a[0], span);
}

// Only the general character set takes its symbol from the caller; the explicit, range and
// complement classes fix their own.
const native::Params<5> char_set_params{"__init__", {"symbol", "start_line", "start_column", "end_line", "end_column"}};
int char_set_init(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t span[4];
    if (!to_span(&a[1], span) || !native::check_instance(a[0], types.Symbol, "symbol", true)) return -1;
    return char_set_store(self, a[0], span);
}

// The set's contents cannot be passed in: the new node is empty.
const native::Params<4> explicit_params{"__init__", {"start_line", "start_column", "end_line", "end_column"}};
int explicit_init(PyObject* self, std::array<PyObject*, 4>& a) {
    int32_t span[4];
    if (!to_span(&a[0], span)) return -1;
    return explicit_store(self, span);
}

const native::Params<2> range_params{"__init__", {"left", "right"}};
int range_init(PyObject* self, std::array<PyObject*, 2>& a) {
    // Both ends must be CharAST nodes and None is refused, because range_store reads their
    // positions.
    if (!native::check_instance(a[0], &CharASTType, "left", false) ||
        !native::check_instance(a[1], &CharASTType, "right", false))
        return -1;
    return range_store(self, a[0], a[1]);
}

const native::Params<5> complement_params{
    "__init__", {"char_set", "start_line", "start_column", "end_line", "end_column"}};
int complement_init(PyObject* self, std::array<PyObject*, 5>& a) {
    int32_t span[4];
    // Accepts CharSetAST and thereby the classes derived from it, so a range or another complement
    // can be complemented too. None is also let through.
    if (!to_span(&a[1], span) || !native::check_instance(a[0], &CharSetASTType, "char_set", true)) return -1;
    return complement_store(self, a[0], span);
}

// The keywords are min_ and max_, with a trailing underscore, while the matching properties are
// named min and max.
const native::Params<7> repeat_params{
    "__init__", {"regex", "min_", "max_", "start_line", "start_column", "end_line", "end_column"}};
int repeat_init(PyObject* self, std::array<PyObject*, 7>& a) {
    int32_t span[4];
    // The span starts at a[3], after the regex and the two bounds. None is allowed for the regex
    // but not for the bounds, whose symbols repeat_store replaces.
    if (!to_span(&a[3], span) || !is_regex(a[0], "regex", true) ||
        !native::check_instance(a[1], &StringASTType, "min_", false) ||
        !native::check_instance(a[2], &StringASTType, "max_", false))
        return -1;
    return repeat_store(self, a[0], a[1], a[2], span);
}

const native::Params<3> string_params{"__init__", {"string", "line", "column"}};
// Takes a single position; string_store works out the end from the text. The string is checked
// after the line and column.
int string_init(PyObject* self, std::array<PyObject*, 3>& a) {
    int32_t line, column;
    if (!native::to_int32(a[1], &line) || !native::to_int32(a[2], &column) || !native::check_str(a[0], "string", true))
        return -1;
    return string_store(self, a[0], line, column);
}

// ---- children ----

constexpr char kChildren[] = "children";

// A new two-item list in the order given; range and binary nodes both use it for left, then right.
PyObject* pair(PyObject* a, PyObject* b) { return list_of({field(a), field(b)}); }

// Makes a new empty list on every call, so a caller may change the result without touching the
// node.
PyObject* leaf_children(ASTObject*) { return PyList_New(0); }
// The cast is unchecked, as in the other bodies here, so this function may be installed only for
// classes whose struct begins with RegexBinaryASTObject. OrAST qualifies as a subclass.
PyObject* binary_children(ASTObject* self) {
    auto* n = reinterpret_cast<RegexBinaryASTObject*>(self);
    return pair(n->_left, n->_right);
}
// Returns the stored list itself with a new reference, not a copy: a caller that edits the result
// edits the node. If the sequence is None, the result is None.
PyObject* concatenation_children(ASTObject* self) {
    return Py_NewRef(field(reinterpret_cast<ConcatenationASTObject*>(self)->_sequence));
}
PyObject* unary_children(ASTObject* self) {
    return list_of({field(reinterpret_cast<RegexUnaryASTObject*>(self)->_regex)});
}
// Lists the neighbours in the chain, preceding before next, and leaves out missing ones. A node
// with only a next link gives one item, a detached node an empty list. An explicit set uses this
// body too, so its characters do not count as children.
PyObject* char_set_children(ASTObject* self) {
    auto* n = reinterpret_cast<CharSetASTObject*>(self);
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Null is tested as well as None, because node_clear leaves null behind. PyList_Append takes
    // its own reference, so the links stay owned by the node.
    for (PyObject* link : {n->_preceding, n->_next})
        if (link && link != Py_None && PyList_Append(list.get(), link) < 0) return nullptr;
    return list.release();
}
// Replaces the inherited body: a range reports its two ends and not its chain links.
PyObject* range_children(ASTObject* self) {
    auto* n = reinterpret_cast<CharRangeASTObject*>(self);
    return pair(n->_left, n->_right);
}
PyObject* complement_children(ASTObject* self) {
    return list_of({field(reinterpret_cast<ComplementCharSetASTObject*>(self)->_char_set)});
}
// The order is min, max, regex, which differs from the constructor's regex, min, max. Code that
// picks children by index depends on it.
PyObject* repeat_children(ASTObject* self) {
    auto* n = reinterpret_cast<RepeatPatternASTObject*>(self);
    return list_of({field(n->_min), field(n->_max), field(n->_regex)});
}

// The method scripts call by name: no arguments, then the class's own body.
template <PyObject* (*Body)(ASTObject*)>
PyObject* children_method(PyObject* self, Args, Py_ssize_t nargs, PyObject* kwnames) {
    // Rejects positional and keyword arguments alike before the body runs.
    if (!native::no_args("children", nargs, kwnames)) return nullptr;
    return Body(as_ast(self));
}

// The table slot: a script subclass's override, whose result must be a list or None.
template <PyObject* (*Body)(ASTObject*)>
constexpr auto children_slot =
    native::Slot<kChildren, children_method<Body>, Body, native::result_list>::call;

// The kFast flag has to agree with the signature of children_method, since the cast hides a
// mismatch from the compiler.
#define CHILDREN_METHOD(body) {"children", native::as_method(children_method<body>), kFast, nullptr}

// ---- properties ----

template <class T, PyObject* T::*F>
PyObject* get_field(PyObject* self, void*) { return Py_NewRef(field(as<T>(self)->*F)); }

// The setter is null, so scripts can read these attributes but not assign them.
#define PROPERTY(name, T, f) {name, get_field<T, &T::f>, nullptr, nullptr, nullptr}
// Python reads a property table up to the first entry with a null name, so each table must end
// with this one.
#define END_PROPERTIES {nullptr, nullptr, nullptr, nullptr, nullptr}

// Goes through the node's operation table, so this single property, declared on RegexAST alone,
// reaches the version that belongs to the node's own class.
PyObject* get_automaton_property(PyObject* self, void*) { return regex_ops(self)->_get_automaton(as_ast(self)); }

PyGetSetDef regex_getset[] = {{"automaton", get_automaton_property, nullptr, nullptr, nullptr}, END_PROPERTIES};
PyGetSetDef char_getset[] = {PROPERTY("char", CharASTObject, _char), END_PROPERTIES};
PyGetSetDef binary_getset[] = {PROPERTY("left", RegexBinaryASTObject, _left),
                               PROPERTY("right", RegexBinaryASTObject, _right), END_PROPERTIES};
// The attribute is called re_constant, although the constructor's keyword is re.
PyGetSetDef constant_getset[] = {PROPERTY("re_constant", ConstantRegexASTObject, _re), END_PROPERTIES};
PyGetSetDef unary_getset[] = {PROPERTY("regex", RegexUnaryASTObject, _regex), END_PROPERTIES};
PyGetSetDef char_set_getset[] = {PROPERTY("next_re", CharSetASTObject, _next),
                                 PROPERTY("preceding_re", CharSetASTObject, _preceding), END_PROPERTIES};
PyGetSetDef explicit_getset[] = {PROPERTY("char_set", CharSetExplicitASTObject, _char_set), END_PROPERTIES};
PyGetSetDef range_getset[] = {PROPERTY("left", CharRangeASTObject, _left),
                              PROPERTY("right", CharRangeASTObject, _right), END_PROPERTIES};
PyGetSetDef complement_getset[] = {PROPERTY("char_set", ComplementCharSetASTObject, _char_set), END_PROPERTIES};
PyGetSetDef repeat_getset[] = {PROPERTY("min", RepeatPatternASTObject, _min),
                               PROPERTY("max", RepeatPatternASTObject, _max),
                               PROPERTY("regex", RepeatPatternASTObject, _regex), END_PROPERTIES};
PyGetSetDef string_getset[] = {PROPERTY("string", StringASTObject, _string), END_PROPERTIES};

// Shared by the character, constant and string nodes. OrAST and the three closures have no method
// table and inherit `children` from their base class.
PyMethodDef leaf_methods[] = {CHILDREN_METHOD(leaf_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef binary_methods[] = {CHILDREN_METHOD(binary_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef concatenation_methods[] = {CHILDREN_METHOD(concatenation_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef unary_methods[] = {CHILDREN_METHOD(unary_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef char_set_methods[] = {CHILDREN_METHOD(char_set_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef range_methods[] = {CHILDREN_METHOD(range_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef complement_methods[] = {CHILDREN_METHOD(complement_children), {nullptr, nullptr, 0, nullptr}};
PyMethodDef repeat_methods[] = {CHILDREN_METHOD(repeat_children), {nullptr, nullptr, 0, nullptr}};

// ---- _add_char ----

int add_char(ASTObject* self, PyObject* ch) {
    auto* n = reinterpret_cast<CharSetExplicitASTObject*>(self);
    Ref set = Ref::borrow(n->_char_set);
    // The field is still None if the constructor has not run, and that case is reported as a
    // failed `add` on None.
    if (!set || !PyAnySet_Check(set.get())) {
        native::err_none_attribute("add");
        return -1;
    }
    // The length is taken first, so an object without one fails before the set is changed.
    Py_ssize_t length = PyObject_Length(ch);
    if (length < 0 || PySet_Add(set.get(), ch) < 0) return -1;
    // The end column follows the text read, not the size of the set: adding "a" twice at end
    // column 5 moves it to 7 while the set holds one item. The sum is made in 64 bits so that it
    // can be checked against the 32-bit field.
    int64_t end = int64_t(self->_end_column) + length;
    if (end > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    self->_end_column = static_cast<int32_t>(end);
    return 0;
}

// ---- class set-up ----

template <class T, auto Ops, class C>
int ready_node(PyTypeObject& t, const char* name, PyTypeObject* base, PyGetSetDef* getset, PyMethodDef* methods,
               PyObject* module) {
    // The type objects start out zeroed, so everything PyType_Ready needs must be set before it is
    // called below.
    t.tp_name = name;
    t.tp_basicsize = sizeof(T);
    t.tp_base = base;
    t.tp_dealloc = node_dealloc<T>;
    // The base type flag lets scripts subclass the node. The GC flag requires the traverse
    // function and gives instances the collector header that node_dealloc untracks.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = node_traverse<T>;
    t.tp_clear = node_clear<T>;
    // Null is allowed here and for the methods, for a class that adds none and relies on those of
    // its base.
    t.tp_getset = getset;
    t.tp_methods = methods;
    C::install(t);
    // Set after install, so node_new is the allocator that stands. It has to be, because it puts
    // the operation table into the node.
    t.tp_new = node_new<T, Ops>;
    // The Ops argument here is the same table that node_new stores in instances, so the class and
    // its nodes agree on their operations.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, Ops) < 0) return -1;
    return native::add_type(module, &t);
}

// N ties the parameter list to the body's array, so a mismatch in the argument count fails to
// compile.
template <size_t N, const native::Params<N>& P, int (*Body)(PyObject*, std::array<PyObject*, N>&)>
using Ctor = native::Ctor<N, P, Body>;

// Joins string literals into a dotted name; for a static type, Python takes the part before the
// last dot as the module name.
#define NAME(n) "vantrel.regex.quelmor." n

}  // namespace

// ---- construction from C values (the reductors) ----

namespace {
// Allocates with tp_new and runs the store step in place of tp_init, so argument types are not
// checked and callers must pass what the matching constructor would accept. If the step fails, the
// Ref releases the partly filled node; otherwise the caller receives the reference.
template <class F>
PyObject* made(PyTypeObject* type, F store) {
    Ref self = Ref::steal(type->tp_new(type, nullptr, nullptr));
    if (!self || store(self.get()) < 0) return nullptr;
    return self.release();
}
}  // namespace

PyObject* new_char(PyObject* ch, const int32_t* span) {
    return made(&CharASTType, [&](PyObject* s) { return char_store(s, ch, span); });
}
PyObject* new_concatenation(PyObject* sequence, PyObject* symbol, const int32_t* span) {
    return made(&ConcatenationASTType, [&](PyObject* s) { return concatenation_store(s, sequence, symbol, span); });
}
// Takes no span, because it is derived from the operands; both must be non-null nodes.
PyObject* new_or(PyObject* left, PyObject* right) {
    return made(&OrASTType, [&](PyObject* s) { return or_store(s, left, right); });
}
PyObject* new_constant(PyObject* re, const int32_t* span) {
    return made(&ConstantRegexASTType, [&](PyObject* s) { return constant_store(s, re, span); });
}
// `type` must be one of the three closure types, since it selects the symbol as well as the class.
PyObject* new_closure(PyTypeObject* type, PyObject* regex, const int32_t* span) {
    return made(type, [&](PyObject* s) { return closure_store(type, s, regex, span); });
}
PyObject* new_char_set(PyObject* symbol, const int32_t* span) {
    return made(&CharSetASTType, [&](PyObject* s) { return char_set_store(s, symbol, span); });
}
// Returns an empty set node; the span given here is the starting point that add_char extends.
PyObject* new_explicit_set(const int32_t* span) {
    return made(&CharSetExplicitASTType, [&](PyObject* s) { return explicit_store(s, span); });
}
// Both ends must be nodes, as their positions are read without a check.
PyObject* new_range(PyObject* left, PyObject* right) {
    return made(&CharRangeASTType, [&](PyObject* s) { return range_store(s, left, right); });
}
PyObject* new_complement(PyObject* char_set, const int32_t* span) {
    return made(&ComplementCharSetASTType, [&](PyObject* s) { return complement_store(s, char_set, span); });
}
// The nodes passed as min and max are renamed by this call, so they should not be shared with
// another part of the tree that relies on their symbols.
PyObject* new_repeat(PyObject* regex, PyObject* min, PyObject* max, const int32_t* span) {
    return made(&RepeatPatternASTType, [&](PyObject* s) { return repeat_store(s, regex, min, max, span); });
}
// An overlong end column or a None string comes back as null with a Python error set.
PyObject* new_string(PyObject* string, int32_t line, int32_t column) {
    return made(&StringASTType, [&](PyObject* s) { return string_store(s, string, line, column); });
}

int ready_nodes(PyObject* module) {
    using K = Kind;
    // Copied from AST's own table, which therefore has to be filled before this function runs.
    PyObject* (*inherited_children)(ASTObject*) = types.ast_ops->children;
    // RegexAST adds no children of its own and keeps AST's behaviour. The abstract automaton entry
    // is also used for the general binary and unary classes, which stand for no particular
    // operator.
    regex_ops_table = {{inherited_children}, get_automaton_abstract};
    char_ops = {{children_slot<leaf_children>}, get_automaton<K::Char>};
    binary_ops = {{children_slot<binary_children>}, get_automaton_abstract};
    // A table does not inherit entries from the base class's table, so OrAST repeats the binary
    // children slot here, and the closures repeat the unary one.
    or_ops = {{children_slot<binary_children>}, get_automaton<K::Or>};
    concatenation_ops = {{children_slot<concatenation_children>}, get_automaton<K::Concatenation>};
    constant_ops = {{children_slot<leaf_children>}, get_automaton<K::Constant>};
    unary_ops = {{children_slot<unary_children>}, get_automaton_abstract};
    star_ops = {{children_slot<unary_children>}, get_automaton<K::Star>};
    plus_ops = {{children_slot<unary_children>}, get_automaton<K::Plus>};
    optional_ops = {{children_slot<unary_children>}, get_automaton<K::Optional>};
    char_set_ops = {{children_slot<char_set_children>}, get_automaton<K::Chain>};
    // The extra braces fill the nested regex table first, then the add_char slot that follows it.
    explicit_ops = {{{children_slot<char_set_children>}, get_automaton<K::Explicit>}, add_char};
    range_ops = {{children_slot<range_children>}, get_automaton<K::Range>};
    complement_ops = {{children_slot<complement_children>}, get_automaton<K::Complement>};
    repeat_ops = {{children_slot<repeat_children>}, get_automaton<K::Repeat>};
    string_ops = {children_slot<leaf_children>};

    PyTypeObject* AST = types.AST;
    // Each class is registered after its base, for instance RegexUnaryAST before KleeneStarAST,
    // because PyType_Ready inherits from a base that must already be set up. The chain stops at
    // the first failure and leaves the classes before it registered. Keep both orders when adding
    // a class, and fill its table above.
    if (ready_node<RegexASTObject, &regex_ops_table, Ctor<5, regex_params, regex_init>>(
            RegexASTType, NAME("RegexAST"), AST, regex_getset, nullptr, module) < 0 ||
        ready_node<CharASTObject, &char_ops, Ctor<5, char_params, char_init>>(
            CharASTType, NAME("CharAST"), &RegexASTType, char_getset, leaf_methods, module) < 0 ||
        ready_node<RegexBinaryASTObject, &binary_ops, Ctor<3, binary_params, binary_init>>(
            RegexBinaryASTType, NAME("RegexBinaryAST"), &RegexASTType, binary_getset, binary_methods, module) < 0 ||
        ready_node<ConcatenationASTObject, &concatenation_ops, Ctor<6, concatenation_params, concatenation_init>>(
            ConcatenationASTType, NAME("ConcatenationAST"), &RegexASTType, nullptr, concatenation_methods,
            module) < 0 ||
        ready_node<OrASTObject, &or_ops, Ctor<2, or_params, or_init>>(OrASTType, NAME("OrAST"), &RegexBinaryASTType,
                                                                      nullptr, nullptr, module) < 0 ||
        ready_node<ConstantRegexASTObject, &constant_ops, Ctor<5, constant_params, constant_init>>(
            ConstantRegexASTType, NAME("ConstantRegexAST"), &RegexASTType, constant_getset, leaf_methods, module) < 0 ||
        ready_node<RegexUnaryASTObject, &unary_ops, Ctor<6, unary_params, unary_init>>(
            RegexUnaryASTType, NAME("RegexUnaryAST"), &RegexASTType, unary_getset, unary_methods, module) < 0 ||
        ready_node<KleeneStarASTObject, &star_ops, Ctor<5, closure_params, closure_init<&KleeneStarASTType>>>(
            KleeneStarASTType, NAME("KleeneStarAST"), &RegexUnaryASTType, nullptr, nullptr, module) < 0 ||
        ready_node<PositiveClosureASTObject, &plus_ops,
                   Ctor<5, closure_params, closure_init<&PositiveClosureASTType>>>(
            PositiveClosureASTType, NAME("PositiveClosureAST"), &RegexUnaryASTType, nullptr, nullptr, module) < 0 ||
        ready_node<OptionalASTObject, &optional_ops, Ctor<5, closure_params, closure_init<&OptionalASTType>>>(
            OptionalASTType, NAME("OptionalAST"), &RegexUnaryASTType, nullptr, nullptr, module) < 0 ||
        ready_node<CharSetASTObject, &char_set_ops, Ctor<5, char_set_params, char_set_init>>(
            CharSetASTType, NAME("CharSetAST"), &RegexASTType, char_set_getset, char_set_methods, module) < 0 ||
        ready_node<CharSetExplicitASTObject, &explicit_ops, Ctor<4, explicit_params, explicit_init>>(
            CharSetExplicitASTType, NAME("CharSetExplicitAST"), &CharSetASTType, explicit_getset, nullptr, module) < 0 ||
        ready_node<CharRangeASTObject, &range_ops, Ctor<2, range_params, range_init>>(
            CharRangeASTType, NAME("CharRangeAST"), &CharSetASTType, range_getset, range_methods, module) < 0 ||
        ready_node<ComplementCharSetASTObject, &complement_ops, Ctor<5, complement_params, complement_init>>(
            ComplementCharSetASTType, NAME("ComplementCharSetAST"), &CharSetASTType, complement_getset,
            complement_methods, module) < 0 ||
        ready_node<RepeatPatternASTObject, &repeat_ops, Ctor<7, repeat_params, repeat_init>>(
            RepeatPatternASTType, NAME("RepeatPatternAST"), &RegexASTType, repeat_getset, repeat_methods, module) < 0 ||
        ready_node<StringASTObject, &string_ops, Ctor<3, string_params, string_init>>(
            StringASTType, NAME("StringAST"), AST, string_getset, leaf_methods, module) < 0)
        return -1;
    return 0;
}

}  // namespace quelmor_detail
