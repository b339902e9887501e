// The regex grammar and its LALR(1) parser, and the regex lexer.
#define VANTREL_QUELMOR_MODULE
#include "vantrel/regex/quelmor.hpp"
#include "native/sets.hpp"

using native::Ref;

namespace quelmor_detail {
namespace {

// Sets up regex parsing from two sides: a table of productions that becomes a parser, and word
// lists that become a lexer. Grammar symbols, reductors and token kinds are stored here only as
// names and looked up in the namespace on each build, so a rebound name takes effect at the next
// build. The two builders share the lookup helpers but no state, and neither calls the other. A
// failed step yields null, which passes up and drops the objects made so far.
struct Production {
    const char* head;
    std::vector<const char*> body;
    const char* reductor;
};

// Precedence comes from the nesting of heads: in a|bc* the star binds to c as an ATOM, b and c*
// then join as an RE, and the union is made last as a REGEX. Left recursion groups a|b|c as
// (a|b)|c. REPEAT takes a CHAR, group, constant or set but no general ATOM, so a{2,3} parses and
// a*{2,3} does not, while (a*){2,3} does. Both bounds need at least one CHAR, and a set holds only
// CHARs and ranges, so [\d] has no derivation.
const Production kProductions[] = {
    {"REGEX", {"RE"}, "single_ast_reductor"},
    {"REGEX", {"REGEX", "re_or", "RE"}, "union_ast_reductor"},
    {"RE", {"ATOM"}, "single_ast_reductor"},
    {"RE", {"RE", "ATOM"}, "concatenation_ast_reductor"},
    {"ATOM", {"CHAR"}, "single_ast_reductor"},
    {"ATOM", {"re_constant"}, "re_constant_ast_reductor"},
    {"ATOM", {"RE_GROUP"}, "single_ast_reductor"},
    {"ATOM", {"REPEAT"}, "single_ast_reductor"},
    {"ATOM", {"CHAR_SET"}, "single_ast_reductor"},
    {"ATOM", {"ATOM", "re_kleene_star"}, "kleene_ast_reductor"},
    {"ATOM", {"ATOM", "re_positive_closure"}, "positive_closure_ast_reductor"},
    {"ATOM", {"ATOM", "re_optional"}, "optional_ast_reductor"},
    {"STRING", {"CHAR"}, "string_ast_reductor"},
    {"STRING", {"STRING", "CHAR"}, "string_ast_reductor"},
    {"CHAR", {"re_char"}, "char_ast_reductor"},
    {"CHAR", {"re_escape_char"}, "char_ast_reductor"},
    {"RE_GROUP", {"re_lp", "REGEX", "re_rp"}, "group_ast_reductor"},
    {"REPEAT", {"CHAR", "re_lb", "STRING", "re_com", "STRING", "re_rb"}, "repeat_ast_reductor"},
    {"REPEAT", {"RE_GROUP", "re_lb", "STRING", "re_com", "STRING", "re_rb"}, "repeat_ast_reductor"},
    {"REPEAT", {"re_constant", "re_lb", "STRING", "re_com", "STRING", "re_rb"}, "repeat_re_constant_ast_reductor"},
    {"REPEAT", {"CHAR_SET", "re_lb", "STRING", "re_com", "STRING", "re_rb"}, "repeat_ast_reductor"},
    {"CHAR_SET", {"re_lc", "CHAR_SET_SEQUENCE", "re_rc"}, "char_set_ast_reductor"},
    {"CHAR_SET", {"re_lc", "re_accent", "CHAR_SET_SEQUENCE", "re_rc"}, "char_set_ast_reductor"},
    {"CHAR_SET_SEQUENCE", {"CHAR_SET_SEQUENCE_ATOM"}, "single_ast_reductor"},
    {"CHAR_SET_SEQUENCE", {"CHAR_SET_SEQUENCE", "CHAR_SET_SEQUENCE_ATOM"}, "char_set_sequence_ast_reductor"},
    {"CHAR_SET_SEQUENCE_ATOM", {"CHAR"}, "char_set_sequence_atom_ast_reductor"},
    {"CHAR_SET_SEQUENCE_ATOM", {"CHAR", "re_minus", "CHAR"}, "char_set_sequence_atom_ast_reductor"},
};

Ref named(const char* name) {
    Ref text = Ref::steal(PyUnicode_InternFromString(name));
    return text ? global(text.get()) : Ref();
}

// A token kind: an attribute of the namespace's ReTokenType, read now.
Ref kind(const char* member) {
    Ref kinds = named("ReTokenType");
    return kinds ? Ref::steal(PyObject_GetAttrString(kinds.get(), member)) : Ref();
}

// Registers the words of one kind with the lexer.
bool add_kind(BaseLexerObject* lexer, int32_t priority, const char* member, PyObject* words) {
    Ref value = kind(member);
    if (!value) return false;
    Ref automaton = Ref::steal(get_words_automaton_with_value(words, value.get(), 1));
    if (!automaton) return false;
    Ref type_ = kind(member);
    return type_ && lexer->ops->_add_token(lexer, priority, type_.get(), automaton.get()) == 0;
}

Ref word_list(std::initializer_list<const char*> words) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return Ref();
    for (const char* w : words) {
        Ref text = Ref::steal(PyUnicode_FromString(w));
        if (!text || PyList_Append(list.get(), text.get()) < 0) return Ref();
    }
    return list;
}

// The keys of a namespace dict, as a new set.
Ref keys_of(const char* name) {
    // Iterating a dict gives its keys, and the set is a fresh one, so a caller may change it
    // without touching the namespace's table.
    Ref table = named(name);
    return table ? Ref::steal(PySet_New(table.get())) : Ref();
}

}  // namespace

BottomUpParserObject* build_quelmor() {
    Ref start = named("REGEX");
    if (!start) return nullptr;
    Ref g = Ref::steal(PyObject_CallOneArg(obj(grammars.AttributedGrammar), start.get()));
    if (!g) return nullptr;
    // Calling a Python type can return an object of another class, for instance through its
    // __new__, so the class is checked before the pointer is cast to the native layout.
    if (!PyObject_TypeCheck(g.get(), grammars.AttributedGrammar)) {
        native::err_cannot_convert(g.get(), grammars.AttributedGrammar);
        return nullptr;
    }
    auto* grammar = as<AttributedGrammarObject>(g.get());
    for (const Production& p : kProductions) {
        Ref head = named(p.head);
        if (!head) return nullptr;
        Ref body = Ref::steal(PyList_New(0));
        if (!body) return nullptr;
        for (const char* s : p.body) {
            Ref symbol = named(s);
            if (!symbol || PyList_Append(body.get(), symbol.get()) < 0) return nullptr;
        }
        Ref reductor = named(p.reductor);
        if (!reductor) return nullptr;
        auto* ops = reinterpret_cast<const AttributedGrammarOps*>(grammar->base.ops);
        // Only success matters here: the temporary Ref releases the returned object at once, and
        // null means the production was refused.
        if (!Ref::steal(ops->_add_attributed_production(grammar, head.get(), body.get(), reductor.get())))
            return nullptr;
    }
    // The grammar pointer is borrowed from g, which keeps it alive until the parser is built; a
    // null result passes through to the caller.
    return build_merrow_from_attributed(grammar);
}

BaseLexerObject* build_regex_lexer() {
    Ref callback = named("get_symbol_function");
    if (!callback) return nullptr;
    PyObject* empty = NATIVE_STR("EMPTY");
    Ref alphabet = Ref::steal(PySet_New(nullptr));
    if (!alphabet) return nullptr;
    // The alphabet is still empty here and no transition is added, so this automaton moves on no
    // character.
    Ref ignore = Ref::steal(PyObject_CallFunctionObjArgs(obj(automata.DFA), empty, empty, alphabet.get(), nullptr));
    if (!ignore) return nullptr;
    Ref lexer_obj =
        Ref::steal(PyObject_CallFunctionObjArgs(obj(BaseLexerType), callback.get(), ignore.get(), nullptr));
    if (!lexer_obj) return nullptr;
    if (!PyObject_TypeCheck(lexer_obj.get(), BaseLexerType)) {
        native::err_cannot_convert(lexer_obj.get(), BaseLexerType);
        return nullptr;
    }
    auto* lexer = as<BaseLexerObject>(lexer_obj.get());

    // The ordinary characters: printable minus the symbol and operator texts, minus ".".
    Ref chars = named("printable");
    if (!chars || !(chars = Ref::steal(PySet_New(chars.get())))) return nullptr;
    Ref specials = keys_of("symbols_by_text");
    Ref operators = keys_of("operatos_by_text");
    // The operator texts are merged into specials, which from here on holds both tables' keys.
    if (!specials || !operators || native::set_update(specials.get(), operators.get()) < 0) return nullptr;
    Ref ordinary = Ref::steal(PyNumber_Subtract(chars.get(), specials.get()));
    // The dot is taken out because it is registered below as a constant; discarding it is no error
    // when it is already absent.
    if (!ordinary || PySet_Discard(ordinary.get(), NATIVE_STR(".")) < 0) return nullptr;
    Ref char_words = Ref::steal(PySequence_List(ordinary.get()));
    if (!char_words) return nullptr;

    Ref constants = word_list({"\\d", "\\D", "\\s", "\\S", "\\w", "\\W", "."});
    // The exclusion above reads the namespace's tables, while these words are spelt out here, so
    // the two must agree: a character in a table but in none of these lists would belong to no
    // kind unless escaped.
    Ref operator_words = word_list({"*", "+", "|", "?", "^"});
    Ref symbol_words = word_list({"(", ")", "[", "]", "-", "{", "}", ","});
    // Each operator and symbol above has its escaped form here, and so has the dot; a new one
    // needs an entry too if patterns are to match it literally.
    Ref escapes = word_list({"\\(", "\\)", "\\[", "\\]", "\\{", "\\}", "\\-", "\\*", "\\+", "\\?", "\\^", "\\|",
                             "\\.", "\\,"});
    if (!constants || !operator_words || !symbol_words || !escapes) return nullptr;
    // The chain stops at the first kind that fails, and the partly filled lexer is then released
    // with lexer_obj.
    if (!add_kind(lexer, 1, "CHAR", char_words.get()) || !add_kind(lexer, 2, "CONSTANT_RE", constants.get()) ||
        !add_kind(lexer, 3, "OPERATOR", operator_words.get()) || !add_kind(lexer, 4, "SYMBOL", symbol_words.get()) ||
        !add_kind(lexer, 5, "ESCAPE_CHAR", escapes.get()))
        return nullptr;
    if (lexer->ops->initialize(lexer) < 0) return nullptr;
    // Ownership passes to the caller only here, after all five kinds are registered and
    // initialisation has succeeded.
    return as<BaseLexerObject>(lexer_obj.release());
}

}  // namespace quelmor_detail
