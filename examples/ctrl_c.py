"""How the examples end: on Ctrl-C, one line on standard error and status 130 (what a shell shows for a program
that Ctrl-C ended), whatever they were doing, and no traceback; on an error of the library's, one line that says
what failed and what to check, and status 1."""

import contextlib
import os
import signal
import sys

_said = False


def _on_ctrl_c(signum, frame):
    # SystemExit rather than KeyboardInterrupt: it unwinds the same way, so the examples' finally blocks still
    # disconnect, but wherever it ends up (a second Ctrl-C during that disconnect included) the process ends with
    # this status and no traceback. The library's waits run this handler and pass on what it raises.
    global _said
    if not _said:
        _said = True
        # Straight to the file descriptor: a handler that wrote through sys.stderr while the interrupted code
        # was writing to it would fail on the re-entered buffer.
        os.write(2, os.fsencode(f"{os.path.basename(sys.argv[0])}: interrupted\n"))
    raise SystemExit(130)


@contextlib.contextmanager
def ends_on_ctrl_c():
    """Ctrl-C within the block ends the example in one line with status 130; a second Ctrl-C cuts its cleanup
    short and adds nothing."""
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        # Started with Ctrl-C ignored (a shell's background job) or handled by someone else: left so.
        yield
        return
    signal.signal(signal.SIGINT, _on_ctrl_c)
    try:
        yield
    finally:
        # Nothing is left for a Ctrl-C to cut short; one during the interpreter's shutdown would only add an
        # "Exception ignored" report to the example's last line.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def hmi_or_stmo_error(err: BaseException) -> bool:
    """An error of the SNPX HMI or Stream Motion interface: an OSError (TimeoutError among them) or, for their other
    errors, a plain Exception such as "Not connected". Any other kind is a fault of the example."""
    return isinstance(err, OSError) or type(err) is Exception


def run_example(main, library_error, failed):
    """Runs the example's `main`. An error that `library_error(err)` takes for the library's ends it with the one
    line `failed(err)` and status 1; Ctrl-C as `ends_on_ctrl_c` says. Any other error keeps its traceback."""
    with ends_on_ctrl_c():
        try:
            main()
        except Exception as err:
            if not library_error(err):
                raise
            sys.exit(failed(err))
