// vantrel.parser.oskel: LR(0) items and item sets. The parser builder reads these fields
// directly; `fennick` and `merrow` derive their items from LR0Item and build their item sets
// with the same code (the section under VANTREL_LR_ITEMS_IMPL).
#pragma once
#include <cstdint>
#include "native/native.hpp"

inline constexpr const char* kOskelModule = "vantrel.parser.oskel";

// An LR(0) item. Never changed after construction; every field is None (hash 0) until the
// constructor ran.
struct LR0ItemObject {
    PyObject_HEAD
    PyObject* _head;   // Symbol, the caller's object
    PyObject* _left;   // list of Symbol before the dot, the item's own list
    PyObject* _right;  // list of Symbol after the dot, the item's own list
    int32_t _hash;     // content hash of _id
    PyObject* _id;     // str "<head> -> <left> ◦ <right>"
};

// An item set with a state number. Its identity is the SHA-256 hex digest of the sorted
// item texts joined by "-"; equality and hash go by that identity alone.
struct LR0StateObject {
    PyObject_HEAD
    PyObject* _items;  // set of items, the state's own set
    PyObject* _id;     // str of 64 lowercase hex digits
    int32_t _index;
    int32_t _hash;     // content hash of _id
};

// The classes of `oskel`, imported with the layout check.
struct OskelClasses {
    PyTypeObject* LR0Item = nullptr;
    PyTypeObject* LR0State = nullptr;

    int import_item() { return (LR0Item = native::import_type(kOskelModule, "LR0Item", sizeof(LR0ItemObject))) ? 0 : -1; }
    int import_state() {
        return (LR0State = native::import_type(kOskelModule, "LR0State", sizeof(LR0StateObject))) ? 0 : -1;
    }
    int import() { return import_item() < 0 ? -1 : import_state(); }
};

#ifdef VANTREL_LR_ITEMS_IMPL
// Shared by oskel, fennick and merrow only.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "native/ctor.hpp"
#include "native/digest_stream.hpp"
#include "vantrel/common/types.hpp"

namespace lr_items {

using native::Ref;

inline constexpr const char* kDotMark = " \xE2\x97\xA6 ";  // " ◦ ", the mark is U+25E6

inline LR0ItemObject* as_item(PyObject* o) { return reinterpret_cast<LR0ItemObject*>(o); }
inline LR0StateObject* as_state(PyObject* o) { return reinterpret_cast<LR0StateObject*>(o); }

// A field for reading: None stands in for one the collector already cleared.
inline PyObject* field(PyObject* f) { return f ? f : Py_None; }

// Checks that every element of a side is a Symbol (all of them, before any text is read).
inline bool check_side(PyObject* list, PyTypeObject* symbol) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; ++i)
        if (!native::element_is(PyList_GET_ITEM(list, i), symbol)) return false;
    return true;
}

// Checks a side, then appends the texts of its symbols joined by blanks. `list` is the item's
// own new list, which no script can reach, so it is walked without holding its elements.
inline bool append_side(std::string& out, PyObject* list, PyTypeObject* symbol) {
    if (!check_side(list, symbol)) return false;
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* text = reinterpret_cast<SymbolObject*>(PyList_GET_ITEM(list, i))->_symbol;
        if (!text || !PyUnicode_Check(text)) {
            // What joining the texts says about a symbol without one.
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                         text ? Py_TYPE(text)->tp_name : "NoneType");
            return false;
        }
        if (i) out += ' ';
        if (!native::append_utf8(out, text)) return false;
    }
    return true;
}

// A new list of the elements of a side, read once (any iterable).
inline PyObject* copy_side(PyObject* o) {
    if (PyList_CheckExact(o)) return PyList_GetSlice(o, 0, PyList_GET_SIZE(o));
    if (PyTuple_CheckExact(o)) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        PyObject* list = PyList_New(n);
        if (list)
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(PyTuple_GET_ITEM(o, i)));
        return list;
    }
    return PySequence_List(o);
}

// str(o) (or repr(o)) as UTF-8. A Symbol whose class keeps the built-in text form gives its
// text field straight away; anything else goes through the interpreter.
inline bool append_text_form(std::string& out, PyObject* o, PyTypeObject* symbol, bool repr) {
    reprfunc own = repr ? symbol->tp_repr : symbol->tp_str;
    if ((repr ? Py_TYPE(o)->tp_repr : Py_TYPE(o)->tp_str) == own) {
        PyObject* text = reinterpret_cast<SymbolObject*>(o)->_symbol;
        if (text && PyUnicode_Check(text)) return native::append_utf8(out, text);
    }
    Ref s = Ref::steal(repr ? PyObject_Repr(o) : PyObject_Str(o));
    return s && native::append_utf8(out, s.get());
}

// The text of a plain Symbol (one whose class keeps the built-in text form), or null.
inline PyObject* plain_symbol_text(PyObject* o, PyTypeObject* symbol) {
    if (Py_TYPE(o)->tp_str != symbol->tp_str) return nullptr;
    PyObject* text = reinterpret_cast<SymbolObject*>(o)->_symbol;
    return text && PyUnicode_CheckExact(text) ? text : nullptr;
}

// "<head> -> <left> ◦ <right>" from the item's own side lists. The sides are checked before
// the head's text form is taken; a plain Symbol head's text runs no script and cannot fail
// (its constructor encoded it), so it is written first, straight into `out`.
inline bool core_text(std::string& out, PyObject* head, PyObject* left, PyObject* right, PyTypeObject* symbol) {
    out.reserve(96);
    if (PyObject* text = plain_symbol_text(head, symbol)) {
        if (!native::append_utf8(out, text)) return false;
        out += " -> ";
        if (!append_side(out, left, symbol)) return false;
        out += kDotMark;
        return append_side(out, right, symbol);
    }
    std::string sides;
    if (!append_side(sides, left, symbol)) return false;
    sides += kDotMark;
    if (!append_side(sides, right, symbol) || !append_text_form(out, head, symbol, false)) return false;
    out += " -> ";
    out += sides;
    return true;
}

template <class Unit>
inline size_t encode_utf8(const Unit* in, Py_ssize_t n, char* out) {
    char* o = out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = in[i];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return static_cast<size_t>(-1);
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return static_cast<size_t>(o - out);
}

// Appends a str's UTF-8 encoded from its characters, without making the str keep a cached
// UTF-8 copy; a lone surrogate raises UnicodeEncodeError as the strict codec does.
inline bool append_utf8_uncached(std::string& out, PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) {
        out.append(static_cast<const char*>(data), static_cast<size_t>(n));
        return true;
    }
    size_t at = out.size();
    int kind = PyUnicode_KIND(s);
    out.resize(at + static_cast<size_t>(n) * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4));
    size_t written;
    if (kind == PyUnicode_1BYTE_KIND) written = encode_utf8(static_cast<const Py_UCS1*>(data), n, &out[at]);
    else if (kind == PyUnicode_2BYTE_KIND) written = encode_utf8(static_cast<const Py_UCS2*>(data), n, &out[at]);
    else written = encode_utf8(static_cast<const Py_UCS4*>(data), n, &out[at]);
    if (written == static_cast<size_t>(-1)) {
        out.resize(at);
        std::string_view unused;
        return native::utf8_of(s, &unused);  // raises the codec's error
    }
    out.resize(at + written);
    return true;
}

// Code point at p[i], advancing i; `p` is valid UTF-8.
inline Py_UCS4 next_code_point(const unsigned char* p, size_t& i) {
    unsigned char c = p[i];
    if (c < 0x80) return i += 1, c;
    if (c < 0xE0) return i += 2, ((c & 0x1Fu) << 6) | (p[i - 1] & 0x3Fu);
    if (c < 0xF0) return i += 3, ((c & 0x0Fu) << 12) | ((p[i - 2] & 0x3Fu) << 6) | (p[i - 1] & 0x3Fu);
    return i += 4, ((c & 0x07u) << 18) | ((p[i - 3] & 0x3Fu) << 12) | ((p[i - 2] & 0x3Fu) << 6) | (p[i - 1] & 0x3Fu);
}

template <class Unit>
inline void write_code_points(const unsigned char* p, size_t len, void* data) {
    Unit* out = static_cast<Unit*>(data);
    for (size_t i = 0; i < len;) *out++ = static_cast<Unit>(next_code_point(p, i));
}

// A str from UTF-8 that is known to be valid (it was assembled from the UTF-8 of str objects
// and literals): one pass finds length and widest character, one pass writes. The codec's
// general decoder grows and re-copies its buffer on every text with a mark in it.
inline PyObject* str_of_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t len = s.size();
    Py_ssize_t n = 0;
    Py_UCS4 widest = 0;
    for (size_t i = 0; i < len; ++n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        widest = std::max(widest, next_code_point(p, i));
    }
    PyObject* u = PyUnicode_New(n, std::max<Py_UCS4>(widest, 0x7F));
    if (!u) return nullptr;
    switch (PyUnicode_KIND(u)) {
        case PyUnicode_1BYTE_KIND: write_code_points<Py_UCS1>(p, len, PyUnicode_DATA(u)); break;
        case PyUnicode_2BYTE_KIND: write_code_points<Py_UCS2>(p, len, PyUnicode_DATA(u)); break;
        default: write_code_points<Py_UCS4>(p, len, PyUnicode_DATA(u)); break;
    }
    return u;
}

// The identity text as a str and its content hash.
inline bool identity(const native::Sha256& sha, const std::string& text, Ref* id, int32_t* hash) {
    if (!sha.hash32(text, hash)) return false;
    *id = Ref::steal(str_of_valid_utf8(text));
    return static_cast<bool>(*id);
}

// Head, left and right compared in that order, stopping at the first difference; 1, 0 or -1.
// Each pair is read afresh and held: a script's symbol equality may re-run a constructor.
inline int core_equal(PyObject* a, PyObject* b) {
    for (int i = 0; i < 3; ++i) {
        LR0ItemObject *x = as_item(a), *y = as_item(b);
        PyObject* u0 = i == 0 ? x->_head : i == 1 ? x->_left : x->_right;
        PyObject* v0 = i == 0 ? y->_head : i == 1 ? y->_left : y->_right;
        Ref u = Ref::borrow(field(u0)), v = Ref::borrow(field(v0));
        int r = PyObject_RichCompareBool(u.get(), v.get(), Py_EQ);
        if (r <= 0) return r;
    }
    return 1;
}

inline PyObject* equality_result(int eq, int op) {
    if (eq < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

inline int item_traverse(PyObject* o, visitproc visit, void* arg) {
    LR0ItemObject* s = as_item(o);
    Py_VISIT(s->_head);
    Py_VISIT(s->_left);
    Py_VISIT(s->_right);
    Py_VISIT(s->_id);
    return 0;
}

inline int item_clear(PyObject* o) {
    LR0ItemObject* s = as_item(o);
    Py_CLEAR(s->_head);
    Py_CLEAR(s->_left);
    Py_CLEAR(s->_right);
    Py_CLEAR(s->_id);
    return 0;
}

// Stores the five LR(0) fields.
inline void store_core(PyObject* o, PyObject* head, Ref left, Ref right, Ref id, int32_t hash) {
    LR0ItemObject* s = as_item(o);
    native::assign_borrowed(s->_head, head);
    native::assign(s->_left, std::move(left));
    native::assign(s->_right, std::move(right));
    s->_hash = hash;
    native::assign(s->_id, std::move(id));
}

// ---- item sets: one implementation for LR0State, LR1State and LALRState ----

struct StateClass {
    PyTypeObject* type;           // the state class
    PyTypeObject* item_type;      // what its items must be
    reprfunc item_str = nullptr;  // LR0Item's own text form: its `_id`
    const native::Sha256* sha = nullptr;
};

template <StateClass& C>
struct StateSlots {
    static inline const native::Params<2> params{"__init__", {"items", "index"}, 1};

    static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
        auto* self = as_state(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        self->_items = native::none_ref();
        self->_id = native::none_ref();
        return reinterpret_cast<PyObject*>(self);
    }

    // The index as an exact int: an int as it is, any number through int() (a complex one
    // too, which int() then refuses in its own words); a null Ref with the error set otherwise.
    static Ref index_of(PyObject* given) {
        if (!given) return Ref::steal(PyLong_FromLong(0));
        if (PyLong_CheckExact(given)) return Ref::borrow(given);
        if (!PyNumber_Check(given)) {
            native::err_arg_type("index", "int", given);
            return Ref();
        }
        return Ref::steal(PyNumber_Long(given));
    }

    static int body(PyObject* self, std::array<PyObject*, 2>& a) {
        Ref index = index_of(a[1]);
        if (!index) return -1;
        PyObject* items = a[0];
        if (!native::check_set(items, "items", false)) return -1;
        Ref held = Ref::borrow(items);

        // The item texts, held until they are sorted and encoded.
        Py_ssize_t size = PySet_GET_SIZE(items);
        std::vector<Ref> texts;
        texts.reserve(static_cast<size_t>(size));
        Ref it = Ref::steal(PyObject_GetIter(items));
        if (!it) return -1;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref item = Ref::steal(raw);
            if (!native::element_is(raw, C.item_type)) return -1;
            Ref text;
            if (Py_TYPE(raw)->tp_str == C.item_str) {
                PyObject* id = as_item(raw)->_id;
                if (id && PyUnicode_Check(id)) text = Ref::borrow(id);
            }
            if (!text) {
                text = Ref::steal(PyObject_Str(raw));
                if (!text) return -1;
                if (PySet_GET_SIZE(items) != size) {
                    PyErr_SetString(PyExc_RuntimeError, "set changed size during iteration");
                    return -1;
                }
            }
            texts.push_back(std::move(text));
        }
        if (PyErr_Occurred()) return -1;

        // Sorted by code point, then streamed into the digest one text at a time: no buffer
        // of the whole joined text, and no item text keeps a cached UTF-8 copy of its own.
        std::vector<PyObject*> order(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) order[i] = texts[i].get();
        std::sort(order.begin(), order.end(), [](PyObject* x, PyObject* y) { return PyUnicode_Compare(x, y) < 0; });
        Ref id;
        {
            native::DigestStream digest(*C.sha);
            std::string piece;
            for (size_t i = 0; i < order.size(); ++i) {
                piece.clear();
                if (i) piece += '-';
                if (!append_utf8_uncached(piece, order[i])) return -1;
                digest.add(piece);
            }
            id = Ref::steal(digest.hexdigest());
        }
        if (!id) return -1;
        std::string_view hex;
        int32_t hash, number;
        if (!native::utf8_of(id.get(), &hex) || !C.sha->hash32(hex, &hash)) return -1;
        Ref copy = Ref::steal(PySet_New(items));
        if (!copy || !native::to_int32(index.get(), &number)) return -1;

        LR0StateObject* s = as_state(self);
        native::assign(s->_items, std::move(copy));
        native::assign(s->_id, std::move(id));
        s->_index = number;
        s->_hash = hash;
        return 0;
    }

    using Ctor = native::Ctor<2, params, body>;

    static int traverse(PyObject* o, visitproc visit, void* arg) {
        Py_VISIT(as_state(o)->_items);
        Py_VISIT(as_state(o)->_id);
        return 0;
    }

    static int clear(PyObject* o) {
        Py_CLEAR(as_state(o)->_items);
        Py_CLEAR(as_state(o)->_id);
        return 0;
    }

    static Py_hash_t hash(PyObject* o) { return native::py_hash(as_state(o)->_hash); }

    static PyObject* richcompare(PyObject* a, PyObject* b, int op) {
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        int eq = 0;
        if (PyObject_TypeCheck(b, C.type)) {
            Ref x = Ref::borrow(field(as_state(a)->_id)), y = Ref::borrow(field(as_state(b)->_id));
            eq = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        }
        return equality_result(eq, op);
    }

    static PyObject* get_id(PyObject* o, void*) { return Py_NewRef(field(as_state(o)->_id)); }
    static PyObject* get_index(PyObject* o, void*) { return PyLong_FromLong(as_state(o)->_index); }
    static PyObject* get_items(PyObject* o, void*) { return PySet_New(field(as_state(o)->_items)); }

    static inline PyGetSetDef getset[] = {
        {"id", get_id, nullptr, nullptr, nullptr},
        {"index", get_index, nullptr, nullptr, nullptr},
        {"items", get_items, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};

    static int ready(const char* name) {
        PyTypeObject& t = *C.type;
        t.tp_name = name;
        t.tp_basicsize = sizeof(LR0StateObject);
        t.tp_dealloc = native::gc_dealloc<clear>;
        t.tp_hash = hash;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_richcompare = richcompare;
        t.tp_getset = getset;
        Ctor::install(t);
        t.tp_new = tp_new;
        return PyType_Ready(&t);
    }
};

}  // namespace lr_items
#endif
