// The AsgValue union classes of the hmi submodule: AsgValue and its nine variant classes.
#pragma once

#include "hmi/bindings/asg_records.hpp"
#include "hmi/proto/asg/asg_value.hpp"
#include "py/unions.hpp"

namespace kelvane::py {

template <>
struct UnionPy<hmi::asg::AsgValue> {
    static UnionSpec<hmi::asg::AsgValue> spec() {
        UnionSpec<hmi::asg::AsgValue> s;
        s.name = "AsgValue";
        s.variant_names = {"Integer", "Short", "Byte", "Real", "Bool", "String", "Position", "Alarm", "Program"};
        return s;
    }
};

}  // namespace kelvane::py

namespace kelvane::hmi::py {

bool register_asg_value(PyObject* module);

}  // namespace kelvane::hmi::py
