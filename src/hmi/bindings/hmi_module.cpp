// The hmi submodule: the driver, the data-port classes, the response handle, the ASG interface and classes, then the port
// constants.
#include "hmi/bindings/hmi_module.hpp"

#include "hmi/bindings/asg_interface.hpp"
#include "hmi/bindings/asg_records.hpp"
#include "hmi/bindings/asg_value.hpp"
#include "hmi/bindings/driver.hpp"
#include "hmi/bindings/handle.hpp"
#include "hmi/bindings/ports.hpp"

namespace kelvane::hmi::py {

bool fill_hmi_module(PyObject* module) {
    return register_driver(module) && register_port_classes(module) && register_handle(module) &&
           register_asg_interface(module) && register_asg_value(module) && register_asg_record_classes(module) &&
           register_port_constants(module);
}

}  // namespace kelvane::hmi::py
