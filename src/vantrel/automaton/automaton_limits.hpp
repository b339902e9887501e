// Size guards of determinisation, shared by every road that determinises: the step-by-step
// subset construction, the native regex core and the lexers' initialize. Together they keep
// one determinisation well under about 1 GB, and a refusal comes within seconds.
#pragma once
#include <Python.h>

namespace fa {

inline constexpr long long kMaxSubsetStates = 200000;
inline constexpr long long kMaxSubsetTransitions = 4000000;
// Members summed over every subset made (each is a reference held in a state's value).
inline constexpr long long kMaxSubsetMembers = 20000000;

// Counts what one subset construction makes; a step past a limit sets ValueError naming it.
struct SubsetBudget {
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
        return true;
    }

    bool add_transition() {
        if (++transitions > kMaxSubsetTransitions)
            return refuse(kMaxSubsetTransitions, "transitions");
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
