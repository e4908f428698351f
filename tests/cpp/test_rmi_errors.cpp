// Tests of RmiError texts, the controller error table and the choice of Python exception.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rmi/errors.hpp"

namespace kelvane::rmi {
namespace {

// One row of the table below: an error, the kind and text() it must report, and the exception kind
// and message that python_exception_of must choose for it.
struct KindCase {
    RmiError error;
    RmiErrorKind kind;
    std::string text;
    PyExceptionKind exception;
    std::string message;
};

// Each row builds an error through its own factory and checks kind(), text() and the Python
// mapping. Most kinds become RuntimeError with the message equal to the text. Disconnected and
// RepliesUnmatched become ConnectionError, and NonFinite becomes ValueError. The Io kind is the
// exception in two ways: its exception depends on the inner I/O kind, and its message drops the
// "Failed to send data: " prefix.
TEST(RmiError, EveryKindHasItsTextAndPythonException) {
    // The exception most rows expect, shortened so the rows stay readable.
    const auto rt = PyExceptionKind::RuntimeError;
    // The ETIMEDOUT and EAGAIN rows build their expected text from IoError::from_errno itself,
    // because that text starts with the C library's strerror wording. line_too_long gives the
    // RepliesUnmatched kind and not a kind of its own. Its text carries the byte cap, 1048576,
    // before the excerpt.
    const KindCase cases[] = {
        {RmiError::serialization("expected value"), RmiErrorKind::Serialization,
         "Rmi serialization error: expected value", rt, "Rmi serialization error: expected value"},
        {RmiError::packet_structure("Driver already started"), RmiErrorKind::PacketStructure,
         "Rmi packet structure error: Driver already started", rt,
         "Rmi packet structure error: Driver already started"},
        {RmiError::packet_mismatch(), RmiErrorKind::PacketMismatch,
         "Packet type does not match expected type", rt, "Packet type does not match expected type"},
        {RmiError::response_not_fulfilled(), RmiErrorKind::ResponseNotFulfilled,
         "Response has not been fulfilled yet", rt, "Response has not been fulfilled yet"},
        {RmiError::timeout(), RmiErrorKind::Timeout, "Operation timed out", rt, "Operation timed out"},
        {RmiError::feature_gate("ALIM: Requires major version 5 or higher"), RmiErrorKind::FeatureGate,
         "Rmi feature gate validation error: ALIM: Requires major version 5 or higher", rt,
         "Rmi feature gate validation error: ALIM: Requires major version 5 or higher"},
        {RmiError::unrecognized_packet(), RmiErrorKind::UnrecognizedPacket,
         "Received an unrecognized packet from the robot", rt,
         "Received an unrecognized packet from the robot"},
        {RmiError::protocol(RmiProtocolError::from_reported(2556930)), RmiErrorKind::Protocol,
         "Fanuc returned error#: Invalid UTool Number. (2556930)", rt,
         "Fanuc returned error#: Invalid UTool Number. (2556930)"},
        {RmiError::io(IoError::with_message(IoErrorKind::Other, "sending on a closed channel")),
         RmiErrorKind::Io, "Failed to send data: sending on a closed channel", PyExceptionKind::OSError,
         "sending on a closed channel"},
        // An I/O time-out (the handshake's, or the system's ETIMEDOUT) is Python's TimeoutError, an OSError;
        // a would-block error is not one.
        {RmiError::io(IoError::with_message(IoErrorKind::TimedOut, "The controller did not answer")),
         RmiErrorKind::Io, "Failed to send data: The controller did not answer", PyExceptionKind::TimeoutError,
         "The controller did not answer"},
        {RmiError::io(IoError::from_errno(ETIMEDOUT)), RmiErrorKind::Io,
         "Failed to send data: " + IoError::from_errno(ETIMEDOUT).text(), PyExceptionKind::TimeoutError,
         IoError::from_errno(ETIMEDOUT).text()},
        {RmiError::io(IoError::from_errno(EAGAIN)), RmiErrorKind::Io,
         "Failed to send data: " + IoError::from_errno(EAGAIN).text(), PyExceptionKind::OSError,
         IoError::from_errno(EAGAIN).text()},
        {RmiError::disconnected(), RmiErrorKind::Disconnected, "Fanuc appears to be disconnected",
         PyExceptionKind::ConnectionError, "Fanuc appears to be disconnected"},
        {RmiError::init("Robot major version 6 is lower than expected 7"), RmiErrorKind::Init,
         "Failed to initialize: Robot major version 6 is lower than expected 7", rt,
         "Failed to initialize: Robot major version 6 is lower than expected 7"},
        {RmiError::system_fault(), RmiErrorKind::SystemFault, "Rmi system fault or terminate received", rt,
         "Rmi system fault or terminate received"},
        {RmiError::non_finite("J1"), RmiErrorKind::NonFinite, "J1 is not a finite number",
         PyExceptionKind::ValueError, "J1 is not a finite number"},
        {RmiError::aborted(), RmiErrorKind::Aborted, "Rmi instruction aborted by FRC_Abort", rt,
         "Rmi instruction aborted by FRC_Abort"},
        {RmiError::abort_unconfirmed(), RmiErrorKind::AbortUnconfirmed,
         "Rmi instruction not sent: the FRC_Abort after it was not confirmed", rt,
         "Rmi instruction not sent: the FRC_Abort after it was not confirmed"},
        {RmiError::replies_unmatched("garbage"), RmiErrorKind::RepliesUnmatched,
         "The controller's replies can no longer be matched to requests; the connection was ended at the line: "
         "garbage",
         PyExceptionKind::ConnectionError,
         "The controller's replies can no longer be matched to requests; the connection was ended at the line: "
         "garbage"},
        {RmiError::line_too_long(1048576, "xxx..."), RmiErrorKind::RepliesUnmatched,
         "The controller's replies can no longer be matched to requests; the connection was ended at a line longer "
         "than 1048576 bytes: xxx...",
         PyExceptionKind::ConnectionError,
         "The controller's replies can no longer be matched to requests; the connection was ended at a line longer "
         "than 1048576 bytes: xxx..."},
    };
    for (const KindCase& c : cases) {
        // Labels any failure with the expected text, so the failing row among the twenty can be
        // found.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        // The spec carries the exception kind and message; for Utf8 errors it also carries object,
        // start and end, as the last test shows.
        const PyExceptionSpec spec = python_exception_of(c.error);
        EXPECT_EQ(spec.kind, c.exception);
        EXPECT_EQ(spec.message, c.message);
    }
}

// Pins some enumerator values, so inserting or reordering a kind before any of them fails here:
// Serialization 0, Utf8 7, Disconnected 10, SystemFault 12, NonFinite 13.
TEST(RmiError, KindsKeepTheirOrder) {
    EXPECT_EQ(static_cast<int>(RmiErrorKind::Serialization), 0);
    EXPECT_EQ(static_cast<int>(RmiErrorKind::Utf8), 7);
    EXPECT_EQ(static_cast<int>(RmiErrorKind::Disconnected), 10);
    EXPECT_EQ(static_cast<int>(RmiErrorKind::SystemFault), 12);
    EXPECT_EQ(static_cast<int>(RmiErrorKind::NonFinite), 13);
}

// A table text is the description followed by the number in parentheses. 2556934 and 2556936 share
// a description but each keeps its own number. 0 is accepted and gives the unrecognized entry.
TEST(RmiProtocolError, TableTextsWithTheirNumbers) {
    const std::pair<uint32_t, std::string> cases[] = {
        {2556929, "Internal System Error. (2556929)"},
        {2556934, "Cannot Execute TP program. (2556934)"},
        {2556936, "Cannot Execute TP program. (2556936)"},
        {2556957, "Invalid sequence ID number. (2556957)"},
        {2556970, "Incremental motn with COORD. (2556970)"},
        {2556981, "Invalid Call Program Name. (2556981)"},
        {0, "Unrecognized FANUC Error ID (0)"},
    };
    for (const auto& [number, text] : cases) {
        // try_from gives an expected-like result: the entry when the number is known, otherwise
        // the number itself as the error.
        auto e = RmiProtocolError::try_from(number);
        ASSERT_TRUE(e) << number;
        EXPECT_EQ(e->text(), text);
    }
    // RmiError::protocol puts "Fanuc returned error#: " before the entry's text.
    EXPECT_EQ(RmiError::protocol(*RmiProtocolError::try_from(2556929)).text(),
              "Fanuc returned error#: Internal System Error. (2556929)");
    // Every number of the range is in the table.
    for (uint32_t n = RmiProtocolError::kFirst; n <= RmiProtocolError::kLast; ++n) {
        // For every number from kFirst to kLast, from_reported keeps the number and never falls
        // back to the unrecognized description, so the range has no gaps.
        EXPECT_NE(RmiProtocolError::from_reported(n).description(), "Unrecognized FANUC Error ID") << n;
        EXPECT_EQ(RmiProtocolError::from_reported(n).number(), n);
    }
}

// 2556928 and 2556982 sit just outside the lowest and highest accepted numbers shown here.
TEST(RmiProtocolError, NumbersOutsideTheTableAreHandedBackAndReportedAsZero) {
    for (uint32_t refused : {1u, 12345u, 2556928u, 2556982u, 0xFFFFFFFFu}) {
        auto e = RmiProtocolError::try_from(refused);
        ASSERT_FALSE(e) << refused;
        // The refused number comes back unchanged, so a caller can still report what the
        // controller sent.
        EXPECT_EQ(e.error(), refused);
        // from_reported never fails: an unknown number becomes entry 0, so the text shows "(0)"
        // and not the reported 12345.
        EXPECT_EQ(RmiProtocolError::from_reported(refused).number(), 0u);
    }
    EXPECT_EQ(RmiError::protocol(RmiProtocolError::from_reported(12345)).text(),
              "Fanuc returned error#: Unrecognized FANUC Error ID (0)");
}

TEST(RmiError, JsonFailureShowsItsPositionOnlyWhenItHasOne) {
    EXPECT_EQ(RmiError::from_json_failure("expected `:`", 1, 5).text(),
              "Rmi serialization error: expected `:` at line 1 column 5");
    EXPECT_EQ(
        RmiError::from_json_failure("data did not match any variant of untagged enum ResponsePacket", 0, 0)
            .text(),
        "Rmi serialization error: data did not match any variant of untagged enum ResponsePacket");
}

// from_errno gives strerror text plus " (os error N)", sets os_code and maps the errno to a kind.
// EDOM has no specific kind and falls to Uncategorized. bare gives only the kind's own lower-case
// text. with_message gives only the message.
TEST(IoError, TextsOfTheThreeForms) {
    const IoError os = IoError::from_errno(EPIPE);
    EXPECT_EQ(os.kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(os.os_code(), EPIPE);
    EXPECT_EQ(os.text(), std::string(std::strerror(EPIPE)) + " (os error " + std::to_string(EPIPE) + ")");
    EXPECT_EQ(IoError::bare(IoErrorKind::ConnectionReset).text(), "connection reset");
    EXPECT_EQ(IoError::with_message(IoErrorKind::Other, "Failed to set TCP_NODELAY").text(),
              "Failed to set TCP_NODELAY");
    EXPECT_EQ(IoError::from_errno(ECONNRESET).kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(IoError::from_errno(EAGAIN).kind(), IoErrorKind::WouldBlock);
    EXPECT_EQ(IoError::from_errno(EDOM).kind(), IoErrorKind::Uncategorized);
    // Python sees the I/O error's own text, without the prefix.
    EXPECT_EQ(python_exception_of(RmiError::io(os)).message, os.text());
}

// For the Io kind, handle_copy keeps only the IoErrorKind: the os code and any message are
// dropped. The copy's text is therefore the prefix plus the bare kind text, as in "broken pipe" or
// "other error".
TEST(RmiError, HandleCopyKeepsOnlyTheKindOfAnIoError) {
    const RmiError broken = RmiError::io(IoError::from_errno(EPIPE));
    const RmiError copy = broken.handle_copy();
    EXPECT_EQ(copy.kind(), RmiErrorKind::Io);
    EXPECT_EQ(copy.text(), "Failed to send data: broken pipe");
    // The copy still holds an I/O error, but without an os code.
    EXPECT_FALSE(copy.io_error()->os_code());
    EXPECT_EQ(RmiError::io(IoError::with_message(IoErrorKind::Other, "x")).handle_copy().text(),
              "Failed to send data: other error");

    // Other kinds are copied in full.
    for (const RmiError& e :
         {RmiError::serialization("m"), RmiError::protocol(RmiProtocolError::from_reported(0)),
          RmiError::feature_gate("g"), RmiError::disconnected()}) {
        // Compared with operator==, so every part of a non-I/O error must survive the copy.
        EXPECT_EQ(e.handle_copy(), e);
    }
}

// The error is built as {valid_up_to, error_len, bytes}; start and end are the range the Python
// exception must mark.
struct Utf8Case {
    Utf8Error error;
    std::string text;
    std::size_t start;
    std::size_t end;
};

// start is valid_up_to, and end is start plus error_len. When error_len is empty (an incomplete
// sequence), end is the end of the bytes. So {3, 1, 4 bytes} gives 3..4, {1, 2, …} gives 1..3, and
// {2, none, 4 bytes} gives 2..4.
TEST(RmiError, Utf8BecomesUnicodeDecodeErrorOverTheBadBytes) {
    const Utf8Case cases[] = {
        {{3, 1, "abc\xff"},
         "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 3",
         3,
         4},
        {{1, 2, "a\xe2\x82("},
         "Failed to parse RMI string: invalid utf-8 sequence of 2 bytes from index 1",
         1,
         3},
        {{2, std::nullopt, "ab\xf0\x9f"},
         "Failed to parse RMI string: incomplete utf-8 byte sequence from index 2",
         2,
         4},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.text);
        const RmiError e = RmiError::utf8(c.error);
        EXPECT_EQ(e.text(), c.text);
        const PyExceptionSpec spec = python_exception_of(e);
        EXPECT_EQ(spec.kind, PyExceptionKind::UnicodeDecodeError);
        EXPECT_EQ(spec.message, c.text);
        // The exception's object is the whole byte string, not just the bad part.
        EXPECT_EQ(spec.object, c.error.bytes);
        EXPECT_EQ(spec.start, c.start);
        EXPECT_EQ(spec.end, c.end);
    }
}

}  // namespace
}  // namespace kelvane::rmi
