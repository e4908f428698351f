// Texts of HmiError and their Python exception kinds.
#include "hmi/errors.hpp"

#include <cerrno>

namespace kelvane::hmi {

// A timed-out OS error (ETIMEDOUT) becomes the plain Timeout kind and its IoError is dropped, so
// python_exception_of maps it to TimeoutError rather than OSError; every other IoError is kept as
// the Io payload.
HmiError HmiError::io(IoError error) {
    if (error.kind == IoError::Kind::Os && error.code == ETIMEDOUT) return timeout();
    return HmiError(HmiErrorKind::Io, std::move(error));
}

std::string HmiError::text() const {
    switch (kind_) {
        case HmiErrorKind::Timeout:
            return "Timeout";
        case HmiErrorKind::NotConnected:
            return "Not connected";
        case HmiErrorKind::NotStarted:
            return "Not started";
        case HmiErrorKind::Io:
            return "I/O Error: " + std::get<IoError>(payload_).display();
        case HmiErrorKind::InvalidIntSize:
            return "Invalid Int Size: out of range integral type conversion attempted";
        case HmiErrorKind::ZeroIndex:
            return "Zero Index";
        case HmiErrorKind::Decode:
            return "Wire Error: " + std::get<std::string>(payload_);
        case HmiErrorKind::UnexpectedSequenceNumber:
            // The payload is a uint8_t, and std::to_string prints it as a decimal number rather
            // than a character: sequence 7 gives "Unexpected Sequence Number: 7".
            return "Unexpected Sequence Number: " + std::to_string(std::get<uint8_t>(payload_));
        case HmiErrorKind::MalformedResponse:
            return "Malformed Response";
        case HmiErrorKind::ResponseNotFulfilled:
            return std::string(ResponseNotFulfilled::kText);
        case HmiErrorKind::Other:
            return "Other Error: " + std::get<std::string>(payload_);
    }
    // Reached only for a kind value outside the named enumerators, which gets an empty text.
    return {};
}

// Only Timeout and Io get a specific Python type. Every other kind, NotConnected included, becomes
// a plain Exception, and in every case the message is text().
PyExceptionSpec python_exception_of(const HmiError& error) {
    switch (error.kind()) {
        case HmiErrorKind::Timeout:
            return {PyExceptionKind::TimeoutError, error.text()};
        case HmiErrorKind::Io:
            return {PyExceptionKind::OSError, error.text()};
        default:
            return {PyExceptionKind::Exception, error.text()};
    }
}

}  // namespace kelvane::hmi
