// Tests of HmiError: texts of every kind, the I/O conversion, copies and the Python exception choice.
#include <gtest/gtest.h>

#include <cerrno>

#include "hmi/errors.hpp"

namespace kelvane::hmi {
namespace {

// Each factory must yield its kind and its display text. The Python mapping sends Timeout to
// TimeoutError, Io to OSError and every other listed kind to Exception. The mapped message is
// always the text itself.
TEST(HmiError, TextsAndExceptionKinds) {
    using K = PyExceptionKind;
    struct Case {
        HmiError error;
        HmiErrorKind kind;
        std::string text;
        PyExceptionKind py;
    };
    const Case cases[] = {
        {HmiError::timeout(), HmiErrorKind::Timeout, "Timeout", K::TimeoutError},
        {HmiError::not_connected(), HmiErrorKind::NotConnected, "Not connected", K::Exception},
        {HmiError::not_started(), HmiErrorKind::NotStarted, "Not started", K::Exception},
        {HmiError::io(IoError::from_os(ECONNREFUSED)), HmiErrorKind::Io,
         "I/O Error: " + os_error_text(ECONNREFUSED), K::OSError},
        {HmiError::io(IoError::other("receiving on a closed channel")), HmiErrorKind::Io,
         "I/O Error: receiving on a closed channel", K::OSError},
        {HmiError::invalid_int_size(), HmiErrorKind::InvalidIntSize,
         "Invalid Int Size: out of range integral type conversion attempted", K::Exception},
        {HmiError::zero_index(), HmiErrorKind::ZeroIndex, "Zero Index", K::Exception},
        {HmiError::decode("not enough bytes: 3 more needed"), HmiErrorKind::Decode,
         "Wire Error: not enough bytes: 3 more needed", K::Exception},
        {HmiError::unexpected_sequence_number(7), HmiErrorKind::UnexpectedSequenceNumber,
         "Unexpected Sequence Number: 7", K::Exception},
        {HmiError::malformed_response(), HmiErrorKind::MalformedResponse, "Malformed Response", K::Exception},
        {HmiError::response_not_fulfilled(), HmiErrorKind::ResponseNotFulfilled,
         "Response has not been fulfilled yet", K::Exception},
        {HmiError::other("timeout_secs must be positive"), HmiErrorKind::Other,
         "Other Error: timeout_secs must be positive", K::Exception},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        const PyExceptionSpec spec = python_exception_of(c.error);
        EXPECT_EQ(spec.kind, c.py);
        EXPECT_EQ(spec.message, c.text);
    }
}

// An Io error built from ETIMEDOUT is reclassified as Timeout. It then holds no IoError and maps
// to TimeoutError rather than OSError.
TEST(HmiError, TimedOutIoBecomesTimeout) {
    const HmiError e = HmiError::io(IoError::from_os(ETIMEDOUT));
    EXPECT_EQ(e.kind(), HmiErrorKind::Timeout);
    EXPECT_EQ(e.io_error(), nullptr);
    EXPECT_EQ(python_exception_of(e).kind, PyExceptionKind::TimeoutError);
}

// A copy must compare equal and keep both the text and the OS code EPIPE inside its IoError.
TEST(HmiError, CopiesKeepKindAndText) {
    const HmiError original = HmiError::io(IoError::from_os(EPIPE));
    const HmiError copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, original);
    ASSERT_NE(copy.io_error(), nullptr);
    EXPECT_EQ(copy.io_error()->code, EPIPE);
    EXPECT_EQ(copy.text(), original.text());
}

}  // namespace
}  // namespace kelvane::hmi
