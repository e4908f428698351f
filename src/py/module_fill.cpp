// The filling order of the root module: logging, hmi, stmo, hspo, rmi, then the root items.
#include "py/module_fill.hpp"

namespace kelvane::py {

namespace {

// Appends the name to __all__ before setting the attribute, creating __all__ on first use.
bool add_item(PyObject* module, const char* name, Ref value) {
    if (!value) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return false;
        }
    }
    Ref all_ref = Ref::steal(all);
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n || PyList_Append(all, n.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value.get()) == 0;
}

Ref make_submodule(const char* name, bool (*fill)(PyObject*)) {
    Ref m = Ref::steal(PyModule_New(name));
    if (!m) return m;
    if (fill != nullptr && !fill(m.get())) return Ref();
    return m;
}

}  // namespace

bool fill_module(PyObject* root) {
    if (!add_item(root, "hmi", make_submodule("hmi", nullptr))) return false;
    if (!add_item(root, "stmo", make_submodule("stmo", nullptr))) return false;
    if (!add_item(root, "hspo", make_submodule("hspo", nullptr))) return false;
    if (!add_item(root, "rmi", make_submodule("rmi", nullptr))) return false;
    return true;
}

}  // namespace kelvane::py
