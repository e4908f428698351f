// The one place where an RmiError becomes a Python exception.
#include "rmi/bindings/errors.hpp"

namespace kelvane::rmi::py {

using kelvane::py::raise;

std::nullptr_t raise_rmi_error(const RmiError& error) {
    const PyExceptionSpec spec = python_exception_of(error);
    switch (spec.kind) {
        case PyExceptionKind::UnicodeDecodeError: {
            // A real UnicodeDecodeError, built from the bytes that failed and the position of the bad
            // sequence.
            PyObject* exc = PyUnicodeDecodeError_Create(
                "utf-8", spec.object.data(), static_cast<Py_ssize_t>(spec.object.size()),
                static_cast<Py_ssize_t>(spec.start), static_cast<Py_ssize_t>(spec.end), spec.message.c_str());
            if (exc == nullptr) return nullptr;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            Py_DECREF(exc);
            return nullptr;
        }
        case PyExceptionKind::OSError:
            return raise(PyExc_OSError, spec.message);
        case PyExceptionKind::TimeoutError:
            return raise(PyExc_TimeoutError, spec.message);
        case PyExceptionKind::ConnectionError:
            return raise(PyExc_ConnectionError, spec.message);
        case PyExceptionKind::ValueError:
            return raise(PyExc_ValueError, spec.message);
        case PyExceptionKind::RuntimeError:
            break;
    }
    return raise(PyExc_RuntimeError, spec.message);
}

}  // namespace kelvane::rmi::py
