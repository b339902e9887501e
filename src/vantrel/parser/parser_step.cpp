// BottomUpParser: the LR step and panic-mode recovery.
#define VANTREL_PARSER_MODULE
#include "vantrel/parser/parser.hpp"
#include "native/notes.hpp"
#include "vantrel/grammar/grammar_text.hpp"
#include <algorithm>
#include <string>
#include <unordered_map>

using native::Ref;

namespace parser_detail {

namespace {

// Valid because bup_new stores the address of the nested first member. A type that installs its
// own table must keep that layout.
const BottomUpParserOps* ops_of(BottomUpParserObject* self) {
    return reinterpret_cast<const BottomUpParserOps*>(self->base.ops);
}

void err_index() { PyErr_SetString(PyExc_IndexError, "list index out of range"); }

// The list a stack field holds (held), or an empty Ref with TypeError.
Ref stack_list(PyObject* field) {
    // The list comes back held, so callers can run script code while using it. Null is reported in
    // the same way as None.
    if (field && PyList_Check(field)) return Ref::borrow(field);
    if (!field || field == Py_None) native::err_none_subscript();
    else native::err_expected("list", field);
    return Ref();
}

// The state index on top of the state stack.
Ref top_state(BottomUpParserObject* self) {
    // The usual case is settled without extra work: with a top of 3 the item at index 2 is
    // returned. Otherwise stack_list only decides between TypeError for a field that is no list
    // and IndexError for a top of 0 or beyond the list.
    PyObject* states = self->_stack_states;
    int32_t top = self->_stack_states_top;
    if (states && PyList_Check(states) && top >= 1 && top <= PyList_GET_SIZE(states))
        return Ref::borrow(PyList_GET_ITEM(states, top - 1));
    if (!stack_list(states)) return Ref();
    err_index();
    return Ref();
}

// The values are also the bit positions in an entry's kind_mask, so they cannot be renumbered on
// their own.
enum Which { REDUCE = 0, SHIFT = 1, ACCEPT = 2 };

// The action pair of (state, symbol): 1 with a pair of at least two items, 0 for none.
int find_action(BottomUpParserObject* self, PyObject* state, PyObject* symbol, Found* pair) {
    // `true` selects the ACTION table. A negative result is an error and 0 means no entry; both
    // are handed on as they are.
    int64_t key;
    int r = packed_lookup(self, true, state, symbol, pair, &key);
    if (r <= 0) return r;
    // An entry already marked as a well-formed pair skips the shape checks, which matters because
    // this runs several times per token.
    if (pair->entry && pair->entry->is_pair) return 1;
    PyObject* p = pair->get();
    // None stored as the value counts as no action, the same as a missing key, and so leads to
    // recovery.
    if (p == Py_None) return 0;
    if (!PyTuple_CheckExact(p)) {
        native::err_expected("tuple", p);
        return -1;
    }
    // Two items are demanded here so that reduce can read the production at index 1 without
    // checking again.
    if (PyTuple_GET_SIZE(p) < 2) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return -1;
    }
    return 1;
}

// Whether the pair's kind equals BottomUpParserAction.<which>.
int kind_of(const Found& pair, Which which) {
    // With a mask of 2, binary 10, REDUCE gives (2 >> 0) & 1 = 0 and SHIFT gives (2 >> 1) & 1 = 1.
    // Without a remembered kind the first item of the pair is compared, which may fail with -1.
    if (kind_remembered(pair.entry)) return (pair.entry->kind_mask >> which) & 1;
    return kind_equals(PyTuple_GET_ITEM(pair.get(), 0), which, pair.entry);
}

// The GOTO target of (state, symbol); KeyError with the packed key when there is none.
Ref find_goto(BottomUpParserObject* self, PyObject* state, PyObject* symbol) {
    // Used for tokens as well as for production heads, so the GOTO table needs an entry for each
    // terminal that is shifted, not just for the heads.
    int64_t key;
    Found target;
    int r = packed_lookup(self, false, state, symbol, &target, &key);
    if (r < 0) return Ref();
    // The exception carries the packed integer, not the (state name, symbol) pair the table was
    // written with.
    if (r == 0) {
        Ref k = Ref::steal(PyLong_FromLongLong(key));
        if (k) native::err_key(k.get());
        return Ref();
    }
    return Ref::borrow(target.get());
}

// Writes over the entry at the top while the list is longer, appends otherwise.
int push(PyObject* field, int32_t* top, int32_t* len, PyObject* value) {
    // With top 2 and len 5 the item at index 2 is replaced, top becomes 3 and len stays 5, leaving
    // indexes 3 and 4 for later. With both at 5 the value is appended and both become 6.
    if (field && PyList_Check(field) && *top >= 0 && *top < *len && *top < PyList_GET_SIZE(field)) {
        PyObject* old = PyList_GET_ITEM(field, *top);
        // SET_ITEM neither takes a reference for the new value nor releases the old one, so both
        // are done by hand. The stack is already consistent when the old item goes.
        PyList_SET_ITEM(field, *top, Py_NewRef(value));
        ++*top;
        Py_XDECREF(old);  // last: a finaliser may run
        return 0;
    }
    Ref list = stack_list(field);
    if (!list) return -1;
    if (*top == INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    // Reached when the list is shorter than len says, since scripts can change it. Appending then
    // would put the value at an index other than the top.
    if (*top < *len) {
        PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
        return -1;
    }
    if (PyList_Append(list.get(), value) < 0) return -1;
    ++*len;
    ++*top;
    return 0;
}

// Plain numbers copied from a node or token, so they stay right even if script code alters or
// drops the object later in the step.
struct Span {
    int32_t start_line, start_column, end_line, end_column;
};

// The cast is unchecked: the caller must have made sure that the object is an AST. Tokens share
// that layout.
Span span_of(PyObject* node) {
    auto* a = reinterpret_cast<ASTObject*>(node);
    return {a->_start_line, a->_start_column, a->_end_line, a->_end_column};
}

// Goes through the ops table, so a type with its own recovery is served from each place in the
// step that finds no action.
int recover(BottomUpParserObject* self, PyObject* symbol, const Span& s) {
    return ops_of(self)->_start_recovery_mode(self, symbol, s.start_line, s.start_column, s.end_line, s.end_column);
}

// Adds the records an error node carries to the parser's error set.
int merge_errors(BottomUpParserObject* self, PyObject* node) {
    // A node can carry the error flag without being an ErrorAST. It then has no record field at
    // this layout and is refused before the cast.
    if (!PyObject_TypeCheck(node, types.ErrorAST)) {
        native::err_cannot_convert(node, types.ErrorAST);
        return -1;
    }
    Ref records = Ref::borrow(reinterpret_cast<ErrorASTObject*>(node)->_errors);
    Ref it = Ref::steal(PyObject_GetIter(records.get()));
    if (!it) return -1;
    while (Ref record = Ref::steal(PyIter_Next(it.get()))) {
        // Fetched again for each record, because the iterator may run script code that re-runs
        // __init__ and gives the parser another set.
        Ref errors = Ref::borrow(self->base._errors);
        if (!errors || !PySet_Check(errors.get())) {
            native::err_none_attribute("add");
            return -1;
        }
        if (PySet_Add(errors.get(), record.get()) < 0) return -1;
    }
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // them apart.
    return PyErr_Occurred() ? -1 : 0;
}

// Explains why the step refused what a reductor returned: the production, in the grammar's
// texts, and the result. The raised exception keeps its type, arguments and text.
int refused_result(PyObject* production, PyObject* node, bool error_node) {
    // The text is built in a callback because the pending exception must be kept while the node
    // and the production are turned into text, which can itself run Python code.
    native::note_raised_by([&] {
        std::string got = native::shown(node);
        // A text over 100 bytes is cut to at most 97 plus three dots. If bytes 96 to 98 form one
        // character, the cut moves from 97 back to 96 and that character is dropped whole.
        if (got.size() > 100) {
            size_t cut = 97;
            while (cut && (static_cast<unsigned char>(got[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
            got = got.substr(0, cut) + "...";
        }
        std::string text = "The reductor of " + grammar_text::production(production, grammar.Production, types.Symbol) +
                           " returned " + got;
        if (error_node)
            return text + ", an ErrorAST whose error records cannot join parser.errors: an ErrorAST carries a set "
                          "of error records (SemanticError and the like).";
        text += std::string(" (") + Py_TYPE(node)->tp_name + "), not a node.";
        if (node == Py_None) text += " A function that ends without return gives None.";
        return text + " A reductor returns the node of the production's head: an AST of vantrel.common.types, "
                      "usually of a subclass that carries what the node stands for, or one of the view's nodes "
                      "(view[0]).";
    });
    // The result is -1 in either case, so reduce can return this call directly.
    return -1;
}

// The head's parse-tree node over the last n nodes of the node list.
int draw_reduction(BottomUpParserObject* self, PyObject* head, PyObject* node, Py_ssize_t n) {
    Ref nodes = stack_list(self->base._parse_tree_nodes);
    if (!nodes) return -1;
    // There may be fewer nodes than body symbols, for example when drawing was switched on in the
    // middle of an input, so at most what is there is taken. With 7 nodes and a body of 3, the
    // children are those at indexes 4 to 6.
    Py_ssize_t m = PyList_GET_SIZE(nodes.get()), k = std::min(n, m);
    Ref children = Ref::steal(PyList_GetSlice(nodes.get(), m - k, m));
    // The slice holds its own references, so the nodes survive their removal. The new node then
    // takes their place: 7 nodes become 4, then 5. An empty body removes nothing and adds a node
    // without children.
    if (!children || PyList_SetSlice(nodes.get(), m - k, m, nullptr) < 0) return -1;
    Span s = span_of(node);
    Ref tree = Ref::steal(make_node(head, s.start_line, s.start_column, s.end_line, s.end_column, children.get()));
    if (!tree) return -1;
    return PyList_Append(nodes.get(), tree.get());
}

// Whether the stacks hold a body of n symbols with a state left under it.
bool can_pop(BottomUpParserObject* self, Py_ssize_t n) {
    // There is one more state than symbols, and the state under the body is needed for GOTO. With
    // 3 states a body of 2 leaves one and is allowed; a body of 3 is not.
    if (n > self->_stack_top || n > self->_stack_ast_top || self->_stack_states_top - n < 1) {
        err_index();
        return false;
    }
    return true;
}

// Records the moment after a reduction's pops; raises ParsingException when the reductions
// can only repeat. 0, or -1 with the exception set.
int check_progress(BottomUpParserObject* self, PyObject* state, PyObject* head, PyObject* symbol) {
    // Own count on the tables: visiting a moment may run script code that re-initialises the
    // parser and drops its count.
    TablesRef t(self->native);
    int64_t index;
    // Without native tables, or with a state that does not fit a machine integer, there is nothing
    // to watch with, and the step simply goes on.
    if (!t.get() || !machine_int(state, &index)) return 0;
    // try_parse leaves the moments without a stamp, so the first reduction for a token takes it.
    // Later reductions for that token are judged against it.
    if (!t->moments.stamped()) t->moments.restart(step_stamp(self));
    // A moment is the state laid bare, the head and the depth of the state stack. A negative
    // result is an error, 0 lets the step go on, and a positive one reports a repetition.
    int r = t->moments.visit(index, head, self->_stack_states_top);
    if (r <= 0) return r;
    StepStamp now = step_stamp(self);
    if (!(now == t->moments.stamp())) {
        // Script code changed the tables or the stacks meanwhile: no proof, watch anew.
        t->moments.restart(now);
        return t->moments.visit(index, head, self->_stack_states_top) < 0 ? -1 : 0;
    }
    // A symbol's _symbol need not be a string, while %U accepts nothing else, so both are
    // converted first.
    Ref head_text = Ref::steal(PyObject_Str(reinterpret_cast<SymbolObject*>(head)->_symbol));
    Ref symbol_text = Ref::steal(PyObject_Str(reinterpret_cast<SymbolObject*>(symbol)->_symbol));
    if (!head_text || !symbol_text) return -1;
    PyErr_Format(ParsingExceptionType,
                 "The parse tables reduce without end: in state I%lld the reductions before \"%U\" come back "
                 "to \"%U\" without a shift",
                 static_cast<long long>(index), symbol_text.get(), head_text.get());
    return -1;
}

// One reduction by the production of `pair`. 1: `*next` is the action for the token in the
// state reached; 0: recovery started; -1: error.
int reduce(BottomUpParserObject* self, const Found& pair, PyObject* symbol, const Span& token_span,
           Found* next) {
    // Held because the reductor called below may change the tables and so release the pair this
    // production came from.
    Ref production = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    if (!native::element_is(production.get(), grammar.Production)) return -1;
    auto* prod = reinterpret_cast<ProductionObject*>(production.get());
    Ref body = Ref::borrow(prod->_production);
    if (!body || !PyList_Check(body.get())) {
        PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(body.get())->tp_name);
        return -1;
    }
    // Counted once, before any script code runs. The view, the children and the pops all rely on
    // this same number, even if the reductor changes the body list. An empty body gives 0.
    Py_ssize_t n = PyList_GET_SIZE(body.get());
    Ref head = Ref::borrow(prod->_head);
    if (!native::element_is(head.get(), types.Symbol)) return -1;
    // Checked before the view is set, as _stack_ast_top - n would otherwise go below zero.
    if (!can_pop(self, n)) return -1;

    Ref view = Ref::borrow(self->_view);
    if (!PyObject_TypeCheck(view.get(), types.ASTListView)) {
        native::err_cannot_convert(view.get(), types.ASTListView);
        return -1;
    }
    auto* v = reinterpret_cast<ASTListViewObject*>(view.get());
    // With 5 nodes on the stack and a body of 2, the bounds are 3 and 5, covering the items at
    // indexes 3 and 4. An empty body gives equal bounds and thus an empty view. The view is
    // reused, so a reductor that keeps it will see later bounds.
    v->_start = static_cast<int32_t>(self->_stack_ast_top - n);
    v->_end = self->_stack_ast_top;

    Ref reductor = Ref::steal(find_reductor(self, prod->_hash));
    if (!reductor) {
        // Only a missing reductor gets the explanation; another failure in the lookup keeps its
        // own text.
        if (PyErr_ExceptionMatches(PyExc_KeyError))
            native::note_raised_by([&] {
                return "No reductor is registered for " +
                       grammar_text::production(production.get(), grammar.Production, types.Symbol) +
                       "; build_parser attaches none: register one with parser[production] = f, or build with "
                       "build_parser_from_attributed.";
            });
        return -1;
    }
    // The spare first slot belongs to the OFFSET flag: the callee may write a self argument there
    // for the time of the call and so avoid copying the arguments.
    PyObject* argv[2] = {nullptr, view.get()};
    Ref node = Ref::steal(PyObject_Vectorcall(reductor.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!node) return -1;
    // None is refused too: its span and error flag are read below.
    if (!native::element_is(node.get(), types.AST)) return refused_result(production.get(), node.get(), false);
    // An error node does not stop the parse. Its records join the parser's errors, the node goes
    // on the stack like any other, and _syntax_error stays as it was.
    if (reinterpret_cast<ASTObject*>(node.get())->_is_error && merge_errors(self, node.get()) < 0)
        return refused_result(production.get(), node.get(), true);
    // Once a syntax error has occurred no more nodes are drawn, as recovery discards stack entries
    // without touching the node list.
    if (!self->base._syntax_error && self->base._draw_parse_tree && draw_reduction(self, head.get(), node.get(), n) < 0)
        return -1;

    // The reductor may have reset the parser: check the depth again.
    if (!can_pop(self, n)) return -1;
    // Popping only lowers the tops and push then writes over the freed slots. With 4 symbols, 5
    // states and a body of 2, this leaves 3 symbols and 3 states until the GOTO push below makes
    // it 4 states.
    self->_stack_top -= static_cast<int32_t>(n);
    if (push(self->_stack, &self->_stack_top, &self->_stack_len, head.get()) < 0) return -1;
    self->_stack_states_top -= static_cast<int32_t>(n);
    self->_stack_ast_top -= static_cast<int32_t>(n);
    if (push(self->_stack_ast, &self->_stack_ast_top, &self->_stack_ast_len, node.get()) < 0) return -1;

    // The state that was current before the body was read; the head is now looked up from there.
    Ref state = top_state(self);
    if (!state) return -1;
    // Placed before the lookups so that tables which go round in circles end with an exception
    // instead of an endless loop in try_parse.
    if (check_progress(self, state.get(), head.get(), symbol) < 0) return -1;
    // The head is looked up in the ACTION table too and must have a SHIFT there before GOTO is
    // read. Tables for this parser therefore need SHIFT entries for nonterminals; without one,
    // recovery starts at the head with the span of its node.
    Found move;
    int r = find_action(self, state.get(), head.get(), &move);
    if (r < 0) return -1;
    if (r) {
        r = kind_of(move, SHIFT);
        if (r < 0) return -1;
    }
    if (!r) return recover(self, head.get(), span_of(node.get())) < 0 ? -1 : 0;
    Ref target = find_goto(self, state.get(), head.get());
    if (!target) return -1;
    if (push(self->_stack_states, &self->_stack_states_top, &self->_stack_states_len, target.get()) < 0) return -1;

    state = top_state(self);
    if (!state) return -1;
    // The token has not been consumed: the same symbol is tried in the state just reached, and the
    // answer decides whether try_parse reduces again, shifts or accepts.
    r = find_action(self, state.get(), symbol, next);
    if (r < 0) return -1;
    if (!r) return recover(self, symbol, token_span) < 0 ? -1 : 0;
    return 1;
}

int accept(BottomUpParserObject* self) {
    ParserObject& p = self->base;
    // Set before anything else, so the input counts as finished even after syntax errors, and
    // try_parse refuses further tokens until a reset.
    p._parsed = 1;
    // After a syntax error the tree is not published: _ast and _parse_tree keep the None that
    // reset gave them.
    if (p._syntax_error) return 0;
    Ref asts = stack_list(self->_stack_ast);
    if (!asts) return -1;
    int32_t top = self->_stack_ast_top;
    if (top < 1 || top > PyList_GET_SIZE(asts.get())) {
        err_index();
        return -1;
    }
    Ref root = Ref::borrow(PyList_GET_ITEM(asts.get(), top - 1));
    if (!native::element_is(root.get(), types.AST)) return -1;
    native::assign(p._ast, std::move(root));
    if (p._draw_parse_tree) {
        Ref nodes = stack_list(p._parse_tree_nodes);
        if (!nodes) return -1;
        Py_ssize_t m = PyList_GET_SIZE(nodes.get());
        // When the input was reduced completely, the node drawn last is the root. With nothing
        // drawn, _parse_tree becomes None.
        Ref last = Ref::borrow(m ? PyList_GET_ITEM(nodes.get(), m - 1) : Py_None);
        // The list is open to scripts; the field holds a node or None.
        if (!native::element_is(last.get(), &ParseTreeNodeType, true)) return -1;
        native::assign(p._parse_tree, std::move(last));
    }
    return 0;
}

}  // namespace

// Handles one token: reductions until none applies, then a shift or an accept. 0 means the token
// was dealt with, which includes being discarded or starting recovery; -1 means an exception is
// set.
int try_parse(ParserObject* base, PyObject* token) {
    auto* self = reinterpret_cast<BottomUpParserObject*>(base);
    if (!native::element_is(token, types.Token)) return -1;
    Ref hold = Ref::borrow(token);
    if (base->_parsed) {
        // Parser.parse explains it: it knows whether this parse accepted before this token.
        PyErr_SetString(PyExc_ValueError, "EOF token already readed");
        return -1;
    }
    Ref symbol = Ref::borrow(reinterpret_cast<ASTObject*>(token)->_symbol);
    if (!native::element_is(symbol.get(), types.Symbol)) {
        if (symbol.get() == Py_None)
            native::note_raised_by([&] {
                return "The token " + token_shown(token) +
                       " has no symbol: the lexer's symbol callback returned None for it, and the parser "
                       "chooses its action by the token's symbol. Return a Symbol for every token a parser "
                       "reads (invalid tokens too); None suits only tokens no parser is given.";
            });
        return -1;
    }
    // Taken before any reductor runs, so an error reported after several reductions still points
    // at the token's original place.
    const Span token_span = span_of(token);

    if (self->_panic_mode) {
        Ref sync = Ref::borrow(self->_current_syncronization_set);
        if (!sync || !PyAnySet_Check(sync.get())) {
            PyErr_Format(PyExc_TypeError, "argument of type '%.200s' is not iterable",
                         sync ? Py_TYPE(sync.get())->tp_name : "NoneType");
            return -1;
        }
        int in = PySet_Contains(sync.get(), symbol.get());
        if (in <= 0) return in;  // outside the set: the token is discarded
        // Unwinds the stacks to a state that can shift this symbol. The token is then not skipped
        // but goes through the normal step below in the same call.
        if (ops_of(self)->_end_recovery_mode(self, symbol.get()) < 0) return -1;
    }

    // The previous step's moments go here, where nothing is borrowed.
    if (TablesRef t(self->native); t.get()) {
        // Restarted without a stamp, which makes check_progress take a fresh one at the first
        // reduction for this token.
        t->moments.restart();
        t->moments.release();
    }

    Ref state = top_state(self);
    if (!state) return -1;
    Found pair;
    int r = find_action(self, state.get(), symbol.get(), &pair);
    if (r < 0) return -1;
    if (!r) return recover(self, symbol.get(), token_span);

    // Each round is one reduction and the token waits meanwhile. If two reductions are due before
    // ";" can be shifted, reduce runs twice and the loop ends when the pair in hand is no longer a
    // REDUCE.
    for (;;) {
        r = kind_of(pair, REDUCE);
        if (r < 0) return -1;
        if (!r) break;
        Found next;
        r = reduce(self, pair, symbol.get(), token_span, &next);
        // 0 means recovery began during the reduction. The token is given up with it and the next
        // one is tested against the synchronisation set.
        if (r <= 0) return r;
        pair = std::move(next);
    }

    r = kind_of(pair, SHIFT);
    if (r < 0) return -1;
    if (r) {
        // Read again, since the reductions have put another state on top.
        state = top_state(self);
        if (!state) return -1;
        // The target is fetched before anything is pushed, so a missing GOTO entry leaves the
        // three stacks as they were.
        Ref target = find_goto(self, state.get(), symbol.get());
        if (!target) return -1;
        // The leaf's position in the node list mirrors the symbol's position on the stack, which
        // is what lets draw_reduction take the last n nodes as children.
        if (!base->_syntax_error && base->_draw_parse_tree) {
            Ref nodes = stack_list(base->_parse_tree_nodes);
            if (!nodes) return -1;
            Ref leaf = Ref::steal(make_node(symbol.get(), token_span.start_line, token_span.start_column,
                                            token_span.end_line, token_span.end_column, default_childrens));
            if (!leaf || PyList_Append(nodes.get(), leaf.get()) < 0) return -1;
        }
        // The three stacks grow together by one entry. reduce and end_recovery_mode pop them in
        // step and depend on that.
        if (push(self->_stack, &self->_stack_top, &self->_stack_len, symbol.get()) < 0 ||
            push(self->_stack_ast, &self->_stack_ast_top, &self->_stack_ast_len, token) < 0 ||
            push(self->_stack_states, &self->_stack_states_top, &self->_stack_states_len, target.get()) < 0)
            return -1;
        return 0;
    }
    r = kind_of(pair, ACCEPT);
    if (r < 0) return -1;
    // A pair whose kind is none of the three ends the step without pushing anything.
    return r ? accept(self) : 0;
}

// ---- panic-mode recovery ----

namespace {

// One key of the plain ACTION table, read once per recovery.
struct PlainEntry {
    // Stays empty when the key has only one element. That is reported only if the symbol is
    // needed, by is_symbol.
    Ref symbol;      // the key's second element
    Ref value;       // the pair the table holds for the key
    Ref index;       // int(state name[1:])
    // Has a meaning only while `fits` is true; on overflow the index object is compared instead.
    int64_t small = 0;
    bool fits = false;  // `small` holds the index
    // Filled when first needed and then reused, since comparing kinds may run script code and the
    // same state can lie on the stack many times.
    int shift = -1;     // kind compared with SHIFT: -1 not yet
};

// Whether state index `state` (an int from the state stack) equals an entry's index.
int same_index(PyObject* state, const PlainEntry& e) {
    // Plain ints are compared as numbers. Anything else, such as an int subclass with its own
    // __eq__, goes through Python equality, which can also return -1.
    if (PyLong_CheckExact(state) && e.fits) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(state, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return v == e.small;
        PyErr_Clear();
    }
    return PyObject_RichCompareBool(state, e.index.get(), Py_EQ);
}

int text_of(PyObject* symbol, std::string* out) {
    // Appends to *out and keeps what is there, so the message can be built in pieces. The text is
    // converted because _symbol may be any object.
    Ref text = Ref::steal(PyObject_Str(reinterpret_cast<SymbolObject*>(symbol)->_symbol));
    if (!text) return -1;
    return native::append_utf8(*out, text.get()) ? 0 : -1;
}

// The key's symbol, which must be a Symbol (a key of one element has none).
bool is_symbol(PyObject* o) {
    if (!o) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return false;
    }
    return native::element_is(o, types.Symbol);
}

}  // namespace

int start_recovery_mode(BottomUpParserObject* self, PyObject* symbol, int32_t start_line, int32_t start_column,
                        int32_t end_line, int32_t end_column) {
    Ref hold = Ref::borrow(symbol);
    if (!is_symbol(symbol)) return -1;
    Ref expected = Ref::steal(PySet_New(nullptr));
    if (!expected) return -1;
    // Set before the table is read. From here on drawing stops and accept publishes no tree; only
    // reset or __init__ takes it back.
    self->base._syntax_error = 1;

    Ref table = Ref::borrow(self->_action_table);
    if (!table || !PyDict_Check(table.get())) {
        native::err_none_iterable();
        return -1;
    }
    // The keys and pairs, held: reading a key and comparing may run script code, which may
    // change the table. Each key is then read once, in the table's order.
    std::vector<PlainEntry> entries;
    {
        // Two passes: PyDict_Next must not be mixed with code that can change the dict, so first
        // only references are collected, and the conversions that may run script code come after.
        std::vector<std::pair<Ref, Ref>> items;
        items.reserve(static_cast<size_t>(PyDict_GET_SIZE(table.get())));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(table.get(), &pos, &k, &v)) items.emplace_back(Ref::borrow(k), Ref::borrow(v));
        entries.reserve(items.size());
        for (auto& [key, value] : items) {
            PlainEntry e;
            e.value = std::move(value);
            PyObject* k = key.get();
            if (k == Py_None) {
                native::err_none_subscript();
                return -1;
            }
            if (!PyTuple_CheckExact(k)) {
                native::err_expected("tuple", k);
                return -1;
            }
            if (PyTuple_GET_SIZE(k) == 0) {
                PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                return -1;
            }
            e.index = Ref::steal(state_index(PyTuple_GET_ITEM(k, 0)));
            if (!e.index) return -1;
            if (PyTuple_GET_SIZE(k) > 1) e.symbol = Ref::borrow(PyTuple_GET_ITEM(k, 1));
            int overflow = 0;
            // On overflow this returns -1 with the flag set and no exception, while a failure
            // returns -1 with an exception. The double test also lets a genuine index of -1
            // through.
            e.small = PyLong_AsLongLongAndOverflow(e.index.get(), &overflow);
            if (e.small == -1 && PyErr_Occurred()) return -1;
            e.fits = !overflow;
            // Expected: the terminals with any action in the state on top.
            Ref top = top_state(self);
            // Read anew for each key, because converting the key before it may have run script
            // code that changed the stack.
            if (!top) return -1;
            int m = same_index(top.get(), e);
            if (m < 0) return -1;
            if (m) {
                if (!is_symbol(e.symbol.get())) return -1;
                // Nonterminals have actions in this table as well, but a reader of the message can
                // only supply tokens, so just terminals are listed.
                if (reinterpret_cast<SymbolObject*>(e.symbol.get())->_is_terminal &&
                    PySet_Add(expected.get(), e.symbol.get()) < 0)
                    return -1;
            }
            entries.push_back(std::move(e));
        }
    }

    // Gives, for example: Unexpected symbol ")"; expected {id, (}. The order follows the iteration
    // of the set, so it should not be relied on. With nothing expected the text ends in set(), as
    // Python writes an empty set.
    std::string message = "Unexpected symbol \"";
    if (text_of(symbol, &message) < 0) return -1;
    message += "\"; expected ";
    if (PySet_GET_SIZE(expected.get()) == 0) {
        message += "set()";
    } else {
        message += "{";
        Ref it = Ref::steal(PyObject_GetIter(expected.get()));
        if (!it) return -1;
        bool first = true;
        while (Ref s = Ref::steal(PyIter_Next(it.get()))) {
            if (!first) message += ", ";
            first = false;
            if (text_of(s.get(), &message) < 0) return -1;
        }
        if (PyErr_Occurred()) return -1;
        message += "}";
    }
    // The text was gathered as UTF-8 bytes. Strict decoding raises an error for invalid bytes
    // instead of replacing them.
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict"));
    if (!msg) return -1;
    Ref record = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(types.SyntaxError), "Oiiii", msg.get(),
                                                  start_line, start_column, end_line, end_column));
    if (!record) return -1;
    Ref errors = Ref::borrow(self->base._errors);
    if (!errors || !PySet_Check(errors.get())) {
        native::err_none_attribute("add");
        return -1;
    }
    // Being a set, it keeps equal records once and has no order; the position is carried by the
    // record itself.
    if (PySet_Add(errors.get(), record.get()) < 0) return -1;

    // Switched on only after the record is stored, so a failure up to this point does not leave
    // the parser discarding tokens.
    self->_panic_mode = 1;
    Ref sync = Ref::steal(PySet_New(nullptr));
    if (!sync) return -1;
    // The field receives the set while it is still empty, and the local reference goes on filling
    // the same object.
    native::assign_borrowed(self->_current_syncronization_set, sync.get());

    // Synchronisation: the terminals that some state on the stack shifts. Keys grouped by
    // state index, so each stack position visits only its own keys (in table order).
    std::unordered_map<int64_t, std::vector<size_t>> by_index;
    // (A key whose index exceeds 64 bits can only equal an equally unusual state.)
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].fits) by_index[entries[i].small].push_back(i);
    // Three keys with the indexes 0, 2, 0 are grouped as 0: {0, 2} and 2: {1}. One vector is
    // reused for all stack positions to save allocations.
    std::vector<size_t> scan;
    // The stack is read afresh at each position: comparing a kind or a state may run script
    // code, which may change it.
    for (int32_t pos = 0; pos < self->_stack_states_top; ++pos) {
        Ref states = stack_list(self->_stack_states);
        if (!states) return -1;
        // The list can be shorter than the top says after script code has run, so the bound is
        // tested at each position.
        if (pos >= PyList_GET_SIZE(states.get())) {
            err_index();
            return -1;
        }
        Ref state = Ref::borrow(PyList_GET_ITEM(states.get(), pos));
        scan.clear();
        int overflow = 0;
        long long v = PyLong_CheckExact(state.get()) ? PyLong_AsLongLongAndOverflow(state.get(), &overflow) : 0;
        // The common case: an exact int that fits 64 bits finds its keys by hash. A state without
        // any key leaves `scan` empty and adds nothing.
        if (PyLong_CheckExact(state.get()) && !overflow) {
            if (v == -1 && PyErr_Occurred()) return -1;
            auto f = by_index.find(v);
            if (f != by_index.end()) scan = f->second;
        } else {
            // An unusual state object: compare it with every key, in table order.
            PyErr_Clear();
            for (size_t i = 0; i < entries.size(); ++i) {
                int m = same_index(state.get(), entries[i]);
                if (m < 0) return -1;
                if (m) scan.push_back(i);
            }
        }
        for (size_t i : scan) {
            PlainEntry& e = entries[i];
            // Checked here because the keys of states other than the top one were collected
            // without looking at their symbol.
            if (!is_symbol(e.symbol.get())) return -1;
            // Heads also have SHIFT entries, but the set is compared with the symbols of incoming
            // tokens.
            if (!reinterpret_cast<SymbolObject*>(e.symbol.get())->_is_terminal) continue;
            if (e.shift < 0) {
                if (!PyTuple_CheckExact(e.value.get())) {
                    native::err_expected("tuple", e.value.get());
                    return -1;
                }
                if (PyTuple_GET_SIZE(e.value.get()) < 1) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return -1;
                }
                // No entry is passed, as the pair comes from the plain table and has no native
                // entry that could remember its kind.
                e.shift = kind_equals(PyTuple_GET_ITEM(e.value.get(), 0), SHIFT, nullptr);
                if (e.shift < 0) return -1;
            }
            // The set is the union over the whole stack: if state 0 shifts "(" and state 3 above
            // it shifts ";", either token ends the recovery.
            if (e.shift && PySet_Add(sync.get(), e.symbol.get()) < 0) return -1;
        }
    }
    return 0;
}

int end_recovery_mode(BottomUpParserObject* self, PyObject* symbol) {
    Ref hold = Ref::borrow(symbol);
    Ref sync = Ref::steal(PySet_New(nullptr));
    if (!sync) return -1;
    // A new set is installed instead of emptying the old one, so a script that kept the old set
    // still sees what the recovery waited for.
    native::assign(self->_current_syncronization_set, std::move(sync));
    self->_panic_mode = 0;
    bump_epoch(self);
    // Pops until the state on top shifts the symbol. With states 0, 4, 7, where only 4 shifts ";",
    // state 7 goes together with one symbol and one node, and 4 stays for try_parse to continue
    // from. Since try_parse calls this for symbols in the set, which was gathered from these
    // states, such a state is normally there.
    while (self->_stack_states_top > 0) {
        Ref state = top_state(self);
        if (!state) return -1;
        // The plain table is keyed by state name, so the name is rebuilt from the index: 7 becomes
        // "I7", looked up as ("I7", symbol).
        Ref digits = Ref::steal(PyObject_Str(state.get()));
        if (!digits) return -1;
        Ref name = Ref::steal(PyUnicode_FromFormat("I%U", digits.get()));
        if (!name) return -1;
        Ref key = Ref::steal(PyTuple_Pack(2, name.get(), symbol));
        if (!key) return -1;
        // Fetched and held in each round, because comparing keys or kinds may run script code that
        // replaces the table.
        Ref table = Ref::borrow(self->_action_table);
        if (!table || !PyDict_Check(table.get())) {
            native::err_none_subscript();
            return -1;
        }
        // This variant reports errors raised by hashing or comparing, where the plain
        // PyDict_GetItem would swallow them. A missing key gives null without an exception, and
        // the state is popped.
        PyObject* found = PyDict_GetItemWithError(table.get(), key.get());
        if (!found && PyErr_Occurred()) return -1;
        if (found) {
            // The dict only lends the pair, and kind_equals may run code that removes it.
            Ref pair = Ref::borrow(found);
            if (!PyTuple_CheckExact(pair.get())) {
                native::err_expected("tuple", pair.get());
                return -1;
            }
            if (PyTuple_GET_SIZE(pair.get()) < 1) {
                PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                return -1;
            }
            int shift = kind_equals(PyTuple_GET_ITEM(pair.get(), 0), SHIFT, nullptr);
            if (shift < 0) return -1;
            // A REDUCE or ACCEPT on the symbol is not enough; the search goes on below, matching
            // how the synchronisation set was gathered.
            if (shift) break;
        }
        // The bottom state has no symbol or node of its own, so these two tops can reach 0 while a
        // state is still left, hence the guards.
        if (self->_stack_ast_top > 0) --self->_stack_ast_top;
        if (self->_stack_top > 0) --self->_stack_top;
        if (--self->_stack_states_top == 0) break;
    }
    return 0;
}

}  // namespace parser_detail
