// vantrel.grammar.grammar
#define VANTREL_GRAMMAR_MODULE
#include "vantrel/grammar/grammar.hpp"

using native::Ref;

namespace grammar_internal {

// Module-wide state, filled by exec_grammar when the module is loaded. `types` holds the classes
// taken from vantrel.common.types, and its Symbol class is what the argument checks below test
// against, so its import comes first.
TypesClasses types;
// Null until exec_grammar has made it, then an owned reference that is kept for the life of the
// module. grammar_setup stores this same object as the end symbol of the grammars it sets up.
PyObject* EndSymbol = nullptr;
PyObject* EpsilonSymbol = nullptr;
PyObject* NotPresentError = nullptr;
// The type objects start with just a header. exec_grammar fills in the slots before PyType_Ready,
// because the slot functions are defined further down, while code before that point already needs
// the addresses of the types.
PyTypeObject ProductionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ProductionsSetType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject AttributedProductionsSetType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject GrammarType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject AttributedGrammarType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Sets the exception with the symbol wrapped in a tuple of one. PyErr_SetObject spreads a tuple
// over the constructor's arguments, so `args` becomes exactly (symbol,). If the tuple cannot be
// made, its own error stays set instead.
void raise_not_present(PyObject* symbol) {
    Ref arg = Ref::steal(PyTuple_Pack(1, symbol));
    if (arg) PyErr_SetObject(NotPresentError, arg.get());
}

// Tells whether the fields have the exact types that the unchecked casts and macros of the callers
// rely on. A grammar made by `__new__` without `__init__` still holds None in these fields; this
// turns that case into a Python error, so a body must call it before it touches them.
bool grammar_ready(GrammarObject* g) {
    if (PySet_CheckExact(g->_terminals) && PySet_CheckExact(g->_non_terminals) && PySet_CheckExact(g->_symbols) &&
        PyDict_CheckExact(g->_productions) && PyDict_CheckExact(g->_productions_by_symbol) &&
        is_symbol(g->_start_symbol) && is_symbol(g->_end_symbol))
        return true;
    native::err_none_iterable();
    return false;
}

// Drops what was computed from the productions and moves the change counter on. The counter moves
// even when the caches are already empty. Py_CLEAR nulls a field before it releases the object, so
// code run by that release cannot find the old cache.
void invalidate(GrammarObject* g) {
    ++g->changes;
    Py_CLEAR(g->cache_firsts);
    Py_CLEAR(g->cache_nullable);
    Py_CLEAR(g->cache_follows);
    Py_CLEAR(g->cache_id);
}

// ---- Production ----

// Head and body as bytes: per symbol its flags, then the length and UTF-8 of its text.
bool encode_symbol(std::string& out, PyObject* s) {
    // The cast is unchecked, so the caller must pass a real Symbol; bodies go through copy_body
    // for that reason.
    auto* y = sym(s);
    bool none = !PyUnicode_Check(y->_symbol);
    // One byte of flags: 1 for terminal, 2 for epsilon, 4 for a text that is not a str. A terminal
    // with the text "a" gives flag 1, the length 1 in four bytes, then the letter; the epsilon
    // terminal starts with 1 | 2 = 3. With flag 4 nothing follows, so a missing text differs from
    // an empty one, which has length 0.
    out.push_back(static_cast<char>((y->_is_terminal ? 1 : 0) | (y->_is_epsilon ? 2 : 0) | (none ? 4 : 0)));
    if (none) return true;
    std::string_view v;
    if (!native::utf8_of(y->_symbol, &v)) return false;
    // The length in front keeps the borders between texts. Without it the bodies "ab" "c" and "a"
    // "bc" could run together into the same letters.
    uint32_t n = static_cast<uint32_t>(v.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(v);
    return true;
}

// Appends the head, the number of body symbols and then the symbols in order. It writes straight
// into `out`, so after a failure `out` holds part of an encoding and must be thrown away.
bool encode_production(std::string& out, PyObject* head, PyObject* body) {
    if (!encode_symbol(out, head)) return false;
    uint32_t n = static_cast<uint32_t>(PyList_GET_SIZE(body));
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body); ++i)
        if (!encode_symbol(out, PyList_GET_ITEM(body, i))) return false;
    return true;
}

namespace {

// Hashes the encoded contents with SHA-256 and keeps the first eight bytes of the digest. Unlike
// Python's str hash, which is salted per process, the result for the same contents does not change
// from run to run.
bool production_hash(PyObject* head, PyObject* body, int64_t* out) {
    std::string text;
    if (!encode_production(text, head, body)) return false;
    unsigned char d[32];
    native::sha256_raw(text.data(), text.size(), d);
    uint64_t v = 0;
    // Takes the bytes with the most significant first: a digest that starts 0x12 0x34 gives 0x12,
    // then 0x1234, and so on up to 64 bits. The work is done unsigned because the top bit may be
    // set.
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    *out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

// A production of `head` and a body list that it takes over (the caller made it).
PyObject* new_production(PyObject* head, Ref body) {
    // The hash can fail, so it is computed before the object exists. `body` came in by value, so
    // an early return releases the list and the caller has nothing to give back.
    int64_t h = 0;
    if (!production_hash(head, body.get(), &h)) return nullptr;
    // This skips tp_new and tp_init, so the memory is not cleared and no argument checks are run.
    // The three fields must all be set before PyObject_GC_Track, since a collection could
    // otherwise follow pointers that hold rubbish.
    auto* p = PyObject_GC_New(ProductionObject, &ProductionType);
    if (!p) return nullptr;
    p->_head = Py_NewRef(head);
    p->_production = body.release();
    p->_hash = h;
    PyObject_GC_Track(p);
    return reinterpret_cast<PyObject*>(p);
}

// A new list of the Symbols of `body` (exactly a list), or NULL.
PyObject* copy_body(PyObject* body) {
    // The copy is made first and the checks run on the copy, so the list that was checked is the
    // one handed back, whatever happens to the caller's list.
    Ref copy = Ref::steal(PyList_GetSlice(body, 0, PyList_GET_SIZE(body)));
    if (!copy) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i)
        if (!native::element_is(PyList_GET_ITEM(copy.get(), i), types.Symbol)) return nullptr;
    return copy.release();
}

namespace {

// Puts None in both fields so that reading or comparing a production before `__init__` meets real
// objects. production_richcompare takes a head of None as the sign that `_hash` has not been
// computed.
PyObject* production_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<ProductionObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->_head = native::none_ref();
    self->_production = native::none_ref();
    self->_hash = 0;
    return reinterpret_cast<PyObject*>(self);
}

int production_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<2> params{"__init__", {"head", "body"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, kwds, a) || !native::check_instance(a[0], types.Symbol, "head", false) ||
        !native::check_list(a[1], "body", false))
        return -1;
    // The production keeps its own copy, so later changes to the caller's list do not alter the
    // body or put `_hash` out of step with it.
    Ref body = Ref::steal(copy_body(a[1]));
    if (!body) return -1;
    int64_t h = 0;
    if (!production_hash(a[0], body.get(), &h)) return -1;
    auto* p = reinterpret_cast<ProductionObject*>(self);
    // What can fail has been done by now. A second `__init__` that is refused therefore leaves the
    // old head, body and hash together.
    native::assign_borrowed(p->_head, a[0]);
    native::assign(p->_production, std::move(body));
    p->_hash = h;
    return 0;
}

// Reports the owned references to the cycle collector. A new object field must be added here and
// in production_clear, or cycles through it would not be found or broken.
int production_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* p = reinterpret_cast<ProductionObject*>(self);
    Py_VISIT(p->_head);
    Py_VISIT(p->_production);
    return 0;
}

// Serves two callers: the collector, to break a cycle, and the dealloc slot, which is built from
// this function in exec_grammar.
int production_clear(PyObject* self) {
    auto* p = reinterpret_cast<ProductionObject*>(self);
    Py_CLEAR(p->_head);
    Py_CLEAR(p->_production);
    return 0;
}

Py_hash_t production_tp_hash(PyObject* self) {
    // A tp_hash result of -1 means that an exception is set, so a content hash that happens to be
    // -1 is reported as -2. production_richcompare uses the stored `_hash`, which is not changed
    // by this.
    Py_hash_t h = static_cast<Py_hash_t>(reinterpret_cast<ProductionObject*>(self)->_hash);
    return h == -1 ? -2 : h;
}

// Answers == and != between productions, subclasses included. For other operators or operands it
// returns NotImplemented, so Python tries the other operand, and an ordering such as < ends in a
// TypeError unless that operand handles it.
PyObject* production_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &ProductionType)) Py_RETURN_NOTIMPLEMENTED;
    auto* x = reinterpret_cast<ProductionObject*>(a);
    auto* y = reinterpret_cast<ProductionObject*>(b);
    // Stays 1 when both operands are the same object, which is then equal without running any
    // symbol comparison.
    int eq = 1;
    if (a != b) {
        // Different hashes of two constructed productions mean different contents.
        if (x->_head != Py_None && y->_head != Py_None && x->_hash != y->_hash) {
            eq = 0;
        } else {
            // Equal hashes, or a production without `__init__`, need the real comparison. It may
            // run script code that calls `__init__` again and replaces the fields, so the four
            // objects are held here until both comparisons are over.
            Ref hx = Ref::borrow(x->_head), hy = Ref::borrow(y->_head);
            Ref bx = Ref::borrow(x->_production), by = Ref::borrow(y->_production);
            eq = PyObject_RichCompareBool(hx.get(), hy.get(), Py_EQ);
            // The bodies are compared just when the heads are equal. A result of -1 from either
            // call means a raised exception and must not be read as true.
            if (eq == 1) eq = PyObject_RichCompareBool(bx.get(), by.get(), Py_EQ);
            if (eq < 0) return nullptr;
        }
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyMemberDef production_members[] = {
    {"_head", T_OBJECT, offsetof(ProductionObject, _head), READONLY, nullptr},
    {"_production", T_OBJECT, offsetof(ProductionObject, _production), READONLY, nullptr},
    {"_hash", T_LONGLONG, offsetof(ProductionObject, _hash), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---- ProductionsSet and AttributedProductionsSet ----

PyObject* productions_set_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Serves both set types. `_reductors` lies beyond the end of a plain ProductionsSet, so the
    // type test has to come before the cast; it also accepts script subclasses of the attributed
    // type.
    auto* self = reinterpret_cast<ProductionsSetObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->_head = native::none_ref();
    self->_productions = native::none_ref();
    if (PyObject_TypeCheck(self, &AttributedProductionsSetType))
        reinterpret_cast<AttributedProductionsSetObject*>(self)->_reductors = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

int productions_set_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"__init__", {"head"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a) || !native::check_instance(a[0], types.Symbol, "head", false)) return -1;
    auto* s = reinterpret_cast<ProductionsSetObject*>(self);
    // The new dicts are made before any field is replaced, so running out of memory leaves an
    // existing set as it was. Calling `__init__` again on a filled set empties it.
    Ref productions = Ref::steal(PyDict_New());
    if (!productions) return -1;
    if (PyObject_TypeCheck(self, &AttributedProductionsSetType)) {
        Ref reductors = Ref::steal(PyDict_New());
        if (!reductors) return -1;
        native::assign(reinterpret_cast<AttributedProductionsSetObject*>(self)->_reductors, std::move(reductors));
    }
    native::assign_borrowed(s->_head, a[0]);
    native::assign(s->_productions, std::move(productions));
    return 0;
}

int productions_set_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<ProductionsSetObject*>(self);
    Py_VISIT(s->_head);
    Py_VISIT(s->_productions);
    // The same type test as in productions_set_new, for the same reason: a plain set has no such
    // field to visit.
    if (PyObject_TypeCheck(self, &AttributedProductionsSetType))
        Py_VISIT(reinterpret_cast<AttributedProductionsSetObject*>(self)->_reductors);
    return 0;
}

// Must release the same fields that productions_set_traverse visits. It is also the function from
// which the dealloc slots of both set types are built.
int productions_set_clear(PyObject* self) {
    auto* s = reinterpret_cast<ProductionsSetObject*>(self);
    Py_CLEAR(s->_head);
    Py_CLEAR(s->_productions);
    if (PyObject_TypeCheck(self, &AttributedProductionsSetType))
        Py_CLEAR(reinterpret_cast<AttributedProductionsSetObject*>(self)->_reductors);
    return 0;
}

PyMemberDef productions_set_members[] = {
    {"_head", T_OBJECT, offsetof(ProductionsSetObject, _head), READONLY, nullptr},
    {"_productions", T_OBJECT, offsetof(ProductionsSetObject, _productions), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Holds just the added field. `_head` and `_productions` come from the base type, which
// exec_grammar sets as tp_base.
PyMemberDef attributed_productions_set_members[] = {
    {"_reductors", T_OBJECT, offsetof(AttributedProductionsSetObject, _reductors), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// A new, constructed productions set of `head`.
PyObject* new_productions_set(PyObject* head, bool attributed) {
    // Going through the type runs productions_set_new and productions_set_init, so the result has
    // its dicts ready to fill, with a reductor dict as well when `attributed` is true.
    PyTypeObject* t = attributed ? &AttributedProductionsSetType : &ProductionsSetType;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(t), head);
}

// ---- Grammar: adding productions ----

// Records head -> body; `reductor` is stored for attributed grammars (nullptr: keep the one
// recorded before, else None).
PyObject* add_production_core(GrammarObject* g, PyObject* head, PyObject* body, PyObject* reductor) {
    // The work runs in two parts: check and prepare everything from the arguments, then change the
    // grammar. A wrong type, a terminal head or a bad body element is thus refused before the
    // grammar is touched.
    if (!native::check_instance(head, types.Symbol, "head", false) || !native::check_list(body, "body", false))
        return nullptr;
    if (!grammar_ready(g)) return nullptr;
    if (sym(head)->_is_terminal) {
        PyErr_SetString(PyExc_ValueError, "the head of a production must be a non-terminal symbol");
        return nullptr;
    }
    // Two forms of the body are used from here on. For S -> [a, epsilon, B], `given` stays [a,
    // epsilon, B] and is what to_dict shows, while `norm` becomes [a, B] and makes the production
    // and the key (a, B).
    Ref given = Ref::steal(copy_body(body));
    if (!given) return nullptr;
    // The production's body leaves out the epsilon terminal: [epsilon] is the empty body, and
    // the parser must never wait for an "epsilon" token.
    Ref norm = Ref::steal(PyList_New(0));
    if (!norm) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(given.get(), i);
        if (!is_epsilon(s) && PyList_Append(norm.get(), s) < 0) return nullptr;
    }
    // A list cannot be a dict key, so the tuple stands for the body. It has to be made before the
    // next step, which moves `norm` into the production.
    Ref key = Ref::steal(PyList_AsTuple(norm.get()));
    if (!key) return nullptr;
    Ref production = Ref::steal(new_production(head, std::move(norm)));
    if (!production) return nullptr;
    // Held while script code may run (a Symbol subclass's hash or equality).
    Ref keep_head = Ref::borrow(head);
    Ref by_symbol = Ref::borrow(g->_productions_by_symbol), productions = Ref::borrow(g->_productions),
        non_terminals = Ref::borrow(g->_non_terminals), terminals = Ref::borrow(g->_terminals),
        symbols = Ref::borrow(g->_symbols);
    // Before the first change, so that a failure half-way leaves no stale sets behind.
    invalidate(g);

    // Productions by head.
    PyObject* set = PyDict_GetItemWithError(by_symbol.get(), head);
    Ref set_ref;
    if (set) {
        set_ref = Ref::borrow(set);
        // Scripts can reach this dict through the `_productions_by_symbol` member and put
        // something else in it, so the value is checked before it is used as a set.
        if (!PySet_CheckExact(set)) {
            native::err_expected("set", set);
            return nullptr;
        }
    } else {
        // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup.
        // Without this test an exception from a symbol's hash or equality would be taken for a new
        // head.
        if (PyErr_Occurred()) return nullptr;
        set_ref = Ref::steal(PySet_New(nullptr));
        if (!set_ref || PyDict_SetItem(by_symbol.get(), head, set_ref.get()) < 0) return nullptr;
    }
    // The set compares productions by content, so adding the same rule twice keeps one. As the
    // production was built from `norm`, S -> [a] and S -> [a, epsilon] count as the same rule
    // here.
    if (PySet_Add(set_ref.get(), production.get()) < 0) return nullptr;

    // Bodies by head.
    bool attributed = PyObject_TypeCheck(reinterpret_cast<PyObject*>(g), &AttributedGrammarType);
    PyObject* ps = PyDict_GetItemWithError(productions.get(), head);
    Ref ps_ref;
    if (ps) {
        ps_ref = Ref::borrow(ps);
    } else {
        if (PyErr_Occurred()) return nullptr;
        ps_ref = Ref::steal(new_productions_set(head, attributed));
        if (!ps_ref || PyDict_SetItem(productions.get(), head, ps_ref.get()) < 0) return nullptr;
    }
    // An entry found under this head may have been put there by a script, so its type is checked
    // before the cast that follows.
    if (!native::element_is(ps_ref.get(), &ProductionsSetType)) return nullptr;
    Ref bodies = Ref::borrow(reinterpret_cast<ProductionsSetObject*>(ps_ref.get())->_productions);
    if (!PyDict_CheckExact(bodies.get())) {
        native::err_expected("dict", bodies.get());
        return nullptr;
    }
    // The first spelling of a body wins. After S -> [], adding S -> [epsilon] finds the key ()
    // already present and leaves the stored list [] in place.
    int has = PyDict_Contains(bodies.get(), key.get());
    if (has < 0 || (!has && PyDict_SetItem(bodies.get(), key.get(), given.get()) < 0)) return nullptr;
    // A plain ProductionsSet can be found under this head even in an attributed grammar. It has no
    // reductor dict, so no reductor is recorded for it.
    if (attributed && PyObject_TypeCheck(ps_ref.get(), &AttributedProductionsSetType)) {
        Ref reductors = Ref::borrow(reinterpret_cast<AttributedProductionsSetObject*>(ps_ref.get())->_reductors);
        if (!PyDict_CheckExact(reductors.get())) {
            native::err_expected("dict", reductors.get());
            return nullptr;
        }
        // The test is for nullptr, not for None. A script that passes None as the reductor gets
        // here with Py_None and replaces the one recorded before.
        if (reductor) {
            if (PyDict_SetItem(reductors.get(), key.get(), reductor) < 0) return nullptr;
        } else {
            // This is the path of `_add_production` on an attributed grammar. Storing None lets
            // get_reductor find the production and return None, where a missing key would raise an
            // error.
            int known = PyDict_Contains(reductors.get(), key.get());
            if (known < 0 || (!known && PyDict_SetItem(reductors.get(), key.get(), Py_None) < 0)) return nullptr;
        }
    }

    // Symbols: the head first, then the body in order (the order fixes `_symbols` iteration).
    if (PySet_Add(non_terminals.get(), head) < 0 || PySet_Add(symbols.get(), head) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(given.get(), i);
        // Epsilon symbols of the body stay out of the symbol sets, just as they stay out of the
        // production.
        if (is_epsilon(s)) continue;
        // A non-terminal of the body is recorded at once, even if it has no production of its own
        // yet.
        if (PySet_Add(sym(s)->_is_terminal ? terminals.get() : non_terminals.get(), s) < 0 ||
            PySet_Add(symbols.get(), s) < 0)
            return nullptr;
    }
    // Script code run above may have asked for FIRST or the id of the half-added grammar.
    invalidate(g);
    return native::none_ref();
}

// Sets every field of a grammar to the empty grammar of `start`.
int grammar_setup(GrammarObject* g, PyObject* start) {
    // Used by both `__init__` functions. A terminal start is refused first, so the grammar keeps
    // whatever it held before.
    if (sym(start)->_is_terminal) {
        PyErr_SetString(PyExc_ValueError, "the start symbol must be a non-terminal symbol");
        return -1;
    }
    Ref terminals = Ref::steal(PySet_New(nullptr));
    Ref non_terminals = Ref::steal(PySet_New(nullptr));
    Ref symbols = Ref::steal(PySet_New(nullptr));
    Ref productions = Ref::steal(PyDict_New());
    Ref by_symbol = Ref::steal(PyDict_New());
    if (!terminals || !non_terminals || !symbols || !productions || !by_symbol) return -1;
    // The start symbol belongs to the grammar before any production does. The end symbol is kept
    // in its own field and is not added to these sets. Adding may run a subclass's hash and fail,
    // hence the step comes before the fields are replaced.
    if (PySet_Add(non_terminals.get(), start) < 0 || PySet_Add(symbols.get(), start) < 0) return -1;
    // From here nothing returns an error, so the fields change as a group. Calling `__init__`
    // again drops the earlier productions, and invalidate at the end drops what was computed from
    // them.
    native::assign_borrowed(g->_start_symbol, start);
    native::assign_borrowed(g->_end_symbol, EndSymbol);
    native::assign(g->_terminals, std::move(terminals));
    native::assign(g->_non_terminals, std::move(non_terminals));
    native::assign(g->_symbols, std::move(symbols));
    native::assign(g->_productions, std::move(productions));
    native::assign(g->_productions_by_symbol, std::move(by_symbol));
    invalidate(g);
    return 0;
}

}  // namespace grammar_internal

namespace {

using namespace grammar_internal;

GrammarObject* G(PyObject* o) { return reinterpret_cast<GrammarObject*>(o); }
// An AttributedGrammarObject starts with its `base` GrammarObject, so one pointer can be read as
// either. These helpers only cast; the caller must already know the type.
AttributedGrammarObject* AG(PyObject* o) { return reinterpret_cast<AttributedGrammarObject*>(o); }
PyObject* O(void* o) { return reinterpret_cast<PyObject*>(o); }

// ---- AttributedGrammar bodies ----

PyObject* add_attributed_production_body(AttributedGrammarObject* g, PyObject* head, PyObject* body,
                                         PyObject* reductor) {
    return add_production_core(&g->base, head, body, reductor);
}

// Finds the reductor through the head's productions set and then the body key, and returns a new
// reference. An unknown head and an unknown body both end in an error that carries the production
// itself.
PyObject* get_reductor_body(AttributedGrammarObject* g, PyObject* production) {
    if (!native::check_instance(production, &ProductionType, "production", false)) return nullptr;
    GrammarObject* base = &g->base;
    if (!grammar_ready(base)) return nullptr;
    auto* p = reinterpret_cast<ProductionObject*>(production);
    // A production without `__init__` has None in these fields. It cannot be in any grammar, so it
    // is reported like one that was not found.
    if (!is_symbol(p->_head) || !PyList_CheckExact(p->_production)) {
        native::err_key(production);
        return nullptr;
    }
    Ref productions = Ref::borrow(base->_productions), head = Ref::borrow(p->_head);
    PyObject* ps = PyDict_GetItemWithError(productions.get(), head.get());
    // Null means either absent or a failed lookup. An exception that is already set is passed on
    // and not covered by the key error.
    if (!ps) {
        if (!PyErr_Occurred()) native::err_key(production);
        return nullptr;
    }
    // The dict lent this reference. Hashing and comparing symbols below may run script code that
    // removes the entry, so the set is held until the reductor is found.
    Ref keep = Ref::borrow(ps);
    if (!native::element_is(ps, &AttributedProductionsSetType)) return nullptr;
    Ref reductors = Ref::borrow(reinterpret_cast<AttributedProductionsSetObject*>(ps)->_reductors);
    if (!PyDict_CheckExact(reductors.get())) {
        native::err_expected("dict", reductors.get());
        return nullptr;
    }
    // Keyed like the grammar's own productions: without epsilon terminals.
    Ref body = Ref::steal(copy_body(p->_production));
    // A Production made by a script keeps its epsilon symbols, since production_init does not
    // strip them. Production(S, [a, epsilon]) must therefore be reduced to the key (a) to match
    // what add_production_core stored.
    Ref norm = Ref::steal(PyList_New(0));
    if (!body || !norm) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(body.get(), i);
        if (!is_epsilon(s) && PyList_Append(norm.get(), s) < 0) return nullptr;
    }
    Ref key = Ref::steal(PyList_AsTuple(norm.get()));
    if (!key) return nullptr;
    PyObject* r = PyDict_GetItemWithError(reductors.get(), key.get());
    // A stored None is a normal answer and comes back as None. Only a null result goes on to the
    // error below.
    if (r) return Py_NewRef(r);
    if (!PyErr_Occurred()) native::err_key(production);
    return nullptr;
}

// Builds a dict from head to a list of bodies, in the order they were added. With S -> [a, S] and
// then S -> [], the result is {S: [[a, S], []]}.
PyObject* to_dict_body(GrammarObject* g) {
    if (!grammar_ready(g)) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    // A list of the items is taken first because storing a head in `result` may run a Symbol
    // subclass's hash or equality, and that code may change the grammar. Walking the live dict
    // meanwhile would not be sound, and the list also keeps the heads and sets alive.
    Ref items = Ref::steal(PyDict_Items(g->_productions));
    if (!result || !items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* head = PyTuple_GET_ITEM(pair, 0);
        PyObject* ps = PyTuple_GET_ITEM(pair, 1);
        if (!native::element_is(ps, &ProductionsSetType)) return nullptr;
        PyObject* bodies = reinterpret_cast<ProductionsSetObject*>(ps)->_productions;
        if (!PyDict_CheckExact(bodies)) {
            native::err_expected("dict", bodies);
            return nullptr;
        }
        Ref values = Ref::steal(PyDict_Values(bodies));
        Ref list = Ref::steal(PyList_New(0));
        if (!values || !list) return nullptr;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(values.get()); ++j) {
            PyObject* body = PyList_GET_ITEM(values.get(), j);
            if (!PyList_CheckExact(body)) {
                native::err_expected("list", body);
                return nullptr;
            }
            // Each body is copied, so a caller may edit the returned lists without changing the
            // grammar.
            Ref copy = Ref::steal(PyList_GetSlice(body, 0, PyList_GET_SIZE(body)));
            if (!copy || PyList_Append(list.get(), copy.get()) < 0) return nullptr;
        }
        if (PyDict_SetItem(result.get(), head, list.get()) < 0) return nullptr;
    }
    return result.release();
}

// ---- methods that scripts call by name: they run our bodies ----

PyObject* m_derives_in_epsilon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// These are declared ahead because the slots below pass the functions' addresses to find_override,
// while the definitions follow the operation tables.
PyObject* m_make_firsts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_make_follows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_add_production(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_first(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_follow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_add_attributed_production(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_get_reductor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Turns one of our method functions into the plain address that find_override takes together with
// the method's name.
template <class F>
const void* own(F* f) { return reinterpret_cast<const void*>(f); }

// ---- operation-table slots: a script override first, else our body ----

int s_derives_in_epsilon(GrammarObject* self, PyObject* symbol) {
    Ref fn;
    // The answer has three cases, here and in the other slots: below 0 an exception is set, 0
    // means our own body runs, above 0 `fn` holds the script's method to call.
    int found = native::find_override(O(self), NATIVE_STR("_derives_in_epsilon"), own(m_derives_in_epsilon), &fn);
    if (found < 0) return -1;
    if (!found) return derives_in_epsilon_body(self, symbol);
    Ref r = Ref::steal(native::result_bool(native::call_override(fn, symbol)));
    if (!r) return -1;
    // The slot reports 1 or 0, and -1 for an exception, the same convention that
    // derives_in_epsilon_body follows for its callers.
    return r.get() == Py_True;
}

PyObject* s_make_firsts(GrammarObject* self) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("_make_firsts"), own(m_make_firsts), &fn);
    if (found < 0) return nullptr;
    // The override's result passes through result_dict before it goes back, because callers of the
    // slot expect what make_firsts_body would give them.
    if (found) return native::result_dict(native::call_override(fn));
    return make_firsts_body(self);
}

PyObject* s_make_follows(GrammarObject* self) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("_make_follows"), own(m_make_follows), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_dict(native::call_override(fn));
    return make_follows_body(self);
}

PyObject* s_add_production(GrammarObject* self, PyObject* head, PyObject* body) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("_add_production"), own(m_add_production), &fn);
    if (found < 0) return nullptr;
    if (found) {
        Ref r = native::call_override(fn, head, body);
        // Whatever the override returned is dropped and None is given back, as add_production_core
        // does. Only the failure is passed on.
        return r ? native::none_ref() : nullptr;
    }
    // The null reductor tells add_production_core to keep an earlier one, which matters when
    // `self` is an attributed grammar.
    return add_production_core(self, head, body, nullptr);
}

PyObject* s_id(GrammarObject* self) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("_id"), own(m_id), &fn);
    if (found < 0) return nullptr;
    // Unlike `first` or `to_dict`, the override's result goes back here without a conversion step,
    // whatever its type.
    if (found) return native::call_override(fn).release();
    return id_body(self);
}

PyObject* s_first(GrammarObject* self, PyObject* symbols) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("first"), own(m_first), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_set(native::call_override(fn, symbols));
    return first_body(self, symbols);
}

PyObject* s_follow(GrammarObject* self, PyObject* symbol) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("follow"), own(m_follow), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_set(native::call_override(fn, symbol));
    return follow_body(self, symbol);
}

PyObject* s_to_dict(GrammarObject* self) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("to_dict"), own(m_to_dict), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_dict(native::call_override(fn));
    return to_dict_body(self);
}

PyObject* s_add_attributed_production(AttributedGrammarObject* self, PyObject* head, PyObject* body,
                                      PyObject* reductor) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("_add_attributed_production"),
                                      own(m_add_attributed_production), &fn);
    if (found < 0) return nullptr;
    if (found) {
        // As in s_add_production, just success or failure of the override counts, and its value is
        // replaced by None.
        Ref r = native::call_override(fn, head, body, reductor);
        return r ? native::none_ref() : nullptr;
    }
    return add_attributed_production_body(self, head, body, reductor);
}

PyObject* s_get_reductor(AttributedGrammarObject* self, PyObject* production) {
    Ref fn;
    int found = native::find_override(O(self), NATIVE_STR("get_reductor"), own(m_get_reductor), &fn);
    if (found < 0) return nullptr;
    if (found) return native::call_override(fn, production).release();
    return get_reductor_body(self, production);
}

// The entries are positional, so their order must follow the fields of GrammarOps.
const GrammarOps grammar_ops = {s_derives_in_epsilon, s_make_firsts, s_make_follows, s_add_production,
                                s_id, s_first, s_follow, s_to_dict};
// Starts with the same entries as grammar_ops, so code that knows just Grammar can work on an
// attributed grammar through `base`. A slot added to the plain table has to be added here too.
const AttributedGrammarOps attributed_grammar_ops = {
    {s_derives_in_epsilon, s_make_firsts, s_make_follows, s_add_production, s_id, s_first, s_follow, s_to_dict},
    s_add_attributed_production,
    s_get_reductor};

// ---- method bodies ----

PyObject* m_derives_in_epsilon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"_derives_in_epsilon", {"symbol"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    // The m_ functions call the bodies directly and not through the s_ slots. A script override
    // that calls the base method lands here; going through the slot would find the override again
    // and recurse without end.
    int r = derives_in_epsilon_body(G(self), a[0]);
    // The body's -1 means that an exception is set and has to become a null result; 0 and 1 become
    // False and True.
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject* m_make_firsts(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("_make_firsts", nargs, kwnames)) return nullptr;
    return make_firsts_body(G(self));
}

PyObject* m_make_follows(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("_make_follows", nargs, kwnames)) return nullptr;
    return make_follows_body(G(self));
}

PyObject* m_add_production(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"_add_production", {"head", "body"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    // Without a reductor argument the script's call leaves an earlier reductor of the same
    // production untouched.
    return add_production_core(G(self), a[0], a[1], nullptr);
}

PyObject* m_id(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("_id", nargs, kwnames)) return nullptr;
    return id_body(G(self));
}

PyObject* m_first(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"first", {"symbols"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    return first_body(G(self), a[0]);
}

PyObject* m_follow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"follow", {"symbol"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    return follow_body(G(self), a[0]);
}

PyObject* m_to_dict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("to_dict", nargs, kwnames)) return nullptr;
    return to_dict_body(G(self));
}

PyObject* m_add_attributed_production(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<3> params{"_add_attributed_production", {"head", "body", "reductor"}};
    std::array<PyObject*, 3> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    return add_attributed_production_body(AG(self), a[0], a[1], a[2]);
}

PyObject* m_get_reductor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"get_reductor", {"production"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    return get_reductor_body(AG(self), a[0]);
}

// Python picks the calling convention from the flags, not from the pointer type. The double cast
// hides the real signature from the compiler, so `fn` must take self, the argument array, its
// count and the keyword names.
#define FASTCALL_METHOD(name, fn) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef grammar_methods[] = {
    FASTCALL_METHOD("_derives_in_epsilon", m_derives_in_epsilon),
    FASTCALL_METHOD("_make_firsts", m_make_firsts),
    FASTCALL_METHOD("_make_follows", m_make_follows),
    FASTCALL_METHOD("_add_production", m_add_production),
    FASTCALL_METHOD("_id", m_id),
    FASTCALL_METHOD("first", m_first),
    FASTCALL_METHOD("follow", m_follow),
    FASTCALL_METHOD("to_dict", m_to_dict),
    {nullptr, nullptr, 0, nullptr}};

// Lists just the two added methods; the others are inherited from Grammar through tp_base.
PyMethodDef attributed_grammar_methods[] = {
    FASTCALL_METHOD("_add_attributed_production", m_add_attributed_production),
    FASTCALL_METHOD("get_reductor", m_get_reductor),
    {nullptr, nullptr, 0, nullptr}};

// ---- Grammar and AttributedGrammar objects ----

PyObject* grammar_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<GrammarObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // The table is chosen here and not in `__init__`, so a subclass whose `__init__` does not call
    // ours still has one. The subtype test gives script subclasses of AttributedGrammar the
    // attributed table.
    self->ops = PyType_IsSubtype(type, &AttributedGrammarType) ? &attributed_grammar_ops.base : &grammar_ops;
    PyObject** fields[] = {&self->_start_symbol, &self->_end_symbol, &self->_terminals, &self->_non_terminals,
                           &self->_symbols, &self->_productions, &self->_productions_by_symbol};
    // None in these fields is what grammar_ready recognises as not set up. The caches need no such
    // step: tp_alloc clears the memory, and null stands for not computed.
    for (PyObject** f : fields) *f = native::none_ref();
    return O(self);
}

int grammar_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"__init__", {"start_symbol"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a) || !native::check_instance(a[0], types.Symbol, "start_symbol", false)) return -1;
    return grammar_setup(G(self), a[0]);
}

// Differs from grammar_init in the keyword alone: `start` here, `start_symbol` there. Callers that
// pass the symbol by name depend on this.
int attributed_grammar_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"__init__", {"start"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a) || !native::check_instance(a[0], types.Symbol, "start", false)) return -1;
    return grammar_setup(G(self), a[0]);
}

// The caches are owned objects too and can be part of a cycle; Py_VISIT skips those that are null.
// A new object field needs a line here and one in grammar_clear.
int grammar_traverse(PyObject* self, visitproc visit, void* arg) {
    GrammarObject* g = G(self);
    Py_VISIT(g->_start_symbol);
    Py_VISIT(g->_end_symbol);
    Py_VISIT(g->_terminals);
    Py_VISIT(g->_non_terminals);
    Py_VISIT(g->_symbols);
    Py_VISIT(g->_productions);
    Py_VISIT(g->_productions_by_symbol);
    Py_VISIT(g->cache_firsts);
    Py_VISIT(g->cache_nullable);
    Py_VISIT(g->cache_follows);
    Py_VISIT(g->cache_id);
    return 0;
}

int grammar_clear(PyObject* self) {
    GrammarObject* g = G(self);
    Py_CLEAR(g->_start_symbol);
    Py_CLEAR(g->_end_symbol);
    Py_CLEAR(g->_terminals);
    Py_CLEAR(g->_non_terminals);
    Py_CLEAR(g->_symbols);
    Py_CLEAR(g->_productions);
    Py_CLEAR(g->_productions_by_symbol);
    // Releases the four caches, which completes the list of references that grammar_traverse
    // visits.
    invalidate(g);
    return 0;
}

// READONLY stops a script from rebinding the attributes, but reading one gives the live set or
// dict. This is why the bodies above check the types of the entries they take out.
PyMemberDef grammar_members[] = {
    {"_start_symbol", T_OBJECT, offsetof(GrammarObject, _start_symbol), READONLY, nullptr},
    {"_end_symbol", T_OBJECT, offsetof(GrammarObject, _end_symbol), READONLY, nullptr},
    {"_terminals", T_OBJECT, offsetof(GrammarObject, _terminals), READONLY, nullptr},
    {"_non_terminals", T_OBJECT, offsetof(GrammarObject, _non_terminals), READONLY, nullptr},
    {"_symbols", T_OBJECT, offsetof(GrammarObject, _symbols), READONLY, nullptr},
    {"_productions", T_OBJECT, offsetof(GrammarObject, _productions), READONLY, nullptr},
    {"_productions_by_symbol", T_OBJECT, offsetof(GrammarObject, _productions_by_symbol), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---- module ----

void init_type(PyTypeObject& t, const char* name, Py_ssize_t size, PyTypeObject* base) {
    t.tp_name = name;
    t.tp_basicsize = size;
    // BASETYPE lets scripts subclass these types, which is what makes the override lookup in the
    // slots necessary. HAVE_GC obliges the caller to supply a traverse function as well.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_base = base;
}

// Calls the Symbol class with text, terminal flag and epsilon flag in that order. The result is
// empty if the call raised.
Ref make_symbol(PyObject* text, bool terminal, bool epsilon) {
    return Ref::steal(PyObject_CallFunction(O(types.Symbol), "OOO", text, terminal ? Py_True : Py_False,
                                            epsilon ? Py_True : Py_False));
}

int exec_grammar(PyObject* module) {
    // Has to come first: make_symbol calls the imported Symbol class, and the argument checks of
    // the new types use it as well.
    if (types.import() < 0) return -1;
    // The explicit length of 1 makes a string of one NUL character. A call that looks for the end
    // of the C string would stop at once and give an empty text.
    Ref end_text = Ref::steal(PyUnicode_FromStringAndSize("\0", 1));
    Ref eps_text = Ref::steal(PyUnicode_FromString("epsilon"));
    if (!end_text || !eps_text) return -1;
    Ref end = make_symbol(end_text.get(), true, false);
    // Epsilon is a terminal as well as epsilon, so code that sorts symbols by `_is_terminal` has
    // to test for epsilon first, as add_production_core does.
    Ref eps = make_symbol(eps_text.get(), true, true);
    if (!end || !eps) return -1;
    EndSymbol = end.release();  // module-lifetime objects
    EpsilonSymbol = eps.release();

    // Static because the type object must outlive this call: NotPresentError and the module go on
    // pointing to it.
    static PyTypeObject not_present = {PyVarObject_HEAD_INIT(nullptr, 0)};
    if (native::ready_exception(not_present, "vantrel.grammar.grammar.SymbolNotPresentInGrammarException") < 0)
        return -1;
    NotPresentError = reinterpret_cast<PyObject*>(&not_present);
    if (PyModule_AddObjectRef(module, "SymbolNotPresentInGrammarException", NotPresentError) < 0)
        return -1;

    PyTypeObject& p = ProductionType;
    init_type(p, "vantrel.grammar.grammar.Production", sizeof(ProductionObject), nullptr);
    p.tp_new = production_new;
    p.tp_init = production_init;
    p.tp_traverse = production_traverse;
    p.tp_clear = production_clear;
    p.tp_dealloc = native::gc_dealloc<production_clear>;
    // Hash and comparison are set together. A type that defines tp_richcompare without tp_hash
    // does not inherit a hash, and productions could then not be put in the sets of
    // add_production_core.
    p.tp_hash = production_tp_hash;
    p.tp_richcompare = production_richcompare;
    p.tp_members = production_members;

    PyTypeObject& ps = ProductionsSetType;
    init_type(ps, "vantrel.grammar.grammar.ProductionsSet", sizeof(ProductionsSetObject), nullptr);
    ps.tp_new = productions_set_new;
    ps.tp_init = productions_set_init;
    ps.tp_traverse = productions_set_traverse;
    ps.tp_clear = productions_set_clear;
    ps.tp_dealloc = native::gc_dealloc<productions_set_clear>;
    ps.tp_members = productions_set_members;

    PyTypeObject& aps = AttributedProductionsSetType;
    init_type(aps, "vantrel.grammar.grammar.AttributedProductionsSet", sizeof(AttributedProductionsSetObject), &ps);
    // The four functions are shared with the base type and test for the attributed type themselves
    // before they touch `_reductors`.
    aps.tp_new = productions_set_new;
    aps.tp_init = productions_set_init;
    aps.tp_traverse = productions_set_traverse;
    aps.tp_clear = productions_set_clear;
    aps.tp_dealloc = native::gc_dealloc<productions_set_clear>;
    aps.tp_members = attributed_productions_set_members;

    PyTypeObject& g = GrammarType;
    init_type(g, "vantrel.grammar.grammar.Grammar", sizeof(GrammarObject), nullptr);
    g.tp_new = grammar_new;
    g.tp_init = grammar_init;
    g.tp_traverse = grammar_traverse;
    g.tp_clear = grammar_clear;
    g.tp_dealloc = native::gc_dealloc<grammar_clear>;
    g.tp_methods = grammar_methods;
    g.tp_members = grammar_members;

    PyTypeObject& ag = AttributedGrammarType;
    init_type(ag, "vantrel.grammar.grammar.AttributedGrammar", sizeof(AttributedGrammarObject), &g);
    // The base type's functions are enough, apart from `__init__` with its own keyword, because
    // grammar_new picks the operation table from the type.
    ag.tp_new = grammar_new;
    ag.tp_init = attributed_grammar_init;
    ag.tp_traverse = grammar_traverse;
    ag.tp_clear = grammar_clear;
    ag.tp_dealloc = native::gc_dealloc<grammar_clear>;
    ag.tp_methods = attributed_grammar_methods;

    // Slots have to be in place before PyType_Ready, which works out inheritance from them. The
    // list puts each base ahead of the type derived from it.
    for (PyTypeObject* t : {&p, &ps, &aps, &g, &ag})
        if (PyType_Ready(t) < 0) return -1;
    // These are the same two tables that grammar_new stores in the objects, paired with the same
    // types.
    if (native::publish_ops(&g, &grammar_ops) < 0 || native::publish_ops(&ag, &attributed_grammar_ops) < 0) return -1;
    for (PyTypeObject* t : {&p, &ps, &aps, &g, &ag})
        if (native::add_type(module, t) < 0) return -1;

    static const native::EntryPoint entry_points[] = {
        native::entry("_augment_grammar", augment_grammar, kAugmentGrammarSig),
        native::entry("_is_left_regular", is_left_regular, kIsLeftRegularSig),
        native::entry("_is_right_regular", is_right_regular, kIsRightRegularSig),
    };
    // The count is worked out from the array, three entries at present, so a new entry point needs
    // just its line above.
    return native::publish_entry_points(module, entry_points, sizeof entry_points / sizeof entry_points[0]);
}

}  // namespace

NATIVE_MODULE(grammar, kGrammarModule, nullptr, nullptr, exec_grammar)
