// House binding layer, part 2: argument binding with the module's own error texts.
#include "py/args.hpp"

#include <string>
#include <vector>

namespace kelvane::py {

// Builds the list of quoted names. Two names are joined by " and ", and three or more get commas
// with a final ", and ". For example, n=3 gives "'a', 'b', and 'c'", and n=2 gives "'a' and 'b'".
std::string quoted_list(std::span<const char* const> names) {
    std::string out;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) {
            if (n > 2) out.push_back(',');
            out += (i == n - 1) ? " and " : " ";
        }
        out.push_back('\'');
        out += names[i];
        out.push_back('\'');
    }
    return out;
}

// Fills `out`, one slot per parameter, with borrowed references: positional arguments first, then
// keywords by name. Slots left empty stay nullptr, and the caller reads those as optional
// arguments that were not given.
bool bind_args(std::string_view call_name, std::span<const Param> params, PyObject* args, PyObject* kwargs,
               PyObject** out) {
    const size_t n = params.size();
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;

    const Py_ssize_t given = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    // Too many positional arguments are refused before any slot is filled. For example, with 2 of
    // 3 parameters required and 4 given, the message is "f takes from 2 to 3 positional arguments
    // but 4 were given".
    if (static_cast<size_t>(given) > n) {
        size_t required = 0;
        for (const auto& p : params) required += p.required ? 1 : 0;
        std::string msg(call_name);
        if (required == n) {
            msg += " takes " + std::to_string(n) + " positional arguments but ";
        } else {
            msg += " takes from " + std::to_string(required) + " to " + std::to_string(n) +
                   " positional arguments but ";
        }
        msg += std::to_string(given) + (given == 1 ? " was given" : " were given");
        raise(PyExc_TypeError, msg);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);

    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (k == nullptr) {
                // This clears any error from a failed UTF-8 conversion so that the TypeError below
                // is the one raised.
                PyErr_Clear();
                raise(PyExc_TypeError, std::string(call_name) + " keywords must be strings");
                return false;
            }
            size_t idx = n;
            for (size_t i = 0; i < n; ++i) {
                if (std::string_view(params[i].name) == k) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) {
                raise(PyExc_TypeError, std::string(call_name) + " got an unexpected keyword argument '" + k + "'");
                return false;
            }
            // A keyword naming a slot already filled, either by position or by an earlier keyword,
            // is refused.
            if (out[idx] != nullptr) {
                raise(PyExc_TypeError, std::string(call_name) + " got multiple values for argument '" + k + "'");
                return false;
            }
            out[idx] = value;
        }
    }

    // Missing names are collected in parameter order. For example, missing 'a' and 'b' gives
    // "missing 2 required positional arguments: 'a' and 'b'".
    std::vector<const char*> missing;
    for (size_t i = 0; i < n; ++i)
        if (params[i].required && out[i] == nullptr) missing.push_back(params[i].name);
    if (!missing.empty()) {
        std::string msg(call_name);
        msg += " missing " + std::to_string(missing.size()) + " required positional argument";
        msg += missing.size() == 1 ? ": " : "s: ";
        msg += quoted_list(missing);
        raise(PyExc_TypeError, msg);
        return false;
    }
    return true;
}

}  // namespace kelvane::py
