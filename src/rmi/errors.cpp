// Texts of RmiError and the controller error table, and the choice of Python exception for each kind.
#include "rmi/errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kelvane::rmi {

namespace {

// Row i holds the text of controller error number kFirst + i.
constexpr std::array<std::string_view, 53> kControllerErrors = {
    "Internal System Error.",         // 2556929
    "Invalid UTool Number.",          // 2556930
    "Invalid UFrame Number.",         // 2556931
    "Invalid Position Register.",     // 2556932
    "Invalid Speed Override.",        // 2556933
    "Cannot Execute TP program.",     // 2556934
    "Controller Servo is Off.",       // 2556935
    "Cannot Execute TP program.",     // 2556936
    "RMI is Not Running.",            // 2556937
    "TP Program is Not Paused.",      // 2556938
    "Cannot Resume TP Program.",      // 2556939
    "Cannot Reset Controller.",       // 2556940
    "Invalid RMI Command.",           // 2556941
    "RMI Command Fail.",              // 2556942
    "Invalid Controller State.",      // 2556943
    "Please Cycle Power.",            // 2556944
    "Invalid Payload Schedule.",      // 2556945
    "Invalid Motion Option.",         // 2556946
    "Invalid Vision Register.",       // 2556947
    "Invalid RMI Instruction.",       // 2556948
    "Invalid Value.",                 // 2556949
    "Invalid Text String.",           // 2556950
    "Invalid Position Data.",         // 2556951
    "RMI is In HOLD State.",          // 2556952
    "Remote Device Disconnected.",    // 2556953
    "Robot is Already Connected.",    // 2556954
    "Wait for Command Done.",         // 2556955
    "Wait for Instruction Done.",     // 2556956
    "Invalid sequence ID number.",    // 2556957
    "Invalid Speed Type.",            // 2556958
    "Invalid Speed Value.",           // 2556959
    "Invalid Term Type.",             // 2556960
    "Invalid Term Value.",            // 2556961
    "Invalid LCB Port Type.",         // 2556962
    "Invalid ACC Value.",             // 2556963
    "Invalid Destination Position.",  // 2556964
    "Invalid VIA Position.",          // 2556965
    "Invalid Port Number.",           // 2556966
    "Invalid Group Number.",          // 2556967
    "Invalid Group Mask.",            // 2556968
    "Joint motion with COORD.",       // 2556969
    "Incremental motn with COORD.",   // 2556970
    "Robot in Single Step Mode.",     // 2556971
    "Invalid Position Data Type.",    // 2556972
    "Ready for ASCII Packet.",        // 2556973
    "ASCII Conversion Failed.",       // 2556974
    "Invalid ASCII Instruction.",     // 2556975
    "Invalid Number of Groups.",      // 2556976
    "Invalid Instruction packet.",    // 2556977
    "Invalid ASCII String packet.",   // 2556978
    "Invalid ASCII string size.",     // 2556979
    "Invalid Application Tool.",      // 2556980
    "Invalid Call Program Name.",     // 2556981
};
// The table must hold exactly one row for each number from kFirst to kLast (53 rows for
// 2556929..2556981). A row added without widening the range, or the reverse, stops the build
// instead of quietly shifting every later text.
static_assert(kControllerErrors.size() == RmiProtocolError::kLast - RmiProtocolError::kFirst + 1);

// Shown for 0 and for any number past the table's end. Since from_reported turns every number the
// table lacks into 0, this is the text users see for any unlisted number the controller reports.
constexpr std::string_view kUnrecognized = "Unrecognized FANUC Error ID";

// strerror_r comes in two flavours; both are handled so the build does not depend on feature macros.
[[maybe_unused]] std::string strerror_result(int rc, const char* buf) {
    // Chosen when strerror_r returns an int status. A status of 0 means buf was filled; any other
    // status gives an empty string, which system_error_text replaces with a generic text.
    return rc == 0 ? buf : std::string();
}
// Chosen when strerror_r returns a pointer, which need not point into buf. The returned text is
// read and buf is ignored; a null pointer gives an empty string.
[[maybe_unused]] std::string strerror_result(const char* text, const char*) {
    return text ? text : "";
}

// Builds the text of an Os IoError as the system description plus " (os error N)". A code the
// system cannot describe becomes "Unknown error N (os error N)".
std::string system_error_text(int code) {
    // buf must live until strerror_result has copied from it, since the int-status form leaves the
    // description only in buf.
    char buf[256] = {};
    std::string text = strerror_result(strerror_r(code, buf, sizeof buf), buf);
    if (text.empty()) text = "Unknown error " + std::to_string(code);
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace

// ---- RmiProtocolError ----

std::expected<RmiProtocolError, uint32_t> RmiProtocolError::try_from(uint32_t number) {
    // 0 is accepted so that a reported 0 round-trips as "unknown". For example, 2556930 is
    // accepted, while 2556928 and 2556982 come back unchanged as the unexpected value.
    if (number == 0 || (number >= kFirst && number <= kLast)) return RmiProtocolError(number);
    return std::unexpected(number);
}

RmiProtocolError RmiProtocolError::from_reported(uint32_t number) {
    // Any rejected number collapses to 0, which loses the original number from the text. For
    // example, 42 reads "Unrecognized FANUC Error ID (0)".
    return try_from(number).value_or(RmiProtocolError(0));
}

std::string_view RmiProtocolError::description() const {
    // Unsigned wrap-around sends every number below kFirst past the table's end.
    const uint32_t index = number_ - kFirst;
    // For 2556930 the index is 1, giving "Invalid UTool Number.". For 0 the index wraps to a value
    // near 2^32, fails the bound and gives the unrecognized text.
    return index < kControllerErrors.size() ? kControllerErrors[index] : kUnrecognized;
}

std::string RmiProtocolError::text() const {
    // Example: number 2556930 gives "Invalid UTool Number. (2556930)".
    return std::string(description()) + " (" + std::to_string(number_) + ")";
}

// ---- Utf8Error ----

std::string Utf8Error::text() const {
    // A present error_len means a complete bad sequence was found. None means the bytes ran out
    // inside a sequence, so only the end of the valid prefix is named. For example, valid_up_to 4
    // with error_len 2 reads "invalid utf-8 sequence of 2 bytes from index 4".
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// ---- IoError ----

std::string_view io_error_kind_text(IoErrorKind kind) {
    // The switch has one case for each enumerator. The return after it runs only for a value
    // outside the enumeration, such as one cast from a raw byte.
    switch (kind) {
        case IoErrorKind::NotFound:
            return "entity not found";
        case IoErrorKind::PermissionDenied:
            return "permission denied";
        case IoErrorKind::ConnectionRefused:
            return "connection refused";
        case IoErrorKind::ConnectionReset:
            return "connection reset";
        case IoErrorKind::HostUnreachable:
            return "host unreachable";
        case IoErrorKind::NetworkUnreachable:
            return "network unreachable";
        case IoErrorKind::ConnectionAborted:
            return "connection aborted";
        case IoErrorKind::NotConnected:
            return "not connected";
        case IoErrorKind::AddrInUse:
            return "address in use";
        case IoErrorKind::AddrNotAvailable:
            return "address not available";
        case IoErrorKind::NetworkDown:
            return "network down";
        case IoErrorKind::BrokenPipe:
            return "broken pipe";
        case IoErrorKind::AlreadyExists:
            return "entity already exists";
        case IoErrorKind::WouldBlock:
            return "operation would block";
        case IoErrorKind::InvalidInput:
            return "invalid input parameter";
        case IoErrorKind::InvalidData:
            return "invalid data";
        case IoErrorKind::TimedOut:
            return "timed out";
        case IoErrorKind::WriteZero:
            return "write zero";
        case IoErrorKind::Interrupted:
            return "operation interrupted";
        case IoErrorKind::Unsupported:
            return "unsupported";
        case IoErrorKind::UnexpectedEof:
            return "unexpected end of file";
        case IoErrorKind::OutOfMemory:
            return "out of memory";
        case IoErrorKind::Other:
            return "other error";
        case IoErrorKind::Uncategorized:
            return "uncategorized error";
    }
    return "uncategorized error";
}

// Several numbers share a kind (EPERM and EACCES, ENOSYS and EOPNOTSUPP), and any unlisted number
// becomes Uncategorized. No number maps to InvalidData, WriteZero, UnexpectedEof or Other, so
// those kinds come only from with_message or bare.
IoErrorKind io_error_kind_of_errno(int code) {
    switch (code) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EPERM:
        case EACCES:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH:
            return IoErrorKind::HostUnreachable;
        case ENETUNREACH:
            return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED:
            return IoErrorKind::ConnectionAborted;
        case ENOTCONN:
            return IoErrorKind::NotConnected;
        case EADDRINUSE:
            return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoErrorKind::AddrNotAvailable;
        case ENETDOWN:
            return IoErrorKind::NetworkDown;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case EAGAIN:
            return IoErrorKind::WouldBlock;  // EWOULDBLOCK is the same number on Linux
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        default:
            return IoErrorKind::Uncategorized;
    }
}

// Only the raw number is stored. kind() works out the kind from it on each call, and text() asks
// the system for its description on each call.
IoError IoError::from_errno(int code) {
    return IoError(Os{code});
}
IoError IoError::with_message(IoErrorKind kind, std::string message) {
    return IoError(Custom{kind, std::move(message)});
}
IoError IoError::bare(IoErrorKind kind) {
    return IoError(Simple{kind});
}

IoErrorKind IoError::kind() const {
    // Example: an Os error holding ETIMEDOUT reports TimedOut, which python_exception_of turns
    // into TimeoutError.
    if (auto* os = std::get_if<Os>(&repr_)) return io_error_kind_of_errno(os->code);
    if (auto* c = std::get_if<Custom>(&repr_)) return c->kind;
    return std::get<Simple>(repr_).kind;
}

std::optional<int> IoError::os_code() const {
    if (auto* os = std::get_if<Os>(&repr_)) return os->code;
    return std::nullopt;
}

std::string IoError::text() const {
    if (auto* os = std::get_if<Os>(&repr_)) return system_error_text(os->code);
    // A Custom error shows its message alone, without the kind's description.
    if (auto* c = std::get_if<Custom>(&repr_)) return c->message;
    return std::string(io_error_kind_text(std::get<Simple>(repr_).kind));
}

// ---- RmiError ----

RmiError RmiError::serialization(std::string text) {
    return {RmiErrorKind::Serialization, std::move(text)};
}

RmiError RmiError::from_json_failure(std::string_view message, uint64_t line, uint64_t column) {
    std::string text(message);
    if (line != 0) text += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return serialization(std::move(text));
}

RmiError RmiError::packet_structure(std::string text) {
    return {RmiErrorKind::PacketStructure, std::move(text)};
}
RmiError RmiError::packet_mismatch() {
    return {RmiErrorKind::PacketMismatch, {}};
}
RmiError RmiError::response_not_fulfilled() {
    return {RmiErrorKind::ResponseNotFulfilled, {}};
}
RmiError RmiError::timeout() {
    return {RmiErrorKind::Timeout, {}};
}
RmiError RmiError::feature_gate(std::string failure_text) {
    return {RmiErrorKind::FeatureGate, std::move(failure_text)};
}
RmiError RmiError::unrecognized_packet() {
    return {RmiErrorKind::UnrecognizedPacket, {}};
}
RmiError RmiError::utf8(Utf8Error error) {
    return {RmiErrorKind::Utf8, std::move(error)};
}
RmiError RmiError::protocol(RmiProtocolError error) {
    return {RmiErrorKind::Protocol, error};
}
RmiError RmiError::io(IoError error) {
    return {RmiErrorKind::Io, std::move(error)};
}
RmiError RmiError::disconnected() {
    return {RmiErrorKind::Disconnected, {}};
}
RmiError RmiError::init(std::string text) {
    return {RmiErrorKind::Init, std::move(text)};
}
RmiError RmiError::system_fault() {
    return {RmiErrorKind::SystemFault, {}};
}
RmiError RmiError::non_finite(std::string_view key) {
    return {RmiErrorKind::NonFinite, std::string(key)};
}
RmiError RmiError::aborted() {
    return {RmiErrorKind::Aborted, {}};
}
RmiError RmiError::abort_unconfirmed() {
    return {RmiErrorKind::AbortUnconfirmed, {}};
}
// RepliesUnmatched carries where the connection was ended, for the end of its text.
RmiError RmiError::replies_unmatched(std::string line) {
    // The "the line: " prefix completes the sentence that text() begins with "...the connection
    // was ended at ".
    return {RmiErrorKind::RepliesUnmatched, "the line: " + line};
}
RmiError RmiError::line_too_long(std::size_t limit, std::string start) {
    // This uses the same kind as replies_unmatched, so both surface as the same ConnectionError
    // and only the tail differs. For example, a limit of 4096 reads "...ended at a line longer
    // than 4096 bytes: " followed by the start.
    return {RmiErrorKind::RepliesUnmatched, "a line longer than " + std::to_string(limit) + " bytes: " + start};
}

std::string RmiError::text() const {
    // Called only for kinds whose factories above pair them with a string payload. Dereferencing
    // the get_if result relies on that pairing.
    auto inner = [this] { return *std::get_if<std::string>(&payload_); };
    switch (kind_) {
        case RmiErrorKind::Serialization:
            return "Rmi serialization error: " + inner();
        case RmiErrorKind::PacketStructure:
            return "Rmi packet structure error: " + inner();
        case RmiErrorKind::PacketMismatch:
            return "Packet type does not match expected type";
        case RmiErrorKind::ResponseNotFulfilled:
            return "Response has not been fulfilled yet";
        case RmiErrorKind::Timeout:
            return "Operation timed out";
        case RmiErrorKind::FeatureGate:
            return "Rmi feature gate validation error: " + inner();
        case RmiErrorKind::UnrecognizedPacket:
            return "Received an unrecognized packet from the robot";
        case RmiErrorKind::Utf8:
            return "Failed to parse RMI string: " + std::get<Utf8Error>(payload_).text();
        case RmiErrorKind::Protocol:
            return "Fanuc returned error#: " + std::get<RmiProtocolError>(payload_).text();
        case RmiErrorKind::Io:
            return "Failed to send data: " + std::get<IoError>(payload_).text();
        case RmiErrorKind::Disconnected:
            return "Fanuc appears to be disconnected";
        case RmiErrorKind::Init:
            return "Failed to initialize: " + inner();
        case RmiErrorKind::SystemFault:
            return "Rmi system fault or terminate received";
        case RmiErrorKind::NonFinite:
            return inner() + " is not a finite number";
        case RmiErrorKind::Aborted:
            return "Rmi instruction aborted by FRC_Abort";
        case RmiErrorKind::AbortUnconfirmed:
            return "Rmi instruction not sent: the FRC_Abort after it was not confirmed";
        case RmiErrorKind::RepliesUnmatched:
            return "The controller's replies can no longer be matched to requests; the connection was ended at " +
                   inner();
    }
    // Reached only for a kind value outside the enumeration, and gives an empty text.
    return {};
}

RmiError RmiError::handle_copy() const {
    // An Os or Custom I/O error is reduced to a bare error of the same kind, so each copy reads as
    // the kind's description (e.g. "connection reset") instead of the system or custom message.
    // Every other kind is copied whole.
    if (const IoError* io_err = io_error()) return io(IoError::bare(io_err->kind()));
    return *this;
}

PyExceptionSpec python_exception_of(const RmiError& error) {
    // spec starts as RuntimeError with empty fields. Only the Utf8 case fills object, start and
    // end.
    PyExceptionSpec spec;
    switch (error.kind()) {
        case RmiErrorKind::Utf8: {
            const Utf8Error& u = *error.utf8_error();
            spec.kind = PyExceptionKind::UnicodeDecodeError;
            spec.message = error.text();
            spec.object = u.bytes;
            // Keep the range inside the object whatever the error claims, so the exception's own text
            // never reads past the bytes.
            spec.start = std::min(u.valid_up_to, u.bytes.size());
            // Example: for 10 bytes, valid_up_to 8 and error_len 3 give start 8, and end is
            // clamped from 11 to 10. With no error_len the range runs to the end of the bytes.
            spec.end = u.error_len ? std::min(spec.start + *u.error_len, u.bytes.size()) : u.bytes.size();
            // An empty range is widened by one byte when a byte remains after it, so the exception
            // points at a byte. An empty range at the very end of the bytes stays empty.
            if (spec.end == spec.start && spec.end < u.bytes.size()) ++spec.end;
            return spec;
        }
        case RmiErrorKind::Io:
            // A peer that hung up where an answer was due is a connection error, which code that catches
            // OSError still catches.
            switch (error.io_error()->kind()) {
                case IoErrorKind::TimedOut:
                    spec.kind = PyExceptionKind::TimeoutError;
                    break;
                case IoErrorKind::UnexpectedEof:
                    spec.kind = PyExceptionKind::ConnectionError;
                    break;
                default:
                    spec.kind = PyExceptionKind::OSError;
            }
            // The message is the I/O error's own text, without the "Failed to send data: " prefix
            // that RmiError::text adds.
            spec.message = error.io_error()->text();
            return spec;
        case RmiErrorKind::Disconnected:
        case RmiErrorKind::RepliesUnmatched:  // the connection has ended: reconnect as after any end
            spec.kind = PyExceptionKind::ConnectionError;
            spec.message = error.text();
            return spec;
        case RmiErrorKind::NonFinite:
            // The message names the offending wire key, e.g. "speed is not a finite number", so
            // the caller can find the bad value.
            spec.kind = PyExceptionKind::ValueError;
            spec.message = error.text();
            return spec;
        default:
            // Every remaining kind becomes RuntimeError with the full RmiError text. This includes
            // Protocol, FeatureGate and RmiErrorKind::Timeout, which unlike an I/O TimedOut is not
            // a TimeoutError.
            spec.kind = PyExceptionKind::RuntimeError;
            spec.message = error.text();
            return spec;
    }
}

}  // namespace kelvane::rmi
