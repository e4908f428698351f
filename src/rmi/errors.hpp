// RmiError, the one RMI error type, the controller error table and the choice of Python exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvane::rmi {

// A controller error number. Holds 0 (unknown to the table) or one of 2556929..2556981.
class RmiProtocolError {
  public:
    static constexpr uint32_t kFirst = 2556929;
    static constexpr uint32_t kLast = 2556981;

    // Accepts 0 and the table's numbers; any other number is handed back unchanged.
    static std::expected<RmiProtocolError, uint32_t> try_from(uint32_t number);
    // What the handshake and the reply matcher use: a number outside the table becomes 0.
    static RmiProtocolError from_reported(uint32_t number);

    uint32_t number() const { return number_; }
    // The table text alone, e.g. "Invalid UTool Number."; "Unrecognized FANUC Error ID" for 0.
    std::string_view description() const;
    // "{description} ({number})".
    std::string text() const;

    friend bool operator==(const RmiProtocolError&, const RmiProtocolError&) = default;

  private:
    explicit RmiProtocolError(uint32_t number) : number_(number) {}
    uint32_t number_ = 0;
};

// A bad UTF-8 sequence found in received bytes.
struct Utf8Error {
    // Index of the first byte that is not valid, counted from the start of `bytes`.
    std::size_t valid_up_to = 0;
    // Length of the bad sequence (1 to 3), or none when the bytes end inside a sequence.
    std::optional<uint8_t> error_len;
    // The bytes that were checked (one line, or one handshake read), kept for the Python exception.
    std::string bytes;

    // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
    std::string text() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

enum class IoErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

// Short lower-case description of a kind, e.g. "broken pipe".
std::string_view io_error_kind_text(IoErrorKind kind);
// The kind a system error number belongs to.
IoErrorKind io_error_kind_of_errno(int code);

// A socket or thread failure: a system error number, a kind with a message, or a bare kind.
class IoError {
  public:
    static IoError from_errno(int code);
    static IoError with_message(IoErrorKind kind, std::string message);
    static IoError bare(IoErrorKind kind);

    IoErrorKind kind() const;
    std::optional<int> os_code() const;
    // System description plus " (os error N)"; the message; or the kind's description.
    std::string text() const;

    friend bool operator==(const IoError&, const IoError&) = default;

  private:
    struct Os {
        int code;
        friend bool operator==(const Os&, const Os&) = default;
    };
    struct Custom {
        IoErrorKind kind;
        std::string message;
        friend bool operator==(const Custom&, const Custom&) = default;
    };
    struct Simple {
        IoErrorKind kind;
        friend bool operator==(const Simple&, const Simple&) = default;
    };
    explicit IoError(std::variant<Os, Custom, Simple> repr) : repr_(std::move(repr)) {}
    std::variant<Os, Custom, Simple> repr_;
};

// Kinds in their fixed order.
enum class RmiErrorKind : uint8_t {
    Serialization,
    PacketStructure,
    PacketMismatch,
    ResponseNotFulfilled,
    Timeout,
    FeatureGate,
    UnrecognizedPacket,
    Utf8,
    Protocol,
    Io,
    Disconnected,
    Init,
    SystemFault,
    NonFinite,
    Aborted,
    AbortUnconfirmed,
    RepliesUnmatched,
};

class RmiError {
  public:
    static RmiError serialization(std::string text);
    // A JSON reading or writing failure; a position (line other than 0) is appended as
    // " at line {} column {}".
    static RmiError from_json_failure(std::string_view message, uint64_t line, uint64_t column);
    static RmiError packet_structure(std::string text);
    static RmiError packet_mismatch();
    static RmiError response_not_fulfilled();
    static RmiError timeout();
    // Carries the feature-gate failure's own text (the failure record lives with the gates).
    static RmiError feature_gate(std::string failure_text);
    static RmiError unrecognized_packet();
    static RmiError utf8(Utf8Error error);
    static RmiError protocol(RmiProtocolError error);
    static RmiError io(IoError error);
    static RmiError disconnected();
    static RmiError init(std::string text);
    static RmiError system_fault();
    // A request that would carry NaN or an infinity under the wire key `key`.
    static RmiError non_finite(std::string_view key);
    // An instruction that a successful "FRC_Abort" ended: in flight, or queued before the abort.
    static RmiError aborted();
    // An instruction queued before an "FRC_Abort" that failed or whose reply could not be read: never
    // written, since the controller most likely stopped all the same.
    static RmiError abort_unconfirmed();
    // The connection was ended because a reply line could not be pinned to the request it answers: `line`
    // is the start of that line as shown to users (cut short and escaped by the caller).
    static RmiError replies_unmatched(std::string line);
    // The same end for a line longer than `limit` bytes, after which the stream is out of step: `start` is
    // the start of that line as shown to users.
    static RmiError line_too_long(std::size_t limit, std::string start);

    RmiErrorKind kind() const { return kind_; }
    // The message users read, e.g. "Rmi packet structure error: Driver already started".
    std::string text() const;

    // Payload access; null when the kind carries something else.
    const std::string* inner_text() const { return std::get_if<std::string>(&payload_); }
    const Utf8Error* utf8_error() const { return std::get_if<Utf8Error>(&payload_); }
    const RmiProtocolError* protocol_error() const { return std::get_if<RmiProtocolError>(&payload_); }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

    // The copy a settled handle hands out on each read: equal to this error, except that an I/O error
    // keeps only its kind (so its text becomes the kind's description).
    RmiError handle_copy() const;

    friend bool operator==(const RmiError&, const RmiError&) = default;

  private:
    using Payload = std::variant<std::monostate, std::string, Utf8Error, RmiProtocolError, IoError>;
    RmiError(RmiErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    RmiErrorKind kind_;
    Payload payload_;
};

// The built-in Python exception an RmiError becomes; the bindings switch on it.
enum class PyExceptionKind : uint8_t {
    UnicodeDecodeError,
    OSError,
    TimeoutError,  // an I/O error of kind TimedOut: still an OSError to Python
    ConnectionError,
    RuntimeError,
    ValueError,
};

struct PyExceptionSpec {
    PyExceptionKind kind = PyExceptionKind::RuntimeError;
    // The exception's message; for UnicodeDecodeError its `reason`.
    std::string message;
    // UnicodeDecodeError only: encoding "utf-8", the object bytes and the [start, end) range of the bad
    // bytes.
    std::string object;
    std::size_t start = 0;
    std::size_t end = 0;
};

PyExceptionSpec python_exception_of(const RmiError& error);

}  // namespace kelvane::rmi
