// vantrel.parser.fennick: LR1Item and LR1State.
#define VANTREL_LR_ITEMS_IMPL
#include "vantrel/parser/fennick.hpp"

using native::Ref;
using namespace lr_items;

namespace {

// Both type objects start as bare headers. exec_fennick fills in and readies them before adding
// them to the module.
PyTypeObject LR1ItemType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject LR1StateType = {PyVarObject_HEAD_INIT(nullptr, 0)};
OskelClasses oskel;
TypesClasses types;
native::Sha256 sha256;

LR1ItemObject* as_lr1(PyObject* o) { return reinterpret_cast<LR1ItemObject*>(o); }

// LR0Item's tp_new allocates by the requested type and sets the core fields to None. The extra
// field gets None here, so an item whose `__init__` never ran can still be read and compared.
PyObject* item_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = oskel.LR0Item->tp_new(type, args, kwds);
    if (self) as_lr1(self)->_lookahead = native::none_ref();
    return self;
}

const native::Params<4> item_params{"__init__", {"head", "left", "right", "lookahead"}};

// Everything that can fail runs before store_core, so a failed repeat call of `__init__` leaves
// the old fields intact. Side elements are not checked here because core_text does that. Head S,
// left [A], right [B] and lookahead c, all plain Symbols, give "S -> A ◦ B (c)".
int item_body(PyObject* self, std::array<PyObject*, 4>& a) {
    PyObject *head = a[0], *lookahead = a[3];
    if (!native::check_instance(head, types.Symbol, "head", false) ||
        !native::check_instance(lookahead, types.Symbol, "lookahead", false))
        return -1;
    Ref left = Ref::steal(copy_side(a[1]));
    if (!left) return -1;
    Ref right = Ref::steal(copy_side(a[2]));
    if (!right) return -1;
    std::string text;
    if (!core_text(text, head, left.get(), right.get(), types.Symbol)) return -1;
    text += " (";
    if (!append_text_form(text, lookahead, types.Symbol, false)) return -1;
    text += ')';
    Ref id;
    int32_t hash;
    if (!identity(sha256, text, &id, &hash)) return -1;
    store_core(self, head, std::move(left), std::move(right), std::move(id), hash);
    native::assign_borrowed(as_lr1(self)->_lookahead, lookahead);
    return 0;
}

using ItemCtor = native::Ctor<4, item_params, item_body>;

int lr1_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_lr1(o)->_lookahead);
    return item_traverse(o, visit, arg);
}

// Py_CLEAR leaves a null pointer behind, which is why the readers below go through field().
int lr1_clear(PyObject* o) {
    Py_CLEAR(as_lr1(o)->_lookahead);
    return item_clear(o);
}

// A class that defines equality must define its hash too; it is the stored one.
Py_hash_t lr1_hash(PyObject* o) { return native::py_hash(as_item(o)->_hash); }

PyObject* lr1_richcompare(PyObject* a, PyObject* b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int eq = 0;
    if (PyObject_TypeCheck(b, &LR1ItemType)) {
        eq = core_equal(a, b);
        if (eq > 0) {
            // Both lookaheads are held during the comparison, since a script's symbol equality may
            // re-run a constructor and replace the field.
            Ref x = Ref::borrow(field(as_lr1(a)->_lookahead)), y = Ref::borrow(field(as_lr1(b)->_lookahead));
            eq = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        }
    }
    return equality_result(eq, op);
}

PyObject* get_lookahead(PyObject* o, void*) { return Py_NewRef(field(as_lr1(o)->_lookahead)); }

PyGetSetDef lr1_getset[] = {{"lookahead", get_lookahead, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

// tp_str and tp_repr stay unset, so PyType_Ready inherits LR0Item's. They show `_id`, which here
// includes the lookahead.
int ready_item() {
    PyTypeObject& t = LR1ItemType;
    t.tp_name = "vantrel.parser.fennick.LR1Item";
    t.tp_base = oskel.LR0Item;
    t.tp_basicsize = sizeof(LR1ItemObject);
    t.tp_dealloc = native::gc_dealloc<lr1_clear>;
    t.tp_hash = lr1_hash;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = lr1_traverse;
    t.tp_clear = lr1_clear;
    t.tp_richcompare = lr1_richcompare;
    t.tp_getset = lr1_getset;
    ItemCtor::install(t);
    t.tp_new = item_new;
    return PyType_Ready(&t);
}

// The text form stays null until exec_fennick has imported LR0Item.
StateClass lr1_state{&LR1StateType, &LR1ItemType, nullptr, &sha256};

// LR0Item must be imported first: ready_item needs it as the base type, and the next step takes
// its tp_str.
int exec_fennick(PyObject* module) {
    if (oskel.import_item() < 0) return -1;
    // Lets the state constructor read `_id` directly from items that keep the inherited text form,
    // instead of calling str(). Items differing only in lookahead thus add different texts to the
    // state's digest.
    lr1_state.item_str = oskel.LR0Item->tp_str;
    if (ready_item() < 0 || StateSlots<lr1_state>::ready("vantrel.parser.fennick.LR1State") < 0) return -1;
    if (types.import() < 0 || oskel.import_state() < 0 || sha256.bind(module) < 0) return -1;
    if (native::import_names(module, "typing", {"Sequence", "Set"}) < 0) return -1;
    if (native::add_type(module, &LR1ItemType) < 0) return -1;
    return native::add_type(module, &LR1StateType);
}

}  // namespace

NATIVE_MODULE(fennick, kFennickModule, nullptr, nullptr, exec_fennick)
