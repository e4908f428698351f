// StreamMotionError, the one error type of Stream Motion, and its text form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/joints.hpp"
#include "common/thread_util.hpp"

namespace kelvane::stmo {

using kelvane::ResponseNotFulfilled;

class StreamMotionError {
  public:
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct NotConnected {
        bool operator==(const NotConnected&) const = default;
    };
    struct NotStarted {
        bool operator==(const NotStarted&) const = default;
    };
    struct InvalidJointCount {
        uint8_t count = 0;
        bool operator==(const InvalidJointCount&) const = default;
    };
    struct EncodingError {
        std::string text;
        bool operator==(const EncodingError&) const = default;
    };
    struct DecodingError {
        std::string text;
        bool operator==(const DecodingError&) const = default;
    };
    struct Other {
        std::string text;
        bool operator==(const Other&) const = default;
    };
    // Variant order is the error's kind order.
    using Value = std::variant<Timeout, NotConnected, NotStarted, IoError, JointDataSizeError, InvalidJointCount,
                               EncodingError, DecodingError, ResponseNotFulfilled, Other>;

    StreamMotionError(Value v) : value_(std::move(v)) {}
    // A timed-out I/O error is a Timeout; every other one stays an I/O error.
    static StreamMotionError from_io(IoError e);

    const Value& value() const { return value_; }
    size_t index() const { return value_.index(); }
    bool is_timeout() const { return std::holds_alternative<Timeout>(value_); }
    bool is_io() const { return std::holds_alternative<IoError>(value_); }

    // "Timeout", "Not connected", "I/O Error: ...", "Invalid Joint Count: 12", ...
    std::string text() const;

    bool operator==(const StreamMotionError&) const = default;

  private:
    Value value_;
};

}  // namespace kelvane::stmo
