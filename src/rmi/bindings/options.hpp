// Python class of the controller software options.
#pragma once

#include "py/enums.hpp"
#include "rmi/options.hpp"

namespace kelvane::py {

// Members compare and hash by identity; repr and str are "SoftwareOptions.R921".
template <>
struct EnumPy<rmi::SoftwareOptions> {
    static EnumOptions options() { return {}; }
};

}  // namespace kelvane::py

namespace kelvane::rmi::py {

bool register_options(PyObject* module);

}  // namespace kelvane::rmi::py
