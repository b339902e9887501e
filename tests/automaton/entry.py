"""Calls the module's exported C entry points from tests, through their capsules."""
import ctypes

from vantrel.automaton import automaton

_name = ctypes.pythonapi.PyCapsule_GetName
_name.restype, _name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_pointer.restype, _pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def entry_point(name, nargs=1):
    capsule = automaton.__entry_points__[name]
    address = _pointer(capsule, _name(capsule))
    return ctypes.PYFUNCTYPE(ctypes.py_object, *[ctypes.py_object] * nargs)(address)
