// The one place where a StreamMotionError becomes a Python exception.
#include "stmo/bindings/errors.hpp"

namespace kelvane::stmo::py {

std::nullptr_t raise_stmo_error(const StreamMotionError& error) {
    if (error.is_timeout()) return kelvane::py::raise(PyExc_TimeoutError, error.text());
    if (error.is_io()) return kelvane::py::raise(PyExc_OSError, error.text());
    return kelvane::py::raise(PyExc_Exception, "StreamMotionError: " + error.text());
}

}  // namespace kelvane::stmo::py
