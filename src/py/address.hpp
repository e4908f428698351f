// Taking an IP address argument from Python: an `ipaddress` object (its packed bytes) or
// any object whose str() is an address text.
#pragma once

#include "common/ip_address.hpp"
#include "py/core.hpp"

namespace kelvane::py {

// Which objects count as address texts: the text of str() of any object (RMI, HSPO), or only
// str objects (HMI; anything else is refused as bad syntax).
enum class AddressText { OfAnyObject, StrOnly };

// ValueError "invalid IP address syntax" / "invalid packed length" on a bad address; the
// caller adds the argument's note.
bool take_ip_address(PyObject* o, IpAddress& out, AddressText text = AddressText::OfAnyObject);

}  // namespace kelvane::py
