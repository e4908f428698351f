// The hspo submodule: broker functions, HspoReceiver, HspoChannel and the packet classes.
#pragma once

#include <memory>

#include "hspo/broker.hpp"
#include "py/core.hpp"
#include "py/types.hpp"

namespace kelvane::hspo::py {

// What an HspoReceiver object holds. Every receiver and channel object shares the state; the
// registration lasts while any of them exists.
struct PyHspoReceiver {
    std::shared_ptr<ReceiverState> state;
};

// What an HspoChannel object holds: the stream kind (0 TCP pose, 1 joints, 2 variables) and
// the shared receiver state.
struct PyHspoChannel {
    size_t kind = 0;
    std::shared_ptr<ReceiverState> state;
};

bool fill_hspo_module(PyObject* module);

}  // namespace kelvane::hspo::py

namespace kelvane::py {

template <>
struct ClassDef<hspo::py::PyHspoReceiver> {
    static PyTypeObject* build();
};
template <>
struct ClassDef<hspo::py::PyHspoChannel> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
