// The hmi submodule: the driver, then the response handle.
#include "hmi/bindings/hmi_module.hpp"

#include "hmi/bindings/driver.hpp"
#include "hmi/bindings/handle.hpp"

namespace kelvane::hmi::py {

bool fill_hmi_module(PyObject* module) {
    return register_driver(module) && register_handle(module);
}

}  // namespace kelvane::hmi::py
