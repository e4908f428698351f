// Text forms of StreamMotionError and the conversion from I/O errors.
#include "stmo/errors.hpp"

#include <cerrno>

namespace kelvane::stmo {

StreamMotionError StreamMotionError::from_io(IoError e) {
    // An OS error with ETIMEDOUT becomes the plain Timeout variant, the same one the driver's own
    // waits return, so callers test for a single time-out case; every other I/O error, of any kind
    // or code, is kept whole.
    if (e.kind == IoError::Kind::Os && e.code == ETIMEDOUT) return StreamMotionError(Timeout{});
    return StreamMotionError(std::move(e));
}

// One line of text per variant, most of them a fixed prefix followed by the variant's own text or
// display form.
std::string StreamMotionError::text() const {
    struct Visitor {
        std::string operator()(const Timeout&) const { return "Timeout"; }
        std::string operator()(const NotConnected&) const { return "Not connected"; }
        std::string operator()(const NotStarted&) const { return "Not started"; }
        std::string operator()(const IoError& e) const { return "I/O Error: " + e.display(); }
        std::string operator()(const JointDataSizeError& e) const { return e.display(); }
        std::string operator()(const InvalidJointCount& e) const {
            return "Invalid Joint Count: " + std::to_string(e.count);
        }
        std::string operator()(const EncodingError& e) const { return "Encoding Error: " + e.text; }
        std::string operator()(const DecodingError& e) const { return "Decoding Error: " + e.text; }
        std::string operator()(const ResponseNotFulfilled& e) const { return std::string(e.display()); }
        std::string operator()(const Other& e) const { return "Other Error: " + e.text; }
    };
    // std::visit picks the overload for whichever alternative value_ holds, so the Visitor must
    // cover every alternative or this fails to compile.
    return std::visit(Visitor{}, value_);
}

}  // namespace kelvane::stmo
