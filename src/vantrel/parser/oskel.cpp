// vantrel.parser.oskel: LR0Item and LR0State.
#define VANTREL_LR_ITEMS_IMPL
#include "vantrel/parser/oskel.hpp"

using native::Ref;
using namespace lr_items;

namespace {

PyTypeObject LR0ItemType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject LR0StateType = {PyVarObject_HEAD_INIT(nullptr, 0)};
TypesClasses types;
native::Sha256 sha256;

PyObject* item_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_item(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->_head = native::none_ref();
    self->_left = native::none_ref();
    self->_right = native::none_ref();
    self->_id = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

const native::Params<3> item_params{"__init__", {"head", "left", "right"}};

// Each side is copied before it is checked, so a one-pass iterable gives the stored list
// and the text the same symbols. The left side is checked before the right one is read.
int item_body(PyObject* self, std::array<PyObject*, 3>& a) {
    PyObject* head = a[0];
    if (!native::check_instance(head, types.Symbol, "head", false)) return -1;
    Ref left = Ref::steal(copy_side(a[1]));
    if (!left || !check_side(left.get(), types.Symbol)) return -1;
    Ref right = Ref::steal(copy_side(a[2]));
    if (!right || !check_side(right.get(), types.Symbol)) return -1;
    std::string text;
    Ref id;
    int32_t hash;
    if (!core_text(text, head, left.get(), right.get(), types.Symbol) || !identity(sha256, text, &id, &hash))
        return -1;
    store_core(self, head, std::move(left), std::move(right), std::move(id), hash);
    return 0;
}

using ItemCtor = native::Ctor<3, item_params, item_body>;

// The identity text; a None one (constructor not run) makes the interpreter raise TypeError.
PyObject* item_str(PyObject* o) { return Py_NewRef(field(as_item(o)->_id)); }

// Through the string form, so a subclass's __str__ shows in repr too.
PyObject* item_repr(PyObject* o) { return PyObject_Str(o); }

Py_hash_t item_hash(PyObject* o) { return native::py_hash(as_item(o)->_hash); }

// The library class an item's class derives from, past any script subclasses: LR0Item,
// LR1Item or LALRItem.
PyTypeObject* library_class(PyTypeObject* t) {
    while (t->tp_flags & Py_TPFLAGS_HEAPTYPE) t = t->tp_base;
    return t;
}

// Items of different library classes are never equal. The interpreter asks LR1Item's and
// LALRItem's own equality first only against a plain LR0Item; against a script subclass of
// LR0Item it asks this one, which must not then compare an LR(1) item by its core alone.
PyObject* item_richcompare(PyObject* a, PyObject* b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int eq = 0;
    if (PyObject_TypeCheck(b, &LR0ItemType) && library_class(Py_TYPE(a)) == library_class(Py_TYPE(b)))
        eq = core_equal(a, b);
    return equality_result(eq, op);
}

PyObject* get_id(PyObject* o, void*) { return Py_NewRef(field(as_item(o)->_id)); }
PyObject* get_head(PyObject* o, void*) { return Py_NewRef(field(as_item(o)->_head)); }
PyObject* get_left(PyObject* o, void*) { return PySequence_List(field(as_item(o)->_left)); }
PyObject* get_right(PyObject* o, void*) { return PySequence_List(field(as_item(o)->_right)); }

PyGetSetDef item_getset[] = {
    {"id", get_id, nullptr, nullptr, nullptr},
    {"head", get_head, nullptr, nullptr, nullptr},
    {"left", get_left, nullptr, nullptr, nullptr},
    {"right", get_right, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

int ready_item() {
    PyTypeObject& t = LR0ItemType;
    t.tp_name = "vantrel.parser.oskel.LR0Item";
    t.tp_basicsize = sizeof(LR0ItemObject);
    t.tp_dealloc = native::gc_dealloc<item_clear>;
    t.tp_repr = item_repr;
    t.tp_hash = item_hash;
    t.tp_str = item_str;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = item_traverse;
    t.tp_clear = item_clear;
    t.tp_richcompare = item_richcompare;
    t.tp_getset = item_getset;
    ItemCtor::install(t);
    t.tp_new = item_new;
    return PyType_Ready(&t);
}

StateClass lr0_state{&LR0StateType, &LR0ItemType, item_str, &sha256};

int exec_oskel(PyObject* module) {
    if (ready_item() < 0 || StateSlots<lr0_state>::ready("vantrel.parser.oskel.LR0State") < 0) return -1;
    if (types.import() < 0 || sha256.bind(module) < 0) return -1;
    if (native::import_names(module, "typing", {"Sequence", "Set"}) < 0) return -1;
    if (native::add_type(module, &LR0ItemType) < 0) return -1;
    return native::add_type(module, &LR0StateType);
}

}  // namespace

NATIVE_MODULE(oskel, kOskelModule, nullptr, nullptr, exec_oskel)
