// The shared runtime's I/O errors as the RMI side carries them.
#include "rmi/runner.hpp"

namespace kelvane::rmi {

IoError io_error_of(const kelvane::IoError& error) {
    switch (error.kind) {
        case kelvane::IoError::Kind::Os:
            return IoError::from_errno(error.code);
        case kelvane::IoError::Kind::InvalidInput:
            return IoError::with_message(IoErrorKind::InvalidInput, error.message);
        case kelvane::IoError::Kind::Other:
            break;
    }
    return IoError::with_message(IoErrorKind::Other, error.message);
}

}  // namespace kelvane::rmi
