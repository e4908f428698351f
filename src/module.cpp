// Module entry of _kelvane_core: builds the root module and its submodules on import.
#include "py/core.hpp"
#include "py/module_fill.hpp"

namespace {

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
        return -1;
    }
    return kelvane::py::fill_module(module) ? 0 : -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_kelvane_core",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// CPython 3.11 finds extension modules by this hook only.
PyMODINIT_FUNC PyInit__kelvane_core(void) { return PyModuleDef_Init(&g_def); }
