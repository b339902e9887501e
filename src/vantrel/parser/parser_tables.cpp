// BottomUpParser: the packed tables as native maps, the action kinds, reductor look-up and the
// step's loop detection.
#define VANTREL_PARSER_MODULE
#include "vantrel/parser/parser.hpp"
#include "native/mro.hpp"
#include <algorithm>

using native::Ref;

namespace parser_detail {

// ---- symbols ----

int same_symbol(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    PyTypeObject* s = types.Symbol;
    if (Py_TYPE(a) == s && Py_TYPE(b) == s) {
        // The class's own comparison: no script code.
        PyObject* r = s->tp_richcompare(a, b, Py_EQ);
        if (!r) return -1;
        int eq = r == Py_True;
        Py_DECREF(r);
        return eq;
    }
    Ref ha = Ref::borrow(a), hb = Ref::borrow(b);
    return PyObject_RichCompareBool(ha.get(), hb.get(), Py_EQ);
}

// ---- PackedMap ----

void PackedMap::size_slots(size_t cap) {
    slots_.assign(cap, Slot{0, -1});
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
}

void PackedMap::reserve(size_t n) {
    release();
    size_t cap = 8;
    while (cap < 2 * n) cap <<= 1;
    size_slots(cap);
    entries_.reserve(n);
}

void PackedMap::grow() {
    size_slots(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) {
        size_t s = home(entries_[i].key);
        while (slots_[s].index >= 0) s = (s + 1) & mask_;
        slots_[s] = Slot{entries_[i].key, static_cast<int32_t>(i)};
    }
}

int PackedMap::find(int64_t key, PyObject* symbol, PackedEntry** out) {
    *out = find_same(key, symbol);
    if (*out || entries_.empty()) return *out ? 1 : 0;
    for (size_t s = home(key); slots_[s].index >= 0; s = (s + 1) & mask_) {
        if (slots_[s].key != key) continue;
        size_t i = static_cast<size_t>(slots_[s].index);
        int eq = same_symbol(entries_[i].symbol, symbol);
        if (eq < 0) return -1;
        if (eq) {
            *out = &entries_[i];
            return 1;
        }
    }
    return 0;
}

int PackedMap::put(int64_t key, PyObject* symbol, PyObject* value, PackedEntry** out) {
    PackedEntry* e;
    if (find(key, symbol, &e) < 0) return -1;
    if (!e) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        PackedEntry fresh;
        fresh.key = key;
        fresh.symbol = Py_NewRef(symbol);
        entries_.push_back(fresh);
        size_t s = home(key);
        while (slots_[s].index >= 0) s = (s + 1) & mask_;
        slots_[s] = Slot{key, static_cast<int32_t>(entries_.size() - 1)};
        e = &entries_.back();
    }
    // The packed dict keeps one value per key: the last one stored.
    for (size_t s = home(key); slots_[s].index >= 0; s = (s + 1) & mask_)
        if (slots_[s].key == key) entries_[static_cast<size_t>(slots_[s].index)].in_dict = false;
    PyObject* old = e->value;
    e->value = Py_NewRef(value);
    e->in_dict = true;
    e->is_pair = PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) >= 2;
    e->kind_epoch = 0;
    int overflow = 0;
    e->target = PyLong_Check(value) ? PyLong_AsLongLongAndOverflow(value, &overflow) : 0;
    e->target_fits = PyLong_Check(value) && !overflow && !(e->target == -1 && PyErr_Occurred());
    PyErr_Clear();
    *out = e;
    Py_XDECREF(old);
    return 0;
}

PackedEntry* PackedMap::dict_entry(int64_t key) {
    if (entries_.empty()) return nullptr;
    for (size_t s = home(key); slots_[s].index >= 0; s = (s + 1) & mask_) {
        PackedEntry& e = entries_[static_cast<size_t>(slots_[s].index)];
        if (slots_[s].key == key && e.in_dict) return &e;
    }
    return nullptr;
}

int PackedMap::traverse(visitproc visit, void* arg) const {
    for (const PackedEntry& e : entries_) {
        Py_VISIT(e.symbol);
        Py_VISIT(e.value);
    }
    return 0;
}

void PackedMap::release() {
    std::vector<PackedEntry> entries = std::move(entries_);
    entries_.clear();
    slots_.clear();
    mask_ = 0;
    for (PackedEntry& e : entries) {
        Py_XDECREF(e.symbol);
        Py_XDECREF(e.value);
    }
}

// ---- Moments ----

int Moments::visit(int64_t state, PyObject* head, int32_t height) {
    while (!stack_.empty() && stack_.back().height > height) {
        dropped_.push_back(stack_.back().head);
        stack_.pop_back();
    }
    // By index and re-checked: comparing heads may run a script's __eq__, which may re-enter.
    for (size_t i = 0; i < stack_.size(); ++i) {
        if (stack_[i].state != state) continue;
        Ref seen = Ref::borrow(stack_[i].head);
        int eq = same_symbol(seen.get(), head);
        if (eq) return eq;
    }
    stack_.push_back({state, Py_NewRef(head), height});
    return 0;
}

void Moments::clear() {
    for (Moment& m : stack_) dropped_.push_back(m.head);
    stack_.clear();
}

void Moments::release_dropped() {
    std::vector<PyObject*> dead;
    dead.swap(dropped_);
    for (PyObject* p : dead) Py_DECREF(p);
    dead.clear();
    if (dropped_.empty()) dropped_.swap(dead);  // keep the storage
}

int Moments::traverse(visitproc visit, void* arg) const {
    for (const Moment& m : stack_) Py_VISIT(m.head);
    for (PyObject* p : dropped_) Py_VISIT(p);
    return 0;
}

NamespaceCache ns_cache;

namespace {

// ---- the module's namespace, remembered while its dict and the action class are unchanged ----

PyObject* member_name(int which) {
    switch (which) {
        case 0: return NATIVE_STR("REDUCE");
        case 1: return NATIVE_STR("SHIFT");
        default: return NATIVE_STR("ACCEPT");
    }
}

bool version_tag(PyTypeObject* t, unsigned* tag) {
    *tag = native::type_version(t);
    return *tag != 0;
}

// The look-ups run script code when a dict holds a key of another kind that shares a name's
// hash (its __eq__ is asked), and that code may read the members again or change the class:
// what is found is held, the class's tags are taken before and compared after, and the cache
// is written only once every look-up is done.
void read_members() {
    Ref cls = Ref::borrow(PyDict_GetItemWithError(namespace_dict, NATIVE_STR("BottomUpParserAction")));
    PyErr_Clear();
    Ref found[3];
    unsigned cls_tag = 0, meta_tag = 0;
    bool ok = cls && PyType_Check(cls.get());
    if (ok) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
        PyTypeObject* meta = Py_TYPE(cls.get());
        ok = version_tag(t, &cls_tag) && version_tag(meta, &meta_tag);
        // The metaclass reads attributes as `type` does (a `__getattr__` is asked only for
        // names that are not found).
        if (ok && meta->tp_getattro != PyType_Type.tp_getattro) {
            PyObject* own = native::type_lookup(meta, NATIVE_STR("__getattribute__"));
            ok = PyType_HasFeature(meta, Py_TPFLAGS_HEAPTYPE) && own &&
                 own == native::type_lookup(&PyType_Type, NATIVE_STR("__getattribute__"));
        }
        for (int i = 0; ok && i < 3; ++i) {
            PyObject* name = member_name(i);
            found[i] = Ref::borrow(native::type_lookup(t, name));
            ok = found[i] && !native::type_lookup(meta, name) && !Py_TYPE(found[i].get())->tp_descr_get;
        }
        unsigned cls_now = 0, meta_now = 0;
        ok = ok && version_tag(t, &cls_now) && version_tag(meta, &meta_now) && cls_now == cls_tag &&
             meta_now == meta_tag;
    }
    PyObject* old[4] = {ns_cache.cls, ns_cache.members[0], ns_cache.members[1], ns_cache.members[2]};
    ns_cache.members_known = false;
    ns_cache.cls = ns_cache.members[0] = ns_cache.members[1] = ns_cache.members[2] = nullptr;
    if (ok) {
        bool text = true;
        for (int i = 0; i < 3; ++i) {
            text = text && PyUnicode_Check(found[i].get()) &&
                   Py_TYPE(found[i].get())->tp_richcompare == PyUnicode_Type.tp_richcompare;
            ns_cache.members[i] = found[i].new_ref();
        }
        ns_cache.cls = cls.new_ref();
        ns_cache.cls_tag = cls_tag;
        ns_cache.meta_tag = meta_tag;
        ns_cache.text_members = text;
        ns_cache.members_known = true;
    }
    // Every remembered comparison is made again.
    if (++ns_cache.epoch == 0) ns_cache.epoch = 1;
    for (PyObject* o : old) Py_XDECREF(o);  // last: may run a finaliser
}

}  // namespace

bool members_current() {
    if (!ns_cache.members_known) return false;
    unsigned ct, mt;
    auto* t = reinterpret_cast<PyTypeObject*>(ns_cache.cls);
    return version_tag(t, &ct) && version_tag(Py_TYPE(ns_cache.cls), &mt) && ct == ns_cache.cls_tag &&
           mt == ns_cache.meta_tag;
}

NamespaceCache* refresh_namespace_cache() {
    uint64_t v;
    if (!dict_version(namespace_dict, &v)) return nullptr;
    // The look-up may run script code (see read_members): the cache is written after it.
    PyObject* off = PyDict_GetItemWithError(namespace_dict, NATIVE_STR("_offset"));
    PyErr_Clear();
    bool simple = false;
    long long o = 0;
    if (off && PyLong_CheckExact(off)) {
        int overflow = 0;
        o = PyLong_AsLongLongAndOverflow(off, &overflow);
        PyErr_Clear();
        simple = !overflow && o >= 0 && o <= 63;
    }
    ns_cache.filled = true;
    ns_cache.version = v;
    ns_cache.offset_simple = simple;
    ns_cache.offset = o;
    read_members();
    // A finaliser run by the refresh may have changed the namespace again: ask anew later.
    if (!dict_version(namespace_dict, &v) || v != ns_cache.version) ns_cache.filled = false;
    return &ns_cache;
}

int kind_equals(PyObject* kind, int which, PackedEntry* entry) {
    NamespaceCache* c = namespace_cache();
    if (c && !members_current()) read_members();
    if (!c || !c->members_known) return kind_is(kind, member_name(which));  // looked up as written
    if (!entry || entry->kind_epoch != c->epoch) {
        if (PyUnicode_CheckExact(kind) && c->text_members) {
            uint8_t mask = 0;
            for (int i = 0; i < 3; ++i)
                if (PyUnicode_Compare(kind, c->members[i]) == 0) mask |= static_cast<uint8_t>(1u << i);
            if (PyErr_Occurred()) return -1;
            if (!entry) return (mask >> which) & 1;
            entry->kind_mask = mask;
            entry->kind_dynamic = false;
        } else if (entry) {
            entry->kind_dynamic = true;
        }
        if (entry) entry->kind_epoch = c->epoch;
    }
    if (entry && !entry->kind_dynamic) return (entry->kind_mask >> which) & 1;
    // A kind with an equality of its own, compared as the step is written.
    Ref k = Ref::borrow(kind), m = Ref::borrow(c->members[which]);
    return PyObject_RichCompareBool(k.get(), m.get(), Py_EQ);
}

// ---- look-ups ----

namespace {

[[gnu::always_inline]] inline int answer(PackedEntry* e, NativeTables* t, Found* out) {
    if (!e) return 0;
    if (out->owned) out->owned = Ref();
    out->entry = e;  // the held tables keep its value
    out->tables = TablesRef(t);
    return 1;
}

}  // namespace

int packed_lookup(BottomUpParserObject* self, bool action, PyObject* state, PyObject* symbol, Found* out,
                  int64_t* key) {
    out->entry = nullptr;
    int32_t hash = reinterpret_cast<SymbolObject*>(symbol)->_hash;
    PyObject* field = action ? self->_action_table_optimized : self->_goto_table_optimized;
    NativeTables* t = self->native;
    // Held from here: reading the namespace may run a finaliser, and comparing symbols a
    // script's __eq__, either of which may construct the parser again (the tables also hold
    // the packed dicts, so `field` stays valid while it is theirs).
    TablesRef hold(t);
    NamespaceCache* c;
    int64_t s;
    if (t && t->usable && (c = namespace_cache()) && c->offset_simple && c->offset == t->offset &&
        machine_int(state, &s) && s >= (INT64_MIN >> t->offset) && s <= (INT64_MAX >> t->offset)) {
        *key = static_cast<int64_t>((static_cast<uint64_t>(s) << t->offset) |
                                    static_cast<uint64_t>(static_cast<uint32_t>(hash)));
        PackedMap& map = action ? t->action_map : t->goto_map;
        uint64_t now;
        if (field == (action ? t->action_dict : t->goto_dict).get() && dict_version(field, &now) &&
            now == (action ? t->action_version : t->goto_version)) {
            PackedEntry* e = map.find_same(*key, symbol);
            if (!e && map.find(*key, symbol, &e) < 0) return -1;
            return answer(e, t, out);
        }
        if (field == (action ? t->action_dict : t->goto_dict).get()) {
            // A script edited the packed dict: it answers, but a value the construction stored
            // still answers only for its own symbol.
            Ref table = Ref::borrow(field);
            Ref k = Ref::steal(PyLong_FromLongLong(*key));
            if (!k) return -1;
            PyObject* v = PyDict_GetItemWithError(table.get(), k.get());
            if (!v) return PyErr_Occurred() ? -1 : 0;
            Ref found = Ref::borrow(v);
            PackedEntry* stored = map.dict_entry(*key);
            if (stored && stored->value == found.get()) {
                PackedEntry* e;
                if (map.find(*key, symbol, &e) < 0) return -1;
                return answer(e, t, out);
            }
            out->owned = std::move(found);
            return 1;
        }
    }
    // As written: the shift count read now, the dict asked.
    if (pack_key(state, hash, key) < 0) return -1;
    field = action ? self->_action_table_optimized : self->_goto_table_optimized;
    if (!field || !PyDict_Check(field)) {
        native::err_none_subscript();
        return -1;
    }
    Ref table = Ref::borrow(field);
    Ref k = Ref::steal(PyLong_FromLongLong(*key));
    if (!k) return -1;
    PyObject* v = PyDict_GetItemWithError(table.get(), k.get());
    if (!v) return PyErr_Occurred() ? -1 : 0;
    out->owned = Ref::borrow(v);
    return 1;
}

// ---- reductors ----

namespace {

void read_reductors(ReductorCache& rc, PyObject* dict, uint64_t version) {
    rc.dict = Ref::borrow(dict);
    rc.version = version;
    rc.usable = true;
    rc.entries.clear();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyLong_CheckExact(k)) {
            rc.usable = false;  // a key of another kind could equal a hash: ask the dict
            return;
        }
        int overflow = 0;
        long long h = PyLong_AsLongLongAndOverflow(k, &overflow);
        if (h == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            rc.usable = false;
            return;
        }
        if (!overflow) rc.entries.emplace_back(h, v);  // a key beyond 64 bits equals no hash
    }
    std::sort(rc.entries.begin(), rc.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

PyObject* find_reductor(BottomUpParserObject* self, int64_t hash) {
    PyObject* field = self->_reductor_by_production;
    if (!field || !PyDict_Check(field)) {
        native::err_none_subscript();
        return nullptr;
    }
    NativeTables* t = self->native;
    TablesRef hold(t);  // replacing the remembered dict may run a finaliser that constructs the parser again
    uint64_t version;
    if (t && dict_version(field, &version)) {
        ReductorCache& rc = t->reductors;
        if (rc.dict.get() != field || rc.version != version) read_reductors(rc, field, version);
        if (rc.usable) {
            auto it = std::lower_bound(rc.entries.begin(), rc.entries.end(), hash,
                                       [](const auto& e, int64_t h) { return e.first < h; });
            if (it != rc.entries.end() && it->first == hash) return Py_NewRef(it->second);
            Ref key = Ref::steal(PyLong_FromLongLong(hash));
            if (key) native::err_key(key.get());
            return nullptr;
        }
    }
    Ref reductors = Ref::borrow(field);
    Ref key = Ref::steal(PyLong_FromLongLong(hash));
    if (!key) return nullptr;
    PyObject* found = PyDict_GetItemWithError(reductors.get(), key.get());
    if (!found) {
        if (!PyErr_Occurred()) native::err_key(key.get());
        return nullptr;
    }
    return Py_NewRef(found);
}

// ---- what the loop detection relies on ----

NativeTables::NativeTables() {
    static uint64_t made = 0;
    id = ++made;
}

StepStamp step_stamp(BottomUpParserObject* self) {
    StepStamp s;
    if (NativeTables* t = self->native) {
        s.tables = t->id;
        s.epoch = t->epoch;
    }
    s.goto_dict = self->_goto_table_optimized;
    s.action_dict = self->_action_table_optimized;
    if (s.goto_dict && PyDict_Check(s.goto_dict)) dict_version(s.goto_dict, &s.goto_version);
    if (s.action_dict && PyDict_Check(s.action_dict)) dict_version(s.action_dict, &s.action_version);
    dict_version(namespace_dict, &s.namespace_version);
    return s;
}

void bump_epoch(BottomUpParserObject* self) {
    if (self->native) ++self->native->epoch;
}

}  // namespace parser_detail
