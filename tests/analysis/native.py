"""Reaching the operation tables and fields of the analysis classes as other extension
modules do (the lexers, the regex syntax)."""
import ctypes

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_PTR = ctypes.sizeof(ctypes.c_void_p)
_HEAD = ctypes.sizeof(ctypes.c_ssize_t) + _PTR  # PyObject_HEAD


def _table(cls, name):
    capsule = getattr(cls, "__" + name + "__")
    return _api.PyCapsule_GetPointer(capsule, b"vantrel." + name.encode())


def slot(cls, index, *args, restype=ctypes.py_object, table="ops"):
    """Calls entry `index` of the table of `cls` with `args` (the object first)."""
    address = ctypes.c_void_p.from_address(_table(cls, table) + index * _PTR).value
    fn = ctypes.cast(address, ctypes.PYFUNCTYPE(restype, *([ctypes.py_object] * len(args))))
    return fn(*args)


def body(cls, index, *args, restype=ctypes.py_object):
    """Calls entry `index` of the bodies table of `cls`."""
    return slot(cls, index, *args, restype=restype, table="bodies")


def field(obj, index):
    """Object field `index` (0 is the first after the operation-table pointer)."""
    address = ctypes.c_void_p.from_address(id(obj) + _HEAD + _PTR + index * _PTR).value
    return ctypes.cast(address, ctypes.py_object).value
