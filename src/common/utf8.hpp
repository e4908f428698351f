// UTF-8 validation with the position and length of the first bad sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane {

struct Utf8Fault {
    std::size_t valid_up_to = 0;         // bytes before the bad sequence
    std::optional<uint8_t> error_len;    // length of the bad sequence; empty when the input ends inside it
};

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

}  // namespace kelvane
