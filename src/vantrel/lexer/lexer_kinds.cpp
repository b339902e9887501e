// Token kinds as the lexers compare, hash and look them up, answered natively where the
// kind's class keeps TokenType's own methods, and what `_current` remembers between tokens.
#include "vantrel/lexer/lexer_internal.hpp"
#include "native/mro.hpp"
#include "native/notes.hpp"

using native::Ref;

namespace lexer {

namespace {

PyTypeObject* token_type = nullptr;   // vantrel.common.enums.TokenType, held for the process
PyObject* token_type_eq = nullptr;    // its own __eq__
PyObject* token_type_hash = nullptr;  // its own __hash__

// How a class compares and hashes its members: as TokenType does, or by script code. Kept
// for the last classes asked about, keyed by their version tag, which the interpreter renews
// whenever the class or one of its bases changes.
struct KindClass {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    bool eq = false;    // TokenType's own __eq__
    bool hash = false;  // TokenType's own __hash__
};

KindClass kind_classes[2];

const KindClass& kind_class(PyTypeObject* t) {
    for (const KindClass& k : kind_classes)
        if (k.type == t && k.tag != 0 && native::type_version(t) == k.tag) return k;
    kind_classes[1] = kind_classes[0];
    KindClass fresh;
    fresh.type = t;
    bool derived = token_type_eq && PyType_IsSubtype(t, token_type);
    fresh.eq = derived && native::type_lookup(t, NATIVE_STR("__eq__")) == token_type_eq;
    fresh.hash = derived && native::type_lookup(t, NATIVE_STR("__hash__")) == token_type_hash;
    fresh.tag = native::type_version(t);
    kind_classes[0] = fresh;
    return kind_classes[0];
}

}  // namespace

int kinds_equal(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    // TokenType's __eq__ answers identity for two members or a member and None (it only
    // matches a plain text with a name), and so does the interpreter's fallback when both
    // sides decline.
    bool ma = kind_class(Py_TYPE(a)).eq, mb = kind_class(Py_TYPE(b)).eq;
    if ((ma && (mb || b == Py_None)) || (mb && a == Py_None)) return 0;
    return PyObject_RichCompareBool(a, b, Py_EQ);
}

PyObject* find_by_kind(PyObject* dict, PyObject* kind) {
    // A member whose class compares and hashes as TokenType does equals no other such member:
    // in a dict of them (a lexer's rules, one entry per kind) it is found by identity, without
    // running its script __hash__, which the public dict look-up would.
    if (PyDict_CheckExact(dict) && PyDict_GET_SIZE(dict) <= 64) {
        PyTypeObject* t = Py_TYPE(kind);
        const KindClass& k = kind_class(t);
        if (k.eq && k.hash) {
            Py_ssize_t pos = 0;
            PyObject *key, *value, *found = nullptr;
            bool members_only = true;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                if (key == kind) {
                    found = value;
                } else if (Py_TYPE(key) != t) {
                    const KindClass& o = kind_class(Py_TYPE(key));
                    members_only = members_only && o.eq && o.hash;
                }
            }
            if (found || members_only) return found;
        }
    }
    return PyDict_GetItemWithError(dict, kind);
}

namespace {

// Rule sets are ours alone: only `add_rule` fills them, and it counts every rule it adds.
uint64_t rules_added = 0;

struct RulesSeen {
    Ref rules;  // held, so its address names it while it is remembered
    uint64_t added = 0;
    bool any = false;
};
// Never destroyed: it may hold objects until the process ends, after the interpreter.
RulesSeen& rules_seen = *new RulesSeen;

}  // namespace

void note_rule_added() { ++rules_added; }

int has_rules(PyObject* rules) {
    if (rules_seen.rules.get() == rules && rules_seen.added == rules_added) return rules_seen.any;
    bool any = false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (!any && PyDict_Next(rules, &pos, &key, &value)) any = !PyAnySet_Check(value) || PySet_GET_SIZE(value) > 0;
    rules_seen.rules = Ref::borrow(rules);
    rules_seen.added = rules_added;
    rules_seen.any = any;
    return any;
}

namespace {

// The last INVALID_TOKEN member found, with what its look-up read: the class and its
// metaclass at their versions. A class attribute read by the plain type look-up depends on
// nothing else, so an unchanged pair gives the same member.
struct InvalidSeen {
    Ref cls, member;
    unsigned int tag = 0, meta_tag = 0;
};
InvalidSeen& invalid_seen = *new InvalidSeen;

}  // namespace

void note_missing_invalid(PyObject* enum_type) {
    if (!enum_type || !PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    Ref hold = Ref::borrow(enum_type);
    native::note_raised_by([&] {
        if (PyObject_HasAttr(hold.get(), NATIVE_STR("INVALID_TOKEN"))) return std::string();
        Ref name = Ref::steal(PyType_Check(hold.get()) ? PyObject_GetAttrString(hold.get(), "__qualname__")
                                                       : PyObject_Repr(hold.get()));
        const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
        return "The token-kind enumeration " + std::string(text ? text : "") +
               " has no member INVALID_TOKEN. Every enumeration of token kinds needs one, "
               "INVALID_TOKEN = \"INVALID_TOKEN\": the lexer gives that kind to text no kind matches and "
               "records it as \"Invalid token\".";
    });
}

Ref invalid_member(PyObject* enum_type) {
    Ref member = invalid_member_lookup(enum_type);
    if (!member) note_missing_invalid(enum_type);
    return member;
}

Ref invalid_member_lookup(PyObject* enum_type) {
    if (!PyType_Check(enum_type) || Py_TYPE(enum_type)->tp_getattro != PyType_Type.tp_getattro)
        return Ref::steal(PyObject_GetAttr(enum_type, NATIVE_STR("INVALID_TOKEN")));
    auto* t = reinterpret_cast<PyTypeObject*>(enum_type);
    PyTypeObject* meta = Py_TYPE(enum_type);
    if (invalid_seen.cls.get() == enum_type && invalid_seen.tag != 0 && native::type_version(t) == invalid_seen.tag &&
        invalid_seen.meta_tag != 0 && native::type_version(meta) == invalid_seen.meta_tag)
        return Ref::borrow(invalid_seen.member.get());
    Ref member = Ref::steal(PyObject_GetAttr(enum_type, NATIVE_STR("INVALID_TOKEN")));
    if (!member) return member;
    // Only a plain value is remembered: a descriptor may answer differently each time.
    PyObject* raw = native::type_lookup(t, NATIVE_STR("INVALID_TOKEN"));
    bool plain = raw == member.get() && !Py_TYPE(raw)->tp_descr_get &&
                 !native::type_lookup(meta, NATIVE_STR("INVALID_TOKEN"));
    invalid_seen.cls = Ref::borrow(plain ? enum_type : nullptr);
    invalid_seen.member = Ref::borrow(plain ? member.get() : nullptr);
    invalid_seen.tag = native::type_version(t);
    invalid_seen.meta_tag = native::type_version(meta);
    return member;
}

int init_kinds() {
    Ref tt = native::import_from("vantrel.common.enums", "TokenType");
    if (!tt) return -1;
    if (!PyType_Check(tt.get())) {
        PyErr_SetString(PyExc_TypeError, "vantrel.common.enums.TokenType is not a class");
        return -1;
    }
    token_type = reinterpret_cast<PyTypeObject*>(tt.release());
    token_type_eq = Py_XNewRef(native::type_lookup(token_type, NATIVE_STR("__eq__")));
    token_type_hash = Py_XNewRef(native::type_lookup(token_type, NATIVE_STR("__hash__")));
    return 0;
}

int is_invalid_text(PyObject* kind) { return PyObject_RichCompareBool(kind, NATIVE_STR("INVALID_TOKEN"), Py_EQ); }

}  // namespace lexer
