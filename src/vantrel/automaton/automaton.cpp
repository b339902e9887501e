// vantrel.automaton.automaton: module set-up, the classes and their operation tables.
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

// Only the object headers are set here. The setup functions fill in the rest when exec_automaton
// runs, so the types cannot be used before that.
PyTypeObject StateType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject AutomatonType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject DFAType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject NFAType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// This pointer, the table below it and default_partition stay null until exec_automaton has set
// them.
PyTypeObject* TableType = nullptr;
const TableOps* table_ops = nullptr;
native::Sha256 sha256;
PyObject* default_partition = nullptr;

// The eight shared operations in the slot order of AutomatonOps. The braces belong to the macro,
// so it can initialise a whole AutomatonOps as well as the `base` member that opens DFAOps and
// NFAOps. Since base comes first, a pointer to either larger table also serves as an AutomatonOps
// pointer.
#define AUTOMATON_SLOTS                                                                                   \
    {add_transition_slot, has_transition_slot, next_slot, reset_slot, closure_slot, make_complete_slot, \
     restore_slot, extend_alphabet_slot}

const AutomatonOps automaton_ops = AUTOMATON_SLOTS;
// The shared slots take 0 to 7, so state_preimage_slot is 8 and minimize_slot is 14. The order
// must match DFAOps, because the entries are matched by position alone.
const DFAOps dfa_ops = {AUTOMATON_SLOTS,
                        state_preimage_slot,
                        block_preimage_slot,
                        build_new_transition_function_slot,
                        build_new_dfa_slot,
                        accept_slot,
                        walk_slot,
                        minimize_slot};
// Four operations follow the shared eight: build_state_slot is 8 and to_deterministic_slot is 11.
// Slot 8 means something else in a DFA, so a caller must know the class before it reads past the
// base.
const NFAOps nfa_ops = {AUTOMATON_SLOTS, build_state_slot, build_new_state_slot, add_epsilon_slot,
                        to_deterministic_slot};

namespace {

// Adapters giving the entry points their declared C types.
PyObject* closure_entry(PyObject* automaton, int type_) { return automaton_closure(automaton, type_); }

// Each entry ties a name to a C function and the text of its signature. The text is a plain string
// that the compiler does not compare with the function, so a changed parameter list needs its kSig
// constant in the header changed too.
const native::EntryPoint entry_points[] = {
    native::entry("_automaton_intersection", automaton_intersection, kSigAutomatonIntersection),
    native::entry("get_word_automaton_with_value", get_word_automaton_with_value, kSigGetWordAutomatonWithValue),
    native::entry("get_word_automaton", get_word_automaton, kSigGetWordAutomaton),
    native::entry("create_dfa", ::create_dfa, kSigCreateDfa),
    native::entry("_automaton_complement", automaton_complement, kSigAutomatonComplement),
    native::entry("_copy_dfa", ::copy_dfa, kSigCopyDfa),
    native::entry("_dfa_complement", dfa_complement, kSigDfaComplement),
    native::entry("_nfa_complement", nfa_complement, kSigNfaComplement),
    native::entry("_automaton_union", automaton_union, kSigAutomatonUnion),
    native::entry("get_words_automaton_with_value", get_words_automaton_with_value, kSigGetWordsAutomatonWithValue),
    native::entry("get_words_automaton", get_words_automaton, kSigGetWordsAutomaton),
    native::entry("create_nfa", ::create_nfa, kSigCreateNfa),
    native::entry("_automaton_reverse", automaton_reverse, kSigAutomatonReverse),
    native::entry("_automaton_closure", closure_entry, kSigAutomatonClosure),
    native::entry("_automaton_concatenation", automaton_concatenation, kSigAutomatonConcatenation),
    native::entry("_copy_nfa", ::copy_nfa, kSigCopyNfa),
};

// (digests, bytes, blocks): what this process has hashed natively since load (digests made,
// bytes hashed, SHA-256 compression blocks run), for the benchmarks.
PyObject* digest_counters_fn(PyObject*, PyObject*) {
    // K reads an unsigned long long from the variable arguments, where nothing is converted, so
    // the counters must keep that width.
    return Py_BuildValue("(KKK)", native::digest_counters->digests, native::digest_counters->bytes,
                         native::digest_counters->blocks);
}

PyMethodDef private_functions[] = {
    {"_digest_counters", digest_counters_fn, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ops may be null, as it is for State, which has no operation table. The type is made ready before
// anything is published on it, and joins the module last.
int ready_type(PyObject* module, PyTypeObject* t, const void* ops) {
    if (PyType_Ready(t) < 0) return -1;
    if (ops && native::publish_ops(t, ops) < 0) return -1;
    return native::add_type(module, t);
}

// Runs the set-up in order and gives -1 at the first failure, with no undoing of earlier steps.
int exec_automaton(PyObject* module) {
    // The entry points are published before Table's module is imported, so they are already in
    // place if that import leads back here.
    if (native::publish_entry_points(module, entry_points, sizeof(entry_points) / sizeof(entry_points[0])) < 0)
        return -1;
    setup_state_type(&StateType);
    setup_automaton_type(&AutomatonType);
    setup_dfa_type(&DFAType);
    setup_nfa_type(&NFAType);
    if (ready_type(module, &StateType, nullptr) < 0 || ready_type(module, &AutomatonType, &automaton_ops) < 0 ||
        ready_type(module, &DFAType, &dfa_ops) < 0 || ready_type(module, &NFAType, &nfa_ops) < 0)
        return -1;
    // The size passed is that of the TableObject this module was compiled with, since its fields
    // are read directly. The operation table is fetched from the imported type, so the import has
    // to come first.
    TableType = native::import_type(kTableModule, "Table", sizeof(TableObject));
    if (!TableType) return -1;
    table_ops = static_cast<const TableOps*>(native::fetch_ops(TableType));
    if (!table_ops) return -1;
    if (sha256.bind(module) < 0) return -1;
    // The regex modules count into this module's block (see kDigestCountersCapsule).
    Ref counters = Ref::steal(PyCapsule_New(native::digest_counters, kDigestCountersCapsule, nullptr));
    // PyModule_AddObjectRef takes a reference of its own, and the local one is released on return.
    // The attribute name must stay equal to the last part of kDigestCountersCapsule, because
    // PyCapsule_Import finds a capsule by that dotted path. The capsule has no destructor, so it
    // never frees the counters.
    if (!counters || PyModule_AddObjectRef(module, "_digest_counters_capsule", counters.get()) < 0 ||
        PyModule_AddFunctions(module, private_functions) < 0)
        return -1;
    if (native::import_names(module, "typing", {"Set", "Dict", "Tuple"}) < 0) return -1;
    // Works on AutomatonType, so it must follow the ready_type calls above.
    if (automaton_ops_install_static_methods(module, &AutomatonType) < 0) return -1;
    // The shared default of DFA.minimize: read for its length only, never changed.
    default_partition = PyList_New(0);
    // The global keeps the list's only reference from here on. nfa_complement also passes this
    // list to minimize, so a change to it would reach every such call.
    if (!default_partition) return -1;
    if (native::add_function(module, &create_dfa_spec) < 0 || native::add_function(module, &create_nfa_spec) < 0)
        return -1;
    return automaton_ops_install_word_functions(module);
}

}  // namespace

}  // namespace fa

NATIVE_MODULE(automaton, kAutomatonModule, nullptr, nullptr, fa::exec_automaton)
