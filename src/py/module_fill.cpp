// The filling order of the root module: logging, hmi, stmo, hspo, rmi, then the root items.
#include "py/module_fill.hpp"

#include "common/logging.hpp"
#include "hmi/bindings/hmi_module.hpp"
#include "hspo/bindings/hspo_module.hpp"
#include "py/root_items.hpp"
#include "rmi/bindings/rmi_module.hpp"
#include "stmo/bindings/stmo_module.hpp"

namespace kelvane::py {

// `value` is taken by value, so it is released on every return. Any failure to read __all__, not
// only its absence, is cleared and answered with a new empty list. If __all__ exists but is not a
// list, PyList_Append fails with its error set.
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
    // On both paths `all` is one strong reference here: the new list still owned after
    // PyObject_SetAttrString, or the one returned by the lookup. all_ref releases it on return.
    Ref all_ref = Ref::steal(all);
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n || PyList_Append(all, n.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value.get()) == 0;
}

// The caller does not own the class pointer, so borrow adds the reference that add_item consumes.
bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
    return add_item(module, name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
}

namespace {

// Submodules are filled completely before they are attached, and never enter sys.modules.
Ref make_submodule(const char* name, bool (*fill)(PyObject*)) {
    // PyModule_New registers nothing in sys.modules. If `fill` fails, the partly filled module is
    // dropped, and the empty Ref makes add_item return false with the fill's error still set.
    Ref m = Ref::steal(PyModule_New(name));
    if (!m) return m;
    if (fill != nullptr && !fill(m.get())) return Ref();
    return m;
}

}  // namespace

// Logging is set up from the environment before anything else, so this trace line and every fill
// step already log at that level. The first failing step stops the fill, and no later submodule or
// root item is added.
bool fill_module(PyObject* root) {
    log::setup_from_env();
    KV_LOG(log::Level::Trace, "kelvane::py", "Initializing Python module kelvane._kelvane_core");
    if (!add_item(root, "hmi", make_submodule("hmi", &hmi::py::fill_hmi_module))) return false;
    if (!add_item(root, "stmo", make_submodule("stmo", &stmo::py::fill_stmo_module))) return false;
    if (!add_item(root, "hspo", make_submodule("hspo", &hspo::py::fill_hspo_module))) return false;
    if (!add_item(root, "rmi", make_submodule("rmi", &rmi::py::fill_rmi_module))) return false;
    return add_root_items(root);
}

}  // namespace kelvane::py
