// Python class of the controller software options and its registration.
#include "rmi/bindings/options.hpp"

#include "py/module_fill.hpp"

namespace kelvane::rmi::py {

bool register_options(PyObject* module) {
    return kelvane::py::add_class(module, "SoftwareOptions", kelvane::py::class_of<SoftwareOptions>());
}

}  // namespace kelvane::rmi::py
