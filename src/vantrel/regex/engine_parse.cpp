// One regex compilation: scan, parse, check and translate the text through the four shared
// load-time objects, then determinise and minimise. Every exit leaves them clean.
#include "native/exclusive.hpp"
#include "native/gc.hpp"
#include "native/notes.hpp"
#include "vantrel/regex/engine_internal.hpp"
#include "vantrel/parser/stelmark.hpp"

namespace engine {

namespace {

// The shared objects carry one compilation's state: one compilation at a time. Another
// thread waits; a compilation started from inside one on the same thread is refused. The
// wait is for the parser builder's turn: one lock for builds and compilations, so a build
// inside a compilation and a compilation inside a build (script code in either) can never
// hold one lock each and wait for the other.
native::Exclusive* turn = nullptr;
// Set while the thread that has the turn compiles; cleared on every way out.
bool compiling = false;

// The exception in flight while clean-up code runs. A clean-up step that fails itself
// raises its own exception with the first one as its context, as a `finally` block would.
class Pending {
public:
    Pending() : exc_(native::take_raised()) {}

    // Runs one clean-up step (0 / -1 with an exception set).
    template <class F>
    void run(F step) {
        if (step() == 0) return;
        Ref newer = native::take_raised();
        if (newer && exc_) PyException_SetContext(newer.get(), exc_.release());
        exc_ = std::move(newer);
    }

    // Raises what is pending again; whether anything was.
    bool restore() {
        if (!exc_) return false;
        native::restore_raised(std::move(exc_));
        return true;
    }

private:
    Ref exc_;
};

// A shared object read by name, checked against its class (None refused too).
Ref shared(PyObject* name, PyTypeObject* cls) {
    Ref v = global(name);
    if (v && !PyObject_TypeCheck(v.get(), cls)) {
        native::err_cannot_convert(v.get(), cls);
        return Ref();
    }
    return v;
}

int none_to_status(PyObject* r) {
    Ref held = Ref::steal(r);
    return held ? 0 : -1;
}

class Compilation {
public:
    Compilation(Ref lexer, Ref parser, Ref walker, Ref context)
        : lexer_(std::move(lexer)), parser_(std::move(parser)), walker_(std::move(walker)),
          context_(std::move(context)) {}

    PyObject* run(PyObject* re) {
        Ref result = Ref::steal(steps(re));
        Pending pending;
        if (!parser_reset_) pending.run([&] { return reset_parser(); });
        if (walk_begun_) pending.run([&] { return none_to_status(context()->ops->reset(context())); });
        // A walk that stopped early leaves the strategy holding the tree.
        if (walk_begun_ && !walk_done_) pending.run([&] { return reset_strategy(); });
        if (pending.restore()) {
            if (native::raised_bare(PyExc_NotImplementedError))
                native::note_raised_by([&] { return explain_character(re); });
            return nullptr;
        }
        if (refusal_) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal_.get())), refusal_.get());
            return nullptr;
        }
        if (!result) {
            PyErr_SetNone(PyExc_ValueError);
            native::note_raised_by([&] { return explain_refusal(re); });
        }
        return result.release();
    }

private:
    BaseLexerObject* lexer() { return reinterpret_cast<BaseLexerObject*>(lexer_.get()); }
    ParserObject* parser() { return reinterpret_cast<ParserObject*>(parser_.get()); }
    ASTWalkerObject* walker() { return reinterpret_cast<ASTWalkerObject*>(walker_.get()); }
    ContextObject* context() { return reinterpret_cast<ContextObject*>(context_.get()); }

    int reset_parser() {
        parser_reset_ = true;
        return parser()->ops->reset(parser());
    }

    int reset_strategy() {
        Ref strategy = held(walker()->_strategy);
        if (!PyObject_TypeCheck(strategy.get(), visitors.TraversalStrategy)) return 0;
        auto* s = reinterpret_cast<TraversalStrategyObject*>(strategy.get());
        return none_to_status(s->ops->reset(s));
    }

    Ref end_token(int32_t line, int32_t column) {
        Ref kinds = global(NATIVE_STR("ReTokenType"));
        if (!kinds) return Ref();
        Ref kind = Ref::steal(PyObject_GetAttr(kinds.get(), NATIVE_STR("SYMBOL")));
        Ref text = Ref::steal(PyUnicode_FromOrdinal(0));
        if (!kind || !text) return Ref();
        PyObject* symbol_args[] = {text.get(), Py_True};
        Ref symbol = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(types.Symbol), symbol_args, 2, nullptr));
        Ref line_number = Ref::steal(PyLong_FromLong(line));
        Ref column_number = Ref::steal(PyLong_FromLongLong(static_cast<long long>(column) + 1));
        if (!symbol || !line_number || !column_number) return Ref();
        PyObject* args[] = {text.get(), kind.get(), symbol.get(), line_number.get(), column_number.get()};
        return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(types.Token), args, 5, nullptr));
    }

    // The steps up to the result. NULL with an exception set, or NULL without one for the
    // refusal of a text the parser did not accept.
    PyObject* steps(PyObject* re) {
        if (lexer()->ops->load_text(lexer(), re) < 0) return nullptr;
        int32_t line = 1, column = 1;
        for (;;) {
            int more = lexer()->ops->_move_next(lexer());
            if (more < 0) return nullptr;
            if (!more) break;
            Ref token = held(lexer()->_current_token);
            if (!native::element_is(token.get(), types.Token)) return nullptr;
            if (parser()->ops->_try_parse(parser(), token.get()) < 0) return nullptr;
            line = reinterpret_cast<ASTObject*>(token.get())->_start_line;
            column = reinterpret_cast<ASTObject*>(token.get())->_start_column;
        }
        Ref end = end_token(line, column);
        if (!end || parser()->ops->_try_parse(parser(), end.get()) < 0) return nullptr;
        if (!parser()->_parsed || !parser()->_ast || parser()->_ast == Py_None) return nullptr;

        Ref root = Ref::borrow(parser()->_ast);
        walk_begun_ = true;
        if (none_to_status(walker()->ops->walk(walker(), root.get())) < 0) return nullptr;
        walk_done_ = true;
        Ref errors = Ref::steal(context()->ops->get_runtime_errors(context()));
        if (!errors) return nullptr;
        int any = PyObject_IsTrue(errors.get());
        if (any < 0) return nullptr;
        if (any) {
            // Raised after the clean-up, as the records' exception.
            if (reset_parser() < 0) return nullptr;
            if (none_to_status(context()->ops->reset(context())) < 0) return nullptr;
            walk_begun_ = false;
            refusal_ = Ref::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&RegexParsingExceptionType), errors.get()));
            if (refusal_) native::add_note(refusal_.get(), explain_bounds(re, errors.get()));
            return nullptr;
        }

        if (!native::element_is(root.get(), quelmor.RegexAST)) return nullptr;
        // The native core gives the minimal DFA at once unless a script could tell the difference.
        Ref native = Ref::steal(quelmor_entries.compile_minimal(root.get()));
        if (!native) return nullptr;
        if (native.get() != Py_None) return reset_parser() < 0 ? nullptr : native.release();
        auto* node = reinterpret_cast<ASTObject*>(root.get());
        Ref automaton = Ref::steal(reinterpret_cast<const RegexASTOps*>(node->ops)->_get_automaton(node));
        if (!automaton) return nullptr;
        if (reset_parser() < 0) return nullptr;
        if (PyObject_TypeCheck(automaton.get(), automata.NFA)) {
            automaton = Ref::steal(PyObject_CallMethodNoArgs(automaton.get(), NATIVE_STR("to_deterministic")));
            if (!automaton || !native::element_is(automaton.get(), automata.Automaton)) return nullptr;
        }
        Ref minimal = Ref::steal(PyObject_CallMethodNoArgs(automaton.get(), NATIVE_STR("minimize")));
        if (!minimal || !native::element_is(minimal.get(), automata.Automaton) ||
            !native::element_is(minimal.get(), automata.DFA))
            return nullptr;
        return minimal.release();
    }

    Ref lexer_, parser_, walker_, context_;
    Ref refusal_;  // the RegexParsingException to raise, once the clean-up is done
    bool parser_reset_ = false;
    bool walk_begun_ = false;
    bool walk_done_ = false;
};

// Run in a forked child: a compilation cut off by the fork leaves its lock taken and the
// shared objects half-way through a text; the next one must find them free and clean.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    bool cut = compiling && !turn->mine();
    turn->renew_in_child();
    if (!cut) Py_RETURN_NONE;
    compiling = false;
    Ref parser = shared(NATIVE_STR("parser"), parsers.Parser);
    Ref walker = parser ? shared(NATIVE_STR("regex_walker"), visitors.ASTWalker) : Ref();
    Ref context = walker ? shared(NATIVE_STR("regex_context"), quelmor.RegexContext) : Ref();
    if (context) {
        auto* p = reinterpret_cast<ParserObject*>(parser.get());
        auto* c = reinterpret_cast<ContextObject*>(context.get());
        Ref strategy = held(reinterpret_cast<ASTWalkerObject*>(walker.get())->_strategy);
        auto* s = reinterpret_cast<TraversalStrategyObject*>(strategy.get());
        // Each step on its own: an error here has nobody to go to.
        if (p->ops->reset(p) < 0) PyErr_Clear();
        if (none_to_status(c->ops->reset(c)) < 0) PyErr_Clear();
        if (PyObject_TypeCheck(strategy.get(), visitors.TraversalStrategy) && none_to_status(s->ops->reset(s)) < 0)
            PyErr_Clear();
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

int share_turn_and_watch_forks() {
    StelmarkEntryPoints stelmark;
    if (stelmark.bind_turn() < 0) return -1;
    turn = stelmark.turn();
    return native::after_fork_in_child(&after_fork_def);
}

PyObject* parse(PyObject* re) {
    Ref lexer = shared(NATIVE_STR("lexer"), dravel.BaseLexer);
    Ref parser = lexer ? shared(NATIVE_STR("parser"), parsers.Parser) : Ref();
    Ref walker = parser ? shared(NATIVE_STR("regex_walker"), visitors.ASTWalker) : Ref();
    Ref context = walker ? shared(NATIVE_STR("regex_context"), quelmor.RegexContext) : Ref();
    if (!context) return nullptr;
    if (compiling && turn->mine()) {
        PyErr_SetString(PyExc_RuntimeError, "a regular expression is already being compiled on this thread");
        return nullptr;
    }
    native::Exclusive::Turn hold(*turn);
    if (!hold) return nullptr;
    struct Compiling {
        Compiling() { compiling = true; }
        ~Compiling() { compiling = false; }
    } mark;
    // A compilation makes thousands of tree nodes, states and sets that form no cycles.
    native::GcPause pause;
    Ref hold_re = Ref::borrow(re);
    return Compilation(std::move(lexer), std::move(parser), std::move(walker), std::move(context)).run(hold_re.get());
}

}  // namespace engine
