// The one place where an HmiError (or a system error of connecting) becomes a Python exception.
#include "hmi/bindings/errors.hpp"

#include <cstring>

namespace kelvane::hmi::py {

using kelvane::py::raise;
using kelvane::py::Ref;

std::nullptr_t raise_hmi_error(const HmiError& error) {
    const PyExceptionSpec spec = python_exception_of(error);
    switch (spec.kind) {
        case PyExceptionKind::TimeoutError:
            return raise(PyExc_TimeoutError, spec.message);
        case PyExceptionKind::OSError:
            return raise(PyExc_OSError, spec.message);
        case PyExceptionKind::Exception:
            break;
    }
    return raise(PyExc_Exception, spec.message);
}

std::nullptr_t raise_connect_error(const ConnectError& error) {
    if (const auto* hmi = std::get_if<HmiError>(&error)) return raise_hmi_error(*hmi);
    const IoError& io = std::get<IoError>(error);
    if (io.kind != IoError::Kind::Os) return raise(PyExc_OSError, io.display());
    // OSError(errno, text) picks the subclass of the number, ConnectionRefusedError for instance.
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", io.code, std::strerror(io.code)));
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

}  // namespace kelvane::hmi::py
