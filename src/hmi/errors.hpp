// HmiError, the one error type of the HMI stack, and the choice of Python exception for it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/thread_util.hpp"

namespace kelvane::hmi {

// Kinds in their fixed order.
enum class HmiErrorKind : uint8_t {
    Timeout,
    NotConnected,
    NotStarted,
    Io,
    InvalidIntSize,
    ZeroIndex,
    Decode,
    UnexpectedSequenceNumber,
    MalformedResponse,
    ResponseNotFulfilled,
    Other,
};

class HmiError {
  public:
    static HmiError timeout() { return HmiError(HmiErrorKind::Timeout, {}); }
    static HmiError not_connected() { return HmiError(HmiErrorKind::NotConnected, {}); }
    static HmiError not_started() { return HmiError(HmiErrorKind::NotStarted, {}); }
    // A system or channel failure. A timed-out error becomes Timeout and is not kept.
    static HmiError io(IoError error);
    static HmiError invalid_int_size() { return HmiError(HmiErrorKind::InvalidIntSize, {}); }
    static HmiError zero_index() { return HmiError(HmiErrorKind::ZeroIndex, {}); }
    // The wire codec's description of a failure.
    static HmiError decode(std::string description) {
        return HmiError(HmiErrorKind::Decode, std::move(description));
    }
    static HmiError unexpected_sequence_number(uint8_t seq) {
        return HmiError(HmiErrorKind::UnexpectedSequenceNumber, seq);
    }
    static HmiError malformed_response() { return HmiError(HmiErrorKind::MalformedResponse, {}); }
    static HmiError response_not_fulfilled() { return HmiError(HmiErrorKind::ResponseNotFulfilled, {}); }
    static HmiError other(std::string text) { return HmiError(HmiErrorKind::Other, std::move(text)); }

    HmiErrorKind kind() const { return kind_; }
    // The message users read, e.g. "Not connected" or "I/O Error: Connection refused (os error 111)".
    std::string text() const;

    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    const std::string* inner_text() const { return std::get_if<std::string>(&payload_); }

    friend bool operator==(const HmiError&, const HmiError&) = default;

  private:
    using Payload = std::variant<std::monostate, std::string, IoError, uint8_t>;
    HmiError(HmiErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    HmiErrorKind kind_;
    Payload payload_;
};

// The built-in Python exception an HmiError becomes; the bindings switch on it.
enum class PyExceptionKind : uint8_t { TimeoutError, OSError, Exception };

struct PyExceptionSpec {
    PyExceptionKind kind = PyExceptionKind::Exception;
    std::string message;
};

PyExceptionSpec python_exception_of(const HmiError& error);

}  // namespace kelvane::hmi
