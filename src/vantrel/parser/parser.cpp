// vantrel.parser.parser: the module, ParsingException, ParseTreeNode and the frame Parser.
#define VANTREL_PARSER_MODULE
#include "vantrel/parser/parser.hpp"
#include <structmember.h>
#include "native/method.hpp"
#include "native/notes.hpp"

using native::Ref;

namespace parser_detail {

// Provides the script-visible base of a parser: an exception type, a parse-tree node and an
// abstract parser whose loop feeds tokens one at a time to a step in an operation table. The step
// reports through fields of the parser object, such as _parsed, _ast and _syntax_error, which the
// loop and the getters read afterwards. Here the step and reset raise NotImplementedError and the
// constructor refuses, so a derived type must supply working ones. Helpers for packed table keys,
// state names and action kinds look names up in the module's dict at each call, so exec_parser has
// to fill that dict before parsing starts.
TypesClasses types;
GrammarClasses grammar;
PyObject* ParsingExceptionType = nullptr;
PyTypeObject ParseTreeNodeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ParserType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// node_init stores this very list when childrens is omitted, so a change made in place through one
// such node shows in the others.
PyObject* default_childrens = nullptr;

PyObject* namespace_dict = nullptr;  // held for the process

Ref global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(namespace_dict, name);
    if (!v) {
        // A null result without an exception means the name is absent and becomes a name error; an
        // exception raised by the lookup itself is passed on unchanged.
        if (!PyErr_Occurred()) native::err_name_not_defined(name);
        return Ref();
    }
    // The dict lookup lends its reference, so the caller gets one of its own: script code it runs
    // may rebind the name while the value is still in use.
    return Ref::borrow(v);
}

// The state index goes above the hash bits. With _offset 32, index 3 and hash -1 give 3 << 32 =
// 12884901888, OR 4294967295, which is 17179869183.
int pack_key(PyObject* index, int32_t hash, int64_t* out, int64_t* shift) {
    if (shift) *shift = -1;
    Ref off = global(NATIVE_STR("_offset"));
    if (!off) return -1;
    // A subclass of int used as the offset could bring its own reflected shift operator, so it
    // takes the general path below.
    if (PyLong_CheckExact(off.get()) && PyLong_Check(index)) {
        int o_over = 0, i_over = 0;
        long long o = PyLong_AsLongLongAndOverflow(off.get(), &o_over);
        long long i = PyLong_AsLongLongAndOverflow(index, &i_over);
        // The bounds keep the shift from losing high bits. With offset 32 the largest index
        // accepted is 2147483647; 2147483648 goes to the general path, where the key no longer
        // fits 64 bits and the conversion raises OverflowError.
        if (!o_over && !i_over && o >= 0 && o <= 63 && i >= (INT64_MIN >> o) && i <= (INT64_MAX >> o)) {
            // Casting the hash through uint32_t stops a negative value from sign-extending over
            // the index bits above it.
            uint64_t shifted = static_cast<uint64_t>(i) << o;
            *out = static_cast<int64_t>(shifted | static_cast<uint64_t>(static_cast<uint32_t>(hash)));
            if (shift) *shift = o;
            return 0;
        }
        // Overflow is reported through the two flags without an exception, so an oversized integer
        // falls through to the general path and a real error ends the call.
        if (PyErr_Occurred()) return -1;
    }
    // Anything else as the interpreter computes it on unbounded integers.
    Ref shifted = Ref::steal(PyNumber_Lshift(index, off.get()));
    if (!shifted) return -1;
    Ref low = Ref::steal(PyLong_FromUnsignedLong(static_cast<uint32_t>(hash)));
    if (!low) return -1;
    Ref key = Ref::steal(PyNumber_Or(shifted.get(), low.get()));
    if (!key) return -1;
    // With a rebound offset or an unusual index type, the operators may return any object, so the
    // result is checked before it is read as an integer.
    if (!PyLong_Check(key.get())) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    long long v = PyLong_AsLongLong(key.get());
    // -1 is also a valid key (index -1 with hash -1 at offset 32), so the error indicator has to
    // decide.
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

// Drops the first character, whatever it is, and converts the rest: "I12" gives 12. None is
// refused up front with its own error.
PyObject* state_index(PyObject* name) {
    if (name == Py_None) {
        native::err_none_subscript();
        return nullptr;
    }
    Ref rest;
    if (PyUnicode_Check(name)) {
        // At least two characters guarantee a digit to read, and at most ten limit the value to
        // 999999999, so the sum below cannot overflow.
        Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        // The common name "I" + decimal digits, read without an intermediate str.
        if (PyUnicode_CheckExact(name) && n >= 2 && n <= 10 && PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND) {
            const Py_UCS1* d = PyUnicode_1BYTE_DATA(name);
            long long v = 0;
            Py_ssize_t i = 1;
            for (; i < n && d[i] >= '0' && d[i] <= '9'; ++i) v = v * 10 + (d[i] - '0');
            // Reached at the end only if all the characters after the first were digits. A name
            // such as "I-5" stops early and is left to int(), which gives -5.
            if (i == n) return PyLong_FromLongLong(v);
        }
        // An empty name, or a single character, leaves an empty remainder, which int() refuses
        // with ValueError.
        rest = Ref::steal(PyUnicode_Substring(name, n ? 1 : 0, n));
    } else {
        PyTypeObject* t = Py_TYPE(name);
        // Other objects get name[1:] through their own subscripting, so the bytes name b"I7"
        // yields b"7" and then 7. The slots are tested first to give the slicing error instead of
        // a subscript error.
        bool sliceable = (t->tp_as_mapping && t->tp_as_mapping->mp_subscript) ||
                         (t->tp_as_sequence && t->tp_as_sequence->sq_item);
        if (!sliceable) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", t->tp_name);
            return nullptr;
        }
        Ref one = Ref::steal(PyLong_FromLong(1));
        if (!one) return nullptr;
        Ref slice = Ref::steal(PySlice_New(one.get(), nullptr, nullptr));
        if (!slice) return nullptr;
        rest = Ref::steal(PyObject_GetItem(name, slice.get()));
    }
    if (!rest) return nullptr;
    // int() of the remainder, with the interpreter's own messages.
    return PyNumber_Long(rest.get());
}

// The member is fetched anew at each call, so a rebound BottomUpParserAction takes effect at once.
// Identical objects count as equal without their __eq__ being run.
int kind_is(PyObject* kind, PyObject* member) {
    Ref cls = global(NATIVE_STR("BottomUpParserAction"));
    if (!cls) return -1;
    Ref m = Ref::steal(PyObject_GetAttr(cls.get(), member));
    if (!m) return -1;
    // The comparison can run script code that drops the caller's last reference to the kind, so
    // one is held across it.
    Ref k = Ref::borrow(kind);
    return PyObject_RichCompareBool(k.get(), m.get(), Py_EQ);
}

// Builds a node without going through node_new or node_init, so nothing is checked: symbol and
// childrens must be non-null and of the right types. The list is stored itself, not copied.
PyObject* make_node(PyObject* symbol, int32_t start_line, int32_t start_column, int32_t end_line,
                    int32_t end_column, PyObject* childrens) {
    auto* n = reinterpret_cast<ParseTreeNodeObject*>(ParseTreeNodeType.tp_alloc(&ParseTreeNodeType, 0));
    if (!n) return nullptr;
    n->_symbol = Py_NewRef(symbol);
    n->_start_line = start_line;
    n->_start_column = start_column;
    n->_end_line = end_line;
    n->_end_column = end_column;
    n->_childrens = Py_NewRef(childrens);
    return reinterpret_cast<PyObject*>(n);
}

namespace {

// ---- ParsingException ----

PyTypeObject ParsingExceptionClass = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Every positional argument goes to Exception; keywords are refused.
int parsing_exception_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (kwds && PyDict_GET_SIZE(kwds)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // One step of the iteration is enough: the message names just the first keyword. The size
        // test above guarantees there is one.
        PyDict_Next(kwds, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", key);
        return -1;
    }
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self, args, nullptr);
}

// ---- ParseTreeNode ----

ParseTreeNodeObject* as_node(PyObject* o) { return reinterpret_cast<ParseTreeNodeObject*>(o); }

// Both object fields start as None, so a node whose __init__ never ran can still be read; the
// positions are zero from the allocation.
PyObject* node_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* n = as_node(type->tp_alloc(type, 0));
    if (!n) return nullptr;
    n->_symbol = native::none_ref();
    n->_childrens = native::none_ref();
    return reinterpret_cast<PyObject*>(n);
}

const native::Params<6> node_params{
    "__init__", {"symbol", "start_line", "start_column", "end_line", "end_column", "childrens"}, 5};

int node_init(PyObject* self, PyObject* args, PyObject* kwds) {
    std::array<PyObject*, 6> a;
    if (!node_params.bind(args, kwds, a)) return -1;
    int32_t p[4];
    for (int i = 0; i < 4; ++i)
        if (!native::to_int32(a[1 + i], &p[i])) return -1;
    PyObject* childrens = a[5] ? a[5] : default_childrens;
    if (!native::check_instance(a[0], types.Symbol, "symbol", true)) return -1;
    if (!native::check_list(childrens, "childrens", true)) return -1;
    // All conversions and type checks are done by now, so a call that fails on a bad argument
    // leaves an already initialised node as it was.
    ParseTreeNodeObject* n = as_node(self);
    native::assign_borrowed(n->_symbol, a[0]);
    n->_start_line = p[0];
    n->_start_column = p[1];
    n->_end_line = p[2];
    n->_end_column = p[3];
    native::assign_borrowed(n->_childrens, childrens);
    return 0;
}

int node_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_node(self)->_symbol);
    Py_VISIT(as_node(self)->_childrens);
    return 0;
}

int node_clear(PyObject* self) {
    Py_CLEAR(as_node(self)->_symbol);
    Py_CLEAR(as_node(self)->_childrens);
    return 0;
}

// The clear functions leave null fields behind, and an object can still be reached while the
// collector breaks a cycle, so null reads as None.
PyObject* field_or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

PyObject* node_symbol(PyObject* self, void*) { return field_or_none(as_node(self)->_symbol); }
PyObject* node_start(PyObject* self, void*) {
    return Py_BuildValue("(ii)", as_node(self)->_start_line, as_node(self)->_start_column);
}
PyObject* node_end(PyObject* self, void*) {
    return Py_BuildValue("(ii)", as_node(self)->_end_line, as_node(self)->_end_column);
}
PyObject* node_childrens(PyObject* self, void*) { return field_or_none(as_node(self)->_childrens); }

PyGetSetDef node_getset[] = {
    {"symbol", node_symbol, nullptr, nullptr, nullptr},
    {"start_position", node_start, nullptr, nullptr, nullptr},
    {"end_position", node_end, nullptr, nullptr, nullptr},
    {"childrens", node_childrens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Parser ----

ParserObject* as_parser(PyObject* o) { return reinterpret_cast<ParserObject*>(o); }

PyObject* reset_method(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* set_draw_method(PyObject* self, PyObject* args, PyObject* kwds);

int abstract_try_parse(ParserObject*, PyObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return -1;
}

int abstract_reset(ParserObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return -1;
}

// The flag's truth test may run script code and fail; the field is written after it, so a failure
// keeps the old setting.
int set_draw_body(ParserObject* self, PyObject* flag) {
    bool on;
    if (!native::truth(flag, &on)) return -1;
    self->_draw_parse_tree = on;
    return 0;
}

// The script-side entry calls the native body directly, not the table slot. An override calling
// super().reset() would otherwise be found again by the slot and recurse without end.
PyObject* reset_method(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("reset", args, kwds)) return nullptr;
    return abstract_reset(as_parser(self)) < 0 ? nullptr : native::none_ref();
}

const native::Params<1> set_draw_params{"set_draw_parse_tree_flag", {"flag"}};

PyObject* set_draw_method(PyObject* self, PyObject* args, PyObject* kwds) {
    std::array<PyObject*, 1> a;
    if (!set_draw_params.bind(args, kwds, a)) return nullptr;
    return set_draw_body(as_parser(self), a[0]) < 0 ? nullptr : native::none_ref();
}

// The native-side entry: it looks for a script override first, passing the address of reset_method
// so that the built-in method is not taken for one.
int reset_slot(ParserObject* self) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("reset"),
                                      reinterpret_cast<const void*>(reset_method), &fn);
    if (found < 0) return -1;
    if (found) return native::call_override(fn) ? 0 : -1;
    return abstract_reset(self);
}

}  // namespace

// Shared with BottomUpParser, whose table inherits the slot.
int set_draw_slot(ParserObject* self, PyObject* flag) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("set_draw_parse_tree_flag"),
                                      reinterpret_cast<const void*>(set_draw_method), &fn);
    if (found < 0) return -1;
    // The override receives the flag object as given, with no truth test here, and its return
    // value is dropped; just success or failure is passed back.
    if (found) return native::call_override(fn, flag) ? 0 : -1;
    return set_draw_body(self, flag);
}

namespace {

// The first slot is called as it stands, with no search for a script override, unlike the other
// two.
const ParserOps parser_ops = {abstract_try_parse, reset_slot, set_draw_slot};

// Sets the operation table at allocation, because parse calls through it without a null test and a
// subclass may skip the base __init__.
PyObject* parser_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* p = as_parser(type->tp_alloc(type, 0));
    if (!p) return nullptr;
    p->ops = &parser_ops;
    p->_ast = native::none_ref();
    p->_parse_tree = native::none_ref();
    p->_parse_tree_nodes = native::none_ref();
    p->_errors = native::none_ref();
    return reinterpret_cast<PyObject*>(p);
}

// Refuses after checking the arguments, so stray ones are reported first. A script subclass that
// inherits this __init__ or calls it gets the ValueError too.
int parser_init(PyObject*, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds)) return -1;
    PyErr_SetString(PyExc_ValueError, "Can not instance this class");
    return -1;
}

}  // namespace

// Visits just the fields of ParserObject; a derived type that holds more references must visit its
// own as well.
int parser_traverse(PyObject* self, visitproc visit, void* arg) {
    ParserObject* p = as_parser(self);
    Py_VISIT(p->_ast);
    Py_VISIT(p->_parse_tree);
    Py_VISIT(p->_parse_tree_nodes);
    Py_VISIT(p->_errors);
    return 0;
}

int parser_clear(PyObject* self) {
    ParserObject* p = as_parser(self);
    Py_CLEAR(p->_ast);
    Py_CLEAR(p->_parse_tree);
    Py_CLEAR(p->_parse_tree_nodes);
    Py_CLEAR(p->_errors);
    return 0;
}

// The cast is unchecked, so the argument must be a Token.
std::string token_shown(PyObject* token) {
    auto* t = reinterpret_cast<TokenObject*>(token);
    return native::shown(t->_text) + " (" + native::shown(t->_type, false) + ") at " +
           std::to_string(t->base._start_line) + ":" + std::to_string(t->base._start_column);
}

namespace {

// Explains "EOF token already readed" raised by a step. `accepted_by` is the token of this
// same parse at which the input was accepted, or nullptr when an earlier parse accepted it.
void explain_after_end(PyObject* accepted_by) {
    // Exceptions of other types have nothing to do with reading past the end and pass through
    // without a note.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return;
    if (!accepted_by) {
        native::note_raised(
            "This parser has already read an end-of-input token: the last parse is over. Call "
            "parser.reset() before parsing again (it also forgets parser.errors).");
        return;
    }
    // token_shown must run with no exception set, and the ValueError is still pending here, so the
    // text is built inside the callback.
    native::note_raised_by([&] {
        std::string text = "This parse ended its input at the token " + token_shown(accepted_by) +
                           ", before its last token: that token's symbol is the end symbol \"\\0\", so the "
                           "parser accepted there and refuses the tokens after it.";
        Ref kind = Ref::borrow(reinterpret_cast<TokenObject*>(accepted_by)->_type);
        if (kind && PyObject_RichCompareBool(kind.get(), NATIVE_STR("INVALID_TOKEN"), Py_EQ) == 1)
            text += " A NUL character in the text does this when the symbol callback returns Symbol(text) for "
                    "invalid tokens: give INVALID_TOKEN a symbol of its own, such as Symbol(\"invalid\", True).";
        return text;
    });
}

// parse(tokens): one step per token, in order; the result when the end was accepted.
PyObject* parse_impl(PyObject* const* args) {
    PyObject* self = args[0];
    // The cast to ParserObject below relies on this check, since self arrives as an ordinary
    // argument.
    if (!PyObject_TypeCheck(self, &ParserType)) {
        native::err_arg_type("self", ParserType.tp_name, self);
        return nullptr;
    }
    Ref it = Ref::steal(PyObject_GetIter(args[1]));
    if (!it) return nullptr;
    Ref accepted_by;
    while (Ref token = Ref::steal(PyIter_Next(it.get()))) {
        // None is refused too: the step needs a token's symbol and span.
        if (!native::element_is(token.get(), types.Token)) return nullptr;
        ParserObject* p = as_parser(self);
        // Taken before the step to tell a token refused after the end from a step that failed by
        // itself. For tokens a, end, b: end turns _parsed on and is remembered, then b meets
        // parsed == true, and a ValueError from its step gets a note naming end.
        const bool parsed = p->_parsed;
        if (p->ops->_try_parse(p, token.get()) < 0) {
            if (parsed) explain_after_end(accepted_by.get());
            return nullptr;
        }
        // Stays empty if _parsed was already set before the first token, which is how
        // explain_after_end recognises an earlier parse.
        if (!parsed && as_parser(self)->_parsed) accepted_by = std::move(token);
    }
    // PyIter_Next returns null both at the end and on failure, so the pending exception tells them
    // apart.
    if (PyErr_Occurred()) return nullptr;
    ParserObject* p = as_parser(self);
    // Input that runs out before acceptance gives None without an error. An empty iterable takes
    // no step, so its result depends on the state left by earlier calls.
    if (p->_parsed) return field_or_none(p->_ast);
    return native::none_ref();
}

const native::FunctionSpec parse_spec{
    "parse", "Parser.parse", nullptr, {"self", "tokens"}, 2, {nullptr, "Iterable[Token]"}, "AST", parse_impl};

void raise_parsing(const char* msg) {
    PyErr_SetString(ParsingExceptionType, msg);
}

PyObject* get_parse_tree(PyObject* self, void*) {
    ParserObject* p = as_parser(self);
    // Tested before the error flag, so a parse that recorded a syntax error and never reached
    // acceptance reports "Nothing parsed".
    if (!p->_parsed) {
        raise_parsing("Nothing parsed");
        return nullptr;
    }
    if (p->_syntax_error) {
        raise_parsing("The parsing ended with errors");
        return nullptr;
    }
    return field_or_none(p->_parse_tree);
}

PyObject* get_syntax_errors(PyObject* self, void*) { return PyBool_FromLong(as_parser(self)->_syntax_error); }

PyObject* get_errors(PyObject* self, void*) {
    // Holds the set while it is copied. The caller gets a new list, so changing it does not touch
    // the parser's own records.
    Ref errors = Ref::borrow(as_parser(self)->_errors);
    if (!errors || errors.get() == Py_None) {
        native::err_none_iterable();
        return nullptr;
    }
    return PySequence_List(errors.get());
}

// One getter serves three flags: the closure pointer carries the field's byte offset, not an
// address. A field listed through FLAG must be an int, since it is read as one.
PyObject* get_flag(PyObject* self, void* offset) {
    return PyBool_FromLong(*reinterpret_cast<int*>(reinterpret_cast<char*>(self) + reinterpret_cast<size_t>(offset)));
}

#define FLAG(name, type, field) \
    {name, get_flag, nullptr, nullptr, reinterpret_cast<void*>(offsetof(type, field))}

PyGetSetDef parser_getset[] = {
    {"parse_tree", get_parse_tree, nullptr, nullptr, nullptr},
    {"syntax_errors", get_syntax_errors, nullptr, nullptr, nullptr},
    {"errors", get_errors, nullptr, nullptr, nullptr},
    FLAG("_parsed", ParserObject, _parsed),
    FLAG("_draw_parse_tree", ParserObject, _draw_parse_tree),
    FLAG("_syntax_error", ParserObject, _syntax_error),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// T_OBJECT reads a null field as None, in line with field_or_none.
PyMemberDef parser_members[] = {
    {"_ast", T_OBJECT, offsetof(ParserObject, _ast), READONLY, nullptr},
    {"_parse_tree", T_OBJECT, offsetof(ParserObject, _parse_tree), READONLY, nullptr},
    {"_parse_tree_nodes", T_OBJECT, offsetof(ParserObject, _parse_tree_nodes), READONLY, nullptr},
    {"_errors", T_OBJECT, offsetof(ParserObject, _errors), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// These functions take three arguments where PyCFunction has two; the flags make the interpreter
// pass the third, and the double cast avoids a function-type warning.
PyMethodDef parser_methods[] = {
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reset_method)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"set_draw_parse_tree_flag", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_draw_method)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int exec_parser(PyObject* module) {
    if (types.import() < 0 || grammar.import() < 0) return -1;
    // Must be set before anything calls global(), which reads this dict.
    namespace_dict = Py_NewRef(PyModule_GetDict(module));

    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect || PyModule_AddObjectRef(module, "inspect", inspect.get()) < 0) return -1;
    if (native::import_names(module, "typing", {"Iterable", "Callable", "List"}) < 0) return -1;
    if (native::import_names(module, "vantrel.parser.hollin", {"BottomUpParserAction"}) < 0) return -1;
    // 32 leaves the low half of a 64-bit key to the hash. pack_key reads the value from the
    // namespace, so changing it there changes keys made afterwards.
    Ref offset = Ref::steal(PyLong_FromLong(32));
    if (!offset || PyModule_AddObjectRef(module, "_offset", offset.get()) < 0) return -1;
    default_childrens = PyList_New(0);  // lives as long as the process
    if (!default_childrens) return -1;

    PyTypeObject& e = ParsingExceptionClass;
    e.tp_init = parsing_exception_init;
    if (native::ready_exception(e, "vantrel.parser.parser.ParsingException") < 0) return -1;
    // raise_parsing uses this pointer, so it is set once the type is ready.
    ParsingExceptionType = reinterpret_cast<PyObject*>(&e);

    PyTypeObject& n = ParseTreeNodeType;
    n.tp_name = "vantrel.parser.parser.ParseTreeNode";
    n.tp_basicsize = sizeof(ParseTreeNodeObject);
    n.tp_dealloc = native::gc_dealloc<node_clear>;
    n.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    n.tp_traverse = node_traverse;
    n.tp_clear = node_clear;
    n.tp_getset = node_getset;
    n.tp_init = node_init;
    n.tp_new = node_new;
    // The slots above have to be filled before this call, which works out the inherited ones from
    // them.
    if (PyType_Ready(&n) < 0) return -1;

    PyTypeObject& p = ParserType;
    p.tp_name = "vantrel.parser.parser.Parser";
    p.tp_basicsize = sizeof(ParserObject);
    p.tp_dealloc = native::gc_dealloc<parser_clear>;
    p.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    p.tp_traverse = parser_traverse;
    p.tp_clear = parser_clear;
    p.tp_getset = parser_getset;
    p.tp_members = parser_members;
    p.tp_methods = parser_methods;
    p.tp_init = parser_init;
    p.tp_new = parser_new;
    if (PyType_Ready(&p) < 0 || native::publish_ops(&p, &parser_ops) < 0) return -1;
    if (native::add_method(&p, kParserModule, &parse_spec) < 0) return -1;

    // Comes after Parser is ready and its table published, since BottomUpParser builds on both.
    if (ready_bottom_up_parser() < 0) return -1;
    // The classes enter the module last, so a failure in an earlier step leaves none of them
    // visible there.
    if (native::add_type(module, &e) < 0 || native::add_type(module, &n) < 0 || native::add_type(module, &p) < 0 ||
        native::add_type(module, &BottomUpParserType) < 0)
        return -1;
    return 0;
}

}  // namespace
}  // namespace parser_detail

NATIVE_MODULE(parser, kParserModule, nullptr, nullptr, parser_detail::exec_parser)
