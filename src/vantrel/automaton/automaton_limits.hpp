// Size guards of determinisation, shared by every road that determinises: the step-by-step
// subset construction, the native regex core and the lexers' initialize. Together they keep
// one determinisation, and the minimisation that follows it, well under about 1 GB, and a
// refusal comes within seconds.
#pragma once
#include <Python.h>

namespace fa {

inline constexpr long long kMaxSubsetStates = 100000;
// Transitions of the result once complete: states x alphabet symbols. Minimisation completes
// the automaton first, so this, not the transitions made, is what the next step pays for.
inline constexpr long long kMaxSubsetTransitions = 2000000;
// Members summed over every subset made (each is a reference held in a state's value), and
// over the epsilon closures computed on the way (the closure memo holds one per member).
inline constexpr long long kMaxSubsetMembers = 3000000;

// Counts what one subset construction makes; a step past a limit sets ValueError naming it.
// Every count only grows, so whether a determinisation is refused depends only on what it
// makes, not on the order it makes it in.
struct SubsetBudget {
    explicit SubsetBudget(long long alphabet_size) : symbols(alphabet_size) {}

    long long symbols;
    long long states = 0;
    long long transitions = 0;
    long long members = 0;

    bool add_state(long long member_count) {
        ++states;
        members += member_count;
        if (states > kMaxSubsetStates)
            return refuse(kMaxSubsetStates, "states");
        if (members > kMaxSubsetMembers)
            return refuse(kMaxSubsetMembers, "subset members");
        if (states * symbols > kMaxSubsetTransitions)
            return refuse(kMaxSubsetTransitions, "transitions");
        return true;
    }

    bool add_transition() {
        if (++transitions > kMaxSubsetTransitions)
            return refuse(kMaxSubsetTransitions, "transitions");
        return true;
    }

    // States gathered into a set that is not a subset state: an epsilon closure.
    bool add_members(long long count) {
        members += count;
        if (members > kMaxSubsetMembers)
            return refuse(kMaxSubsetMembers, "subset members");
        return true;
    }

private:
    static bool refuse(long long limit, const char* what) {
        PyErr_Format(PyExc_ValueError,
                     "automaton too large: determinisation exceeds the limit of %lld %s", limit, what);
        return false;
    }
};

}  // namespace fa
