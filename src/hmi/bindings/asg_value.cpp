// Adds the AsgValue union class to the hmi submodule.
#include "hmi/bindings/asg_value.hpp"

#include "py/module_fill.hpp"

namespace kelvane::hmi::py {

bool register_asg_value(PyObject* module) {
    return kelvane::py::add_class(module, "AsgValue", kelvane::py::class_of<asg::AsgValue>());
}

}  // namespace kelvane::hmi::py
