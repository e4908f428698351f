// House binding layer, part 2: binding call arguments to named parameters with the
// module's own argument-error texts (no notes on these).
#pragma once

#include <span>
#include <string>

#include "py/core.hpp"

namespace kelvane::py {

struct Param {
    const char* name;
    bool required = false;
};

// `call_name` is the name used in the messages, e.g. "FrcSetOverRide.__new__()".
// Fills out[i] with a borrowed reference to the i-th parameter's value, or nullptr when
// it was not given. All parameters may be given by position or by keyword.
bool bind_args(std::string_view call_name, std::span<const Param> params, PyObject* args, PyObject* kwargs,
               PyObject** out);

// Joins names as "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(std::span<const char* const> names);

}  // namespace kelvane::py
