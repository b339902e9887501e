// The script-facing doors of the operations: the static methods of Automaton and the
// operators |, & and +.
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;

namespace {

// Checks what a script passes in and forwards it to the automaton operations. Static method calls
// arrive through the py_ wrappers listed in static_methods, which test the arguments first; the
// operators arrive through binary, which tests both operands. A failed check returns nullptr
// before the operation starts, and results go back to the caller unchanged.
bool automaton_arg(PyObject* o, const char* name) { return native::check_instance(o, &fa::AutomatonType, name, false); }

// The check is given no element type, so testing the members is left to automaton_union.
PyObject* py_union(PyObject* const* a) {
    return native::check_set(a[0], "automatons", false) ? automaton_union(a[0]) : nullptr;
}
PyObject* py_complement(PyObject* const* a) {
    return automaton_arg(a[0], "automaton") ? automaton_complement(a[0]) : nullptr;
}
PyObject* py_intersection(PyObject* const* a) {
    return native::check_set(a[0], "automatons", false) ? automaton_intersection(a[0]) : nullptr;
}
PyObject* py_concat(PyObject* const* a) {
    // The && stops at the first failure, so when both arguments are wrong the error concerns
    // first.
    return automaton_arg(a[0], "first") && automaton_arg(a[1], "second") ? automaton_concatenation(a[0], a[1])
                                                                           : nullptr;
}
// The closure wrappers differ only in the final number: 0 here, 1 in py_positive_closure and 2 in
// py_optional.
PyObject* py_kleene_star(PyObject* const* a) {
    return automaton_arg(a[0], "automaton") ? automaton_closure(a[0], 0) : nullptr;
}
PyObject* py_positive_closure(PyObject* const* a) {
    return automaton_arg(a[0], "automaton") ? automaton_closure(a[0], 1) : nullptr;
}
PyObject* py_optional(PyObject* const* a) {
    return automaton_arg(a[0], "automaton") ? automaton_closure(a[0], 2) : nullptr;
}
PyObject* py_reverse(PyObject* const* a) {
    return automaton_arg(a[0], "automaton") ? automaton_reverse(a[0]) : nullptr;
}

// The count after the parameter names must cover what the wrapper reads: py_concat uses a[1], so
// its row says 2.
const native::FunctionSpec static_methods[] = {
    {"Union", "Automaton.Union", nullptr, {"automatons"}, 1, {"Set[Automaton]"}, "NFA", py_union},
    {"Complement", "Automaton.Complement", nullptr, {"automaton"}, 1, {"Automaton"}, "DFA", py_complement},
    {"Intersection", "Automaton.Intersection", nullptr, {"automatons"}, 1, {"Set[Automaton]"}, "DFA",
     py_intersection},
    {"Concat", "Automaton.Concat", nullptr, {"first", "second"}, 2, {"Automaton", "Automaton"}, "NFA", py_concat},
    {"KleeneStar", "Automaton.KleeneStar", nullptr, {"automaton"}, 1, {"Automaton"}, "NFA", py_kleene_star},
    {"PositiveClosure", "Automaton.PositiveClosure", nullptr, {"automaton"}, 1, {"Automaton"}, "NFA",
     py_positive_closure},
    {"Optional", "Automaton.Optional", nullptr, {"automaton"}, 1, {"Automaton"}, "NFA", py_optional},
    {"Reverse", "Automaton.Reverse", nullptr, {"automaton"}, 1, {"Automaton"}, "NFA", py_reverse},
};

// A binary operator: only an automaton on the left selects it; the right operand must be
// an automaton too.
template <class F>
PyObject* binary(PyObject* a, PyObject* b, F op) {
    // For 1 | x the interpreter can still try another handler, and raises TypeError if none
    // accepts the pair.
    if (!fa::is_automaton(a)) Py_RETURN_NOTIMPLEMENTED;
    // A wrong right operand raises at once, so its reflected method is not tried afterwards.
    if (!native::check_instance(b, &fa::AutomatonType, "other", false)) return nullptr;
    return op(a, b);
}

// The set {a, b}: one member when both are the same object.
Ref pair_set(PyObject* a, PyObject* b) {
    Ref s = Ref::steal(PySet_New(nullptr));
    if (!s || PySet_Add(s.get(), a) < 0 || PySet_Add(s.get(), b) < 0) return Ref();
    return s;
}

}  // namespace

PyObject* automaton_nb_or(PyObject* a, PyObject* b) {
    return binary(a, b, [](PyObject* x, PyObject* y) -> PyObject* {
        // The set carries no operand order, and x | x reaches the union as a single member.
        Ref s = pair_set(x, y);
        return s ? automaton_union(s.get()) : nullptr;
    });
}

PyObject* automaton_nb_and(PyObject* a, PyObject* b) {
    return binary(a, b, [](PyObject* x, PyObject* y) -> PyObject* {
        Ref s = pair_set(x, y);
        return s ? automaton_intersection(s.get()) : nullptr;
    });
}

// Concatenation depends on order and may repeat an operand, so both are passed directly and not
// through pair_set.
PyObject* automaton_nb_add(PyObject* a, PyObject* b) { return binary(a, b, automaton_concatenation); }

int automaton_ops_install_static_methods(PyObject*, PyTypeObject* automaton_type) {
    // Iterating by reference matters: the address handed over is that of the static table row, not
    // of a loop copy.
    for (const native::FunctionSpec& spec : static_methods)
        if (native::add_static_method(automaton_type, kAutomatonModule, &spec) < 0) return -1;
    return 0;
}
