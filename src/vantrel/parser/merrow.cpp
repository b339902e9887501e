// vantrel.parser.merrow: LALRItem and LALRState.
#define VANTREL_LR_ITEMS_IMPL
#include "vantrel/parser/merrow.hpp"

using native::Ref;
using namespace lr_items;

namespace {

// Both type objects are bare headers until exec_merrow fills in and readies them.
PyTypeObject LALRItemType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject LALRStateType = {PyVarObject_HEAD_INIT(nullptr, 0)};
OskelClasses oskel;
TypesClasses types;
native::Sha256 sha256;
PyObject* default_lookaheads = nullptr;  // the one empty set used when none is given

LALRItemObject* as_lalr(PyObject* o) { return reinterpret_cast<LALRItemObject*>(o); }

PyObject* item_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = oskel.LR0Item->tp_new(type, args, kwds);
    // None marks an item whose constructor has not run; the core fields were set the same way by
    // LR0Item's tp_new.
    if (self) as_lalr(self)->_lookaheads = native::none_ref();
    return self;
}

// "set()", or "{" the members' reprs in code-point order, separated by ", ", "}". A fixed
// order gives equal sets equal texts, whatever order each set iterates in.
bool append_set_text(std::string& out, PyObject* set) {
    // Handled apart because braces around nothing would read "{}", which is a dict's text in
    // Python.
    if (PySet_GET_SIZE(set) == 0) {
        out += "set()";
        return true;
    }
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(PySet_GET_SIZE(set)));
    Ref it = Ref::steal(PyObject_GetIter(set));
    if (!it) return false;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref member = Ref::steal(raw);
        texts.emplace_back();
        // The final true asks for the repr form, while the head in core_text uses the str form.
        if (!append_text_form(texts.back(), raw, types.Symbol, true)) return false;
    }
    // PyIter_Next returns null both at the end and on an error, so only this check tells a
    // finished set from a failed iteration.
    if (PyErr_Occurred()) return false;
    // std::string compares bytes as unsigned values, and UTF-8 byte order matches code-point
    // order. Texts "b" and "a" come out as "{a, b}".
    std::sort(texts.begin(), texts.end());
    out += '{';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += texts[i];
    }
    out += '}';
    return true;
}

// The trailing 3 makes only the first three arguments required; an omitted `lookaheads` reaches
// item_body as null.
const native::Params<4> item_params{"__init__", {"head", "left", "right", "lookaheads"}, 3};

int item_body(PyObject* self, std::array<PyObject*, 4>& a) {
    PyObject* head = a[0];
    PyObject* given = a[3] ? a[3] : default_lookaheads;
    if (!native::check_instance(head, types.Symbol, "head", false) || !native::check_set(given, "lookaheads", false))
        return -1;
    Ref left = Ref::steal(copy_side(a[1]));
    if (!left) return -1;
    Ref right = Ref::steal(copy_side(a[2]));
    if (!right) return -1;
    // The item takes its own copy before the text is built. Later changes to the caller's set do
    // not reach the item, and the shared default set is never handed out for the builder to
    // extend.
    Ref lookaheads = Ref::steal(PySet_New(given));
    if (!lookaheads) return -1;
    std::string text;
    if (!core_text(text, head, left.get(), right.get(), types.Symbol)) return -1;
    // Plain Symbols S, [A] and [B] with no lookaheads give "S -> A ◦ B set()".
    text += ' ';
    if (!append_set_text(text, lookaheads.get())) return -1;
    Ref id;
    int32_t hash;
    if (!identity(sha256, text, &id, &hash)) return -1;
    // Fields are written only once every step that can fail has succeeded, so a failed repeat call
    // of `__init__` keeps the previous values.
    store_core(self, head, std::move(left), std::move(right), std::move(id), hash);
    native::assign(as_lalr(self)->_lookaheads, std::move(lookaheads));
    return 0;
}

using ItemCtor = native::Ctor<4, item_params, item_body>;

int lalr_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_lalr(o)->_lookaheads);
    return item_traverse(o, visit, arg);
}

// Also run by gc_dealloc when the item is destroyed. The field is null afterwards, and field()
// turns that into None for readers.
int lalr_clear(PyObject* o) {
    Py_CLEAR(as_lalr(o)->_lookaheads);
    return item_clear(o);
}

// A class that defines equality must define its hash too; it is the stored one.
Py_hash_t lalr_hash(PyObject* o) { return native::py_hash(as_item(o)->_hash); }

// The lookahead sets compared are the ones held now, not those the identity text shows.
PyObject* lalr_richcompare(PyObject* a, PyObject* b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int eq = 0;
    if (PyObject_TypeCheck(b, &LALRItemType)) {
        // The core is compared first, so the sets are looked at only when head, left and right all
        // match. A result of -1 skips them too and reaches equality_result with the error still
        // set.
        eq = core_equal(a, b);
        if (eq > 0) {
            Ref x = Ref::borrow(field(as_lalr(a)->_lookaheads)), y = Ref::borrow(field(as_lalr(b)->_lookaheads));
            eq = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        }
    }
    return equality_result(eq, op);
}

// Each read builds a new set, so adding to the result does not change the item. Before the
// constructor has run the field is None, and PySet_New raises TypeError because None is not
// iterable.
PyObject* get_lookaheads(PyObject* o, void*) { return PySet_New(field(as_lalr(o)->_lookaheads)); }

PyGetSetDef lalr_getset[] = {{"lookaheads", get_lookaheads, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// With tp_str left unset, PyType_Ready inherits LR0Item's, which the item_str comparison in the
// state constructor relies on.
int ready_item() {
    PyTypeObject& t = LALRItemType;
    t.tp_name = "vantrel.parser.merrow.LALRItem";
    t.tp_base = oskel.LR0Item;
    t.tp_basicsize = sizeof(LALRItemObject);
    t.tp_dealloc = native::gc_dealloc<lalr_clear>;
    t.tp_hash = lalr_hash;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = lalr_traverse;
    t.tp_clear = lalr_clear;
    t.tp_richcompare = lalr_richcompare;
    t.tp_getset = lalr_getset;
    ItemCtor::install(t);
    t.tp_new = item_new;
    return PyType_Ready(&t);
}

StateClass lalr_state{&LALRStateType, &LALRItemType, nullptr, &sha256};

int exec_merrow(PyObject* module) {
    if (oskel.import_item() < 0) return -1;
    // Must follow import_item, which supplies the type. Items keeping this text form give the
    // state their stored `_id`, so a state's identity reflects the lookaheads its items were
    // constructed with, not ones written later.
    lalr_state.item_str = oskel.LR0Item->tp_str;
    if (ready_item() < 0 || StateSlots<lalr_state>::ready("vantrel.parser.merrow.LALRState") < 0) return -1;
    if (types.import() < 0 || oskel.import_state() < 0 || sha256.bind(module) < 0) return -1;
    if (native::import_names(module, "typing", {"Sequence", "Set"}) < 0) return -1;
    // Created before the classes are added to the module, because item_body falls back on it
    // whenever `lookaheads` is omitted.
    if (!(default_lookaheads = PySet_New(nullptr))) return -1;  // kept for the process
    if (native::add_type(module, &LALRItemType) < 0) return -1;
    return native::add_type(module, &LALRStateType);
}

}  // namespace

NATIVE_MODULE(merrow, kMerrowModule, nullptr, nullptr, exec_merrow)
