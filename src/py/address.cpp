// Taking an IP address argument from Python.
#include "py/address.hpp"

namespace kelvane::py {

// An object with a `packed` attribute is parsed from those bytes, whatever it is. Otherwise a str
// is parsed as text, and under OfAnyObject so is the str() of any object. Under StrOnly a non-str
// without `packed` keeps the preset InvalidSyntax error and is refused.
bool take_ip_address(PyObject* o, IpAddress& out, AddressText text_rule) {
    std::expected<IpAddress, AddressError> parsed = std::unexpected(AddressError::InvalidSyntax);
    if (PyObject_HasAttrString(o, "packed")) {
        Ref packed = Ref::steal(PyObject_GetAttrString(o, "packed"));
        char* data = nullptr;
        Py_ssize_t size = 0;
        // If this fails, the Python error already raised is left as it is, and no ValueError is
        // added.
        if (!packed || PyBytes_AsStringAndSize(packed.get(), &data, &size) < 0) return false;
        parsed = IpAddress::from_packed(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(size)));
    } else if (text_rule == AddressText::OfAnyObject || PyUnicode_Check(o)) {
        Ref text = Ref::steal(PyObject_Str(o));
        std::string s;
        if (!text || !utf8_of(text.get(), s)) return false;
        parsed = IpAddress::parse(s);
    }
    if (!parsed) {
        raise(PyExc_ValueError, address_error_text(parsed.error()));
        return false;
    }
    out = *parsed;
    return true;
}

}  // namespace kelvane::py
