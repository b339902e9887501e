// The fifteen reductors that build the regex syntax tree from the parser's list view.
#define VANTREL_QUELMOR_MODULE
#include "vantrel/regex/quelmor.hpp"
#include "native/sets.hpp"

using native::Ref;

namespace quelmor_detail {
namespace {

// The reductor's one argument, read item by item.
struct View {
    // Borrowed pointer: the view takes no reference, so it is usable only while the reductor's
    // argument is alive.
    ASTListViewObject* v;

    int32_t size() const { return v->ops->_size(v); }

    // Item `i`, which must be an instance of `cls` (any AST when nullptr).
    Ref get(int32_t i, PyTypeObject* cls = nullptr) const {
        // The list view hands back a new reference, which the Ref takes over and drops on every
        // early return.
        Ref item = Ref::steal(v->ops->_get(v, i));
        // Callers turn an empty Ref straight into a nullptr return without setting an error, so
        // they rely on _get or element_is having raised one.
        if (!item || (cls && !native::element_is(item.get(), cls))) return Ref();
        return item;
    }
};

// Fills `out` only on success; on false the view's pointer is still uninitialised and must not be
// read.
bool bind_view(PyObject* arg, View* out) {
    if (!native::check_instance(arg, types.ASTListView, "asts", false)) return false;
    out->v = as<ASTListViewObject>(arg);
    return true;
}

ASTObject* node(const Ref& r) { return as<ASTObject>(r.get()); }

// Order is start line, start column, end line, end column. A start node covering 1:3 to 1:4 and an
// end node covering 1:7 to 1:8 give {1, 3, 1, 8}. Passing the same node twice copies its own span.
// The casts are unchecked, so both items must already be AST objects.
void span_of(const Ref& start, const Ref& end, int32_t* span) {
    span[0] = node(start)->_start_line;
    span[1] = node(start)->_start_column;
    span[2] = node(end)->_end_line;
    span[3] = node(end)->_end_column;
}

// A plain test that accepts subclasses and raises nothing, so it suits choosing between branches.
// Use native::element_is where a mismatch has to end the reduction.
bool is_a(const Ref& o, PyTypeObject* t) { return PyObject_TypeCheck(o.get(), t); }

// The result is borrowed from the token; wrap it in Ref::borrow if it has to outlive the token.
PyObject* token_text(const Ref& token) { return field(as<TokenObject>(token.get())->_text); }

// Declares `view` in the calling function and may return from it, so it belongs at the top of a
// function that returns a pointer.
#define READ_VIEW(arg)                           \
    View view;                                   \
    if (!bind_view(arg, &view)) return nullptr;

PyObject* single_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    return view.get(0, &RegexASTType).release();
}

// Flattens left-recursive input into one node. For `abc`, the first call gets a and b and builds a
// node holding [a, b]; the second gets that node and c, appends in place and returns the same
// node. The left operand is therefore mutated, not copied.
PyObject* concatenation_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0), a1;
    if (!a0 || !(a1 = view.get(1))) return nullptr;
    if (is_a(a0, &ConcatenationASTType)) {
        Ref sequence = Ref::borrow(field(as<ConcatenationASTObject>(a0.get())->_sequence));
        // Checked first because PyList_Append answers a non-list with a SystemError instead of
        // this attribute error.
        if (!PyList_Check(sequence.get())) {
            native::err_none_attribute("append");
            return nullptr;
        }
        if (PyList_Append(sequence.get(), a1.get()) < 0) return nullptr;
        return a0.release();
    }
    Ref symbol_class = global(NATIVE_STR("Symbol"));
    if (!symbol_class) return nullptr;
    Ref symbol = Ref::steal(PyObject_CallOneArg(symbol_class.get(), NATIVE_STR("CONCATENATION")));
    Ref sequence = Ref::steal(list_of({a0.get(), a1.get()}));
    if (!symbol || !sequence) return nullptr;
    int32_t span[4];
    span_of(a0, a1, span);
    return new_concatenation(sequence.get(), symbol.get(), span);
}

// An escape token yields only the character at index 1 of its text, so `\*` becomes `*`. It is
// taken literally: `\n` gives the letter n here. Other tokens pass their whole text on.
PyObject* char_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, types.Token);
    if (!a0) return nullptr;
    Ref kind = Ref::borrow(field(as<TokenObject>(a0.get())->_type));
    // Three-way result: negative means the comparison itself failed, and must be caught before the
    // value is used as a condition.
    int is_escape = kind_is(kind.get(), NATIVE_STR("ESCAPE_CHAR"));
    if (is_escape < 0) return nullptr;
    Ref text = Ref::borrow(token_text(a0));
    // Text shorter than two characters makes PySequence_GetItem raise IndexError and return null,
    // which the next check passes on. `text` may have been moved from here, so don't read it
    // afterwards.
    Ref ch = is_escape ? Ref::steal(PySequence_GetItem(text.get(), 1)) : std::move(text);
    if (!ch) return nullptr;
    int32_t span[4];
    span_of(a0, a0, span);
    return new_char(ch.get(), span);
}

PyObject* re_constant_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, types.Token);
    if (!a0) return nullptr;
    int32_t span[4];
    span_of(a0, a0, span);
    return new_constant(token_text(a0), span);
}

// One body serves the three postfix operators; the node type is fixed at compile time by the table
// entry. Item 1, the operator, only supplies the end of the span.
template <PyTypeObject* Cls>
PyObject* closure_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, &RegexASTType), a1;
    if (!a0 || !(a1 = view.get(1))) return nullptr;
    int32_t span[4];
    span_of(a0, a1, span);
    return new_closure(Cls, a0.get(), span);
}

// Item 1, between the operands, is never read. No span is computed here; the constructor receives
// just the two operands.
PyObject* union_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, &RegexASTType), a2;
    if (!a0 || !(a2 = view.get(2, &RegexASTType))) return nullptr;
    return new_or(a0.get(), a2.get());
}

// Returns the inner node itself, so grouping leaves no node of its own and the inner span is not
// widened to cover the delimiters.
PyObject* group_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    return view.get(1, &RegexASTType).release();
}

// Reads the bounds and the closing brace of a repetition: a2, a4 and a5.
bool repeat_parts(const View& view, Ref* min, Ref* max, Ref* close) {
    // For `a{2,3}` item 2 is the string 2, item 4 the string 3 and item 5 the brace; items 1 and 3
    // are skipped. Evaluation stops at the first failure, leaving the later outputs empty. The
    // bounds stay strings and are not compared.
    return (*min = view.get(2, &StringASTType)) && (*max = view.get(4, &StringASTType)) && (*close = view.get(5));
}

PyObject* repeat_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, &RegexASTType), min, max, close;
    if (!a0 || !repeat_parts(view, &min, &max, &close)) return nullptr;
    int32_t span[4];
    span_of(a0, close, span);
    return new_repeat(a0.get(), min.get(), max.get(), span);
}

PyObject* repeat_re_constant_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, types.Token), min, max, close;
    if (!a0 || !repeat_parts(view, &min, &max, &close)) return nullptr;
    int32_t span[4];
    // The constant is built with the token's own span before the array is refilled with the wider
    // span of the whole repetition.
    span_of(a0, a0, span);
    Ref constant = Ref::steal(new_constant(token_text(a0), span));
    if (!constant) return nullptr;
    span_of(a0, close, span);
    return new_repeat(constant.get(), min.get(), max.get(), span);
}

PyObject* char_set_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref a0 = view.get(0, types.Token);
    if (!a0) return nullptr;
    // Three items, as in `[ab]`, mean a plain set, returned unchanged. Any other count is read as
    // the negated form, as in `[^ab]`, where the set is item 2.
    if (view.size() == 3) return view.get(1, &RegexASTType).release();
    Ref a2 = view.get(2, &RegexASTType);
    if (!a2) return nullptr;
    int32_t span[4];
    span_of(a0, a2, span);
    return new_complement(a2.get(), span);
}

PyObject* char_set_sequence_atom_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    if (view.size() == 1) {
        // Read without a class because a lone item may be either a token or a CharAST; the
        // branches below check which.
        Ref a0 = view.get(0);
        if (!a0) return nullptr;
        int32_t span[4];
        span_of(a0, a0, span);
        if (is_a(a0, types.Token)) {
            // PySet_New iterates over the text, so each character becomes a member and duplicates
            // collapse: `aab` gives {a, b}.
            Ref chars = Ref::steal(PySet_New(token_text(a0)));
            if (!chars) return nullptr;
            Ref set = Ref::steal(new_explicit_set(span));
            if (!set) return nullptr;
            native::assign(as<CharSetExplicitASTObject>(set.get())->_char_set, std::move(chars));
            return set.release();
        }
        if (!native::element_is(a0.get(), &CharASTType)) return nullptr;
        Ref set = Ref::steal(new_explicit_set(span));
        if (!set) return nullptr;
        Ref ch = Ref::borrow(field(as<CharASTObject>(a0.get())->_char));
        // Viewing the table as the explicit-set one is valid only because new_explicit_set has
        // just created this node.
        auto* ops = reinterpret_cast<const CharSetExplicitASTOps*>(node(set)->ops);
        if (ops->_add_char(node(set), ch.get()) < 0) return nullptr;
        return set.release();
    }
    // Three items form a range such as `a-z`. The middle token is only type-checked, and the order
    // of the two ends is not examined here.
    Ref a1 = view.get(1, types.Token), a0, a2;
    if (!a1 || !(a0 = view.get(0, &CharASTType)) || !(a2 = view.get(2, &CharASTType))) return nullptr;
    return new_range(a0.get(), a2.get());
}

// Adds the characters of `from` to `into` and moves `into`'s end to `from`'s end.
PyObject* merge(PyObject* into, PyObject* from, PyObject* result) {
    Ref target = Ref::borrow(field(as<CharSetExplicitASTObject>(into)->_char_set));
    Ref source = Ref::borrow(field(as<CharSetExplicitASTObject>(from)->_char_set));
    if (!PyAnySet_Check(target.get())) {
        native::err_none_attribute("update");
        return nullptr;
    }
    if (native::set_update(target.get(), source.get()) < 0) return nullptr;
    as<ASTObject>(into)->_end_line = as<ASTObject>(from)->_end_line;
    as<ASTObject>(into)->_end_column = as<ASTObject>(from)->_end_column;
    // `result` is separate from `into` because the set being widened may be the tail of a chain,
    // while the caller must get the whole chain back.
    return Py_NewRef(result);
}

// Links nest to the left: `left` may itself be a chain, and `right` becomes the new tail in _next.
PyObject* chain(const Ref& left, const Ref& right) {
    Ref symbol = global(NATIVE_STR("CHAR_SET_SEQUENCE"));
    if (!symbol) return nullptr;
    int32_t span[4];
    span_of(left, right, span);
    Ref link = Ref::steal(new_char_set(symbol.get(), span));
    if (!link) return nullptr;
    native::assign_borrowed(as<CharSetASTObject>(link.get())->_preceding, left.get());
    native::assign_borrowed(as<CharSetASTObject>(link.get())->_next, right.get());
    return link.release();
}

// Folds atoms left to right, merging neighbouring explicit sets and chaining the rest. For
// `a-zbc0-9`: the range and {b} form a link; {c} merges into its tail, giving {b, c}; the range
// 0-9 then starts a new link whose _preceding is the earlier one.
PyObject* char_set_sequence_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    Ref l = view.get(0), r;
    if (!l || !(r = view.get(1))) return nullptr;
    auto read_as = [](const Ref& o, PyTypeObject* t) { return native::element_is(o.get(), t); };
    if (is_a(l, &CharSetExplicitASTType)) {
        if (is_a(r, &CharSetExplicitASTType)) return merge(l.get(), r.get(), l.get());
        return read_as(r, &CharRangeASTType) ? chain(l, r) : nullptr;
    }
    if (is_a(l, &CharRangeASTType)) return read_as(r, &CharSetASTType) ? chain(l, r) : nullptr;
    if (!read_as(l, &CharSetASTType)) return nullptr;
    // Left is now neither an explicit set nor a range, so it is a link. Only its tail can absorb
    // the new atom; explicit sets further back are left alone.
    Ref next = Ref::borrow(field(as<CharSetASTObject>(l.get())->_next));
    if (is_a(next, &CharSetExplicitASTType)) {
        if (is_a(r, &CharSetExplicitASTType)) return merge(next.get(), r.get(), l.get());
        return read_as(r, &CharRangeASTType) ? chain(l, r) : nullptr;
    }
    if (is_a(r, &CharSetExplicitASTType)) return chain(l, r);
    return read_as(r, &CharRangeASTType) ? chain(l, r) : nullptr;
}

// Builds a bound one character at a time: for `12` the first call makes the string 1, and the
// second extends that same node to 12 and returns it.
PyObject* string_ast_reductor(PyObject* const* args) {
    READ_VIEW(args[0]);
    if (view.size() == 1) {
        Ref a0 = view.get(0, &CharASTType);
        if (!a0) return nullptr;
        Ref ch = Ref::borrow(field(as<CharASTObject>(a0.get())->_char));
        return new_string(ch.get(), node(a0)->_start_line, node(a0)->_start_column);
    }
    Ref a0 = view.get(0, &StringASTType), a1;
    if (!a0 || !(a1 = view.get(1, &CharASTType))) return nullptr;
    // A reference to the node's slot, so the assignments below change the node itself.
    PyObject*& string = as<StringASTObject>(a0.get())->_string;
    Ref ch = Ref::borrow(field(as<CharASTObject>(a1.get())->_char));
    if (string && PyUnicode_CheckExact(string) && PyUnicode_CheckExact(ch.get())) {
        // Appending in place while the bound holds the only reference keeps a long bound linear.
        PyObject* text = string;
        // The slot must give up its reference before the append, or the string would have two
        // owners and be copied. None keeps the slot valid meanwhile, and stays there if the append
        // fails.
        string = native::none_ref();
        // On failure PyUnicode_Append releases the old string and sets `text` to null, so nothing
        // is left to free.
        PyUnicode_Append(&text, ch.get());
        if (!text) return nullptr;
        native::assign(string, Ref::steal(text));
        return a0.release();
    }
    // Slower path for a missing string or a str subclass: ordinary addition builds a new object
    // and raises its own error if the types don't add.
    Ref joined = Ref::steal(PyNumber_Add(field(string), ch.get()));
    if (!joined) return nullptr;
    native::assign(as<StringASTObject>(a0.get())->_string, std::move(joined));
    return a0.release();
}

using native::FunctionSpec;

// Every entry takes one argument, `asts`, so only the Python name, the function and the declared
// return type vary.
#define REDUCTOR(name, fn, returns) FunctionSpec{name, nullptr, nullptr, {"asts"}, 1, {"ASTListView"}, returns, fn}

const FunctionSpec kReductors[] = {
    REDUCTOR("single_ast_reductor", single_ast_reductor, "RegexAST"),
    REDUCTOR("concatenation_ast_reductor", concatenation_ast_reductor, "RegexAST"),
    REDUCTOR("char_ast_reductor", char_ast_reductor, "RegexAST"),
    REDUCTOR("re_constant_ast_reductor", re_constant_ast_reductor, "RegexAST"),
    REDUCTOR("kleene_ast_reductor", closure_reductor<&KleeneStarASTType>, "RegexAST"),
    REDUCTOR("positive_closure_ast_reductor", closure_reductor<&PositiveClosureASTType>, "RegexAST"),
    REDUCTOR("optional_ast_reductor", closure_reductor<&OptionalASTType>, "RegexAST"),
    REDUCTOR("union_ast_reductor", union_ast_reductor, "RegexAST"),
    REDUCTOR("group_ast_reductor", group_ast_reductor, "RegexAST"),
    REDUCTOR("repeat_ast_reductor", repeat_ast_reductor, "RegexAST"),
    REDUCTOR("repeat_re_constant_ast_reductor", repeat_re_constant_ast_reductor, "RegexAST"),
    REDUCTOR("char_set_ast_reductor", char_set_ast_reductor, "RegexAST"),
    REDUCTOR("char_set_sequence_atom_ast_reductor", char_set_sequence_atom_ast_reductor, "RegexAST"),
    REDUCTOR("char_set_sequence_ast_reductor", char_set_sequence_ast_reductor, "RegexAST"),
    REDUCTOR("string_ast_reductor", string_ast_reductor, "AST"),
};

}  // namespace

// Stops at the first failure with -1; functions added before it are not removed from the module.
int add_reductors(PyObject* module) {
    for (const FunctionSpec& spec : kReductors)
        if (add_module_function(module, &spec) < 0) return -1;
    return 0;
}

}  // namespace quelmor_detail
