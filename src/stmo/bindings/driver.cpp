// Python classes of the Stream Motion driver, its statistics, control loop and motion handles.
#include "stmo/bindings/driver.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "py/address.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"
#include "py/root_items.hpp"
#include "stmo/bindings/errors.hpp"
#include "stmo/bindings/helpers.hpp"
#include "stmo/bindings/limits.hpp"
#include "stmo/bindings/packets.hpp"
#include "stmo/driver.hpp"

namespace kelvane::stmo::py {

using namespace kelvane::py;

namespace {

// The value inside each StreamMotionDriver Python object. The object owns the driver through the
// unique_ptr, and with_driver, with_lent_driver and status_of all reach it through this box.
struct DriverBox {
    std::unique_ptr<StreamMotionDriver> driver;
};
// A copy of the driver's counters made by driver_stats at one moment. The getters read only this
// copy, so traffic after the call never changes a StmoStats that has already been returned.
struct StatsBox {
    StmoStatsValues values{};
};
// The liveness may be null, as handle_wait checks. Without it, wait waits on the handle alone, and
// an unset handle reports the caller's error rather than NotConnected.
struct HandleBox {
    StmoHandle handle;
    std::shared_ptr<const Liveness> liveness;  // of the connection the batch was queued on
};
// Holds a strong reference to its driver's Python object.
struct LoopBox {
    // Taken with Ref::borrow in driver_control_loop. Every loop call finds the driver's box
    // through this reference, so the driver object lives at least as long as the loop does.
    Ref driver;
};

// The four types are built on the first register_driver call. wrap_handle, driver_stats and
// driver_control_loop create their instances from these pointers.
PyTypeObject* g_stats = nullptr;
PyTypeObject* g_driver = nullptr;
PyTypeObject* g_loop = nullptr;
PyTypeObject* g_handle = nullptr;

// A time-out in seconds, refused before anything else happens when negative, NaN or too large.
bool take_timeout(PyObject* o, bool single_precision, Duration& out) {
    // On failure, out is left untouched, and the caller returns at once without using it.
    double secs;
    if (!take(o, "timeout_secs", secs)) return false;
    // For the single-precision callers, the value is first rounded to the nearest f32. For
    // example, 0.1 becomes 0.100000001490116…, so the duration that is checked and used is the one
    // a 32-bit float can hold.
    if (single_precision) secs = static_cast<double>(json::narrow_to_f32(secs));
    auto d = duration_from_secs(secs);
    // duration_from_secs returns empty for the inputs it refuses. The ValueError then gets the
    // argument name attached by note_argument.
    if (!d) {
        raise(PyExc_ValueError, "timeout_secs must be a non-negative, finite number of seconds");
        note_argument("timeout_secs");
        return false;
    }
    out = *d;
    return true;
}

// ---- StmoStats

constexpr const char* kStatNames[] = {"send_failures", "short_sends",   "send_retries",        "stale_statuses",
                                      "tx_errors",     "lost_statuses", "missed_status_cycles", "catchup_commands",
                                      "overflow_skips", "underruns",    "statuses_during_retry", "buffer_depth",
                                      "cycle_us"};

template <size_t I>
PyObject* stat_get(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(value_of<StatsBox>(self).values[I]);
}

PyObject* stats_str(PyObject* self) {
    const auto& v = value_of<StatsBox>(self).values;
    std::string out = "StmoStats(";
    // The loop runs over the values but indexes kStatNames by the same i, so the values must not
    // outnumber the thirteen names. The output looks like "StmoStats(send_failures: 0,
    // short_sends: 2, …)".
    for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ", ";
        out += kStatNames[i];
        out += ": ";
        out += std::to_string(v[i]);
    }
    out += ")";
    return new_str(out);
}

// The pack expands into one PyGetSetDef per index. Each setter is null, so every counter is
// read-only from Python. build_stats passes Stat::count_ as the number of indices.
template <size_t... I>
std::vector<PyGetSetDef> stat_getsets(std::index_sequence<I...>) {
    return {PyGetSetDef{kStatNames[I], &stat_get<I>, nullptr, nullptr, nullptr}...};
}

// ---- StmoHandle

PyObject* wrap_handle(StmoHandle h, std::shared_ptr<const Liveness> liveness) {
    // The liveness stored here is the one passed by driver_command_motion, taken when the batch
    // was queued.
    return wrap_value(g_handle, HandleBox{std::move(h), std::move(liveness)});
}

const StmoHandle& handle_of(PyObject* self) { return value_of<HandleBox>(self).handle; }

// Returns nullptr with the Python exception set, so callers can return its result directly.
PyObject* not_fulfilled() { return raise_stmo_error(StreamMotionError(ResponseNotFulfilled{})); }

// Does not block: it raises at once if the batch is unfinished, and returns None otherwise.
PyObject* handle_get(PyObject* self, PyObject*) {
    if (!stmo::handle_is_set(handle_of(self))) return not_fulfilled();
    Py_RETURN_NONE;
}

// A handle whose batch was discarded with its connection can never be set, and one whose
// controller has fallen silent will not be: waiting ends then rather than holding the interpreter
// for ever. A batch that will not go out because its connection ended gives the not-connected error.
PyObject* unset_after_wait(const HandleBox& box, StreamMotionError otherwise) {
    // The ended flag is consulted only when a liveness was stored. Its load happens after the
    // wait, so an end that came during the wait is seen.
    if (box.liveness && box.liveness->ended.load())
        return raise_stmo_error(StreamMotionError(StreamMotionError::NotConnected{}));
    return raise_stmo_error(otherwise);
}

// With a liveness, wait_for_batch also watches the connection. Without one, the wait has no
// deadline at all. If a signal handler raised during the wait, that exception is returned in place
// of any result.
PyObject* handle_wait(PyObject* self, PyObject*) {
    SignalWait signals;
    const HandleBox& box = value_of<HandleBox>(self);
    if (box.liveness)
        wait_for_batch(box.handle, *box.liveness);
    else
        box.handle->wait_until(std::nullopt);
    if (signals.raised()) return nullptr;
    if (!stmo::handle_is_set(box.handle)) return unset_after_wait(box, StreamMotionError(ResponseNotFulfilled{}));
    Py_RETURN_NONE;
}

PyObject* handle_wait_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", false}};
    PyObject* given[1];
    if (!bind_args("wait_timeout()", params, args, kwargs, given)) return nullptr;
    // The pair is seconds and nanoseconds, matching the signature's default of 10.0. This default
    // is kept when timeout_secs is omitted; the value is not narrowed to f32.
    Duration timeout{10, 0};
    if (given[0] != nullptr && !take_timeout(given[0], false, timeout)) return nullptr;
    SignalWait signals;
    const HandleBox& box = value_of<HandleBox>(self);
    // Unlike wait, this always waits on the handle with a deadline. The liveness only chooses the
    // error afterwards: still unset after 10 s on an ended connection gives NotConnected,
    // otherwise Timeout.
    box.handle->wait_until(deadline_after(timeout));
    if (signals.raised()) return nullptr;
    if (!stmo::handle_is_set(box.handle))
        return unset_after_wait(box, StreamMotionError(StreamMotionError::Timeout{}));
    Py_RETURN_NONE;
}

PyObject* handle_is_set_py(PyObject* self, PyObject*) { return PyBool_FromLong(stmo::handle_is_set(handle_of(self))); }

// Gives None while the handle has not settled, and otherwise the settle time in seconds as a
// float.
PyObject* handle_timestamp(PyObject* self, PyObject*) {
    auto at = handle_of(self)->settled_at();
    if (!at) Py_RETURN_NONE;
    return PyFloat_FromDouble(at->as_seconds());
}

PyObject* handle_str(PyObject* self) {
    return new_str(std::string("StmoHandle(fulfilled=") + (stmo::handle_is_set(handle_of(self)) ? "true" : "false") + ")");
}

// ---- StreamMotionDriver

// Runs `f` on the driver under exclusive use of the Python object.
template <class F>
PyObject* with_driver(PyObject* self, F&& f) {
    // If the exclusive borrow cannot be taken, nullptr is returned and f never runs. The borrow is
    // held for the whole of f, including any wait inside it.
    ExclusiveBorrow b(borrow_flag<DriverBox>(self));
    if (!b) return nullptr;
    return f(*value_of<DriverBox>(self).driver);
}

// Runs `call` on the driver, which it lends back while it sleeps (so a control loop's cycles and a
// disconnect go on meanwhile), then `convert` on its result unless a signal handler raised.
template <class Call, class Convert>
PyObject* with_lent_driver(PyObject* self, Call&& call, Convert&& convert) {
    ExclusiveBorrow b(borrow_flag<DriverBox>(self));
    if (!b) return nullptr;
    // The loan lets the driver release the borrow while it sleeps and take it back afterwards.
    // That is how other calls on the same driver proceed during the wait.
    BorrowLoan loan(b);
    SignalWait signals;
    const auto result = call(*value_of<DriverBox>(self).driver, &loan);
    // A Python error set during the call, or a raised signal handler, takes precedence over the
    // driver's result, and convert is then skipped.
    if (signals.raised() || PyErr_Occurred()) return nullptr;
    return convert(result);
}

// For the status queries, which read only what the driver keeps for any thread.
template <class F>
PyObject* status_of(PyObject* self, F&& f) {
    // No borrow is taken, and the driver is passed as const, so only const methods can be reached
    // from here.
    return f(std::as_const(*value_of<DriverBox>(self).driver));
}

// Turns a void result into None, or into the raised StreamMotionError.
PyObject* done(const std::expected<void, StreamMotionError>& r) {
    if (!r) return raise_stmo_error(r.error());
    Py_RETURN_NONE;
}

PyObject* driver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"addr", true}, {"buffer_size_before_drain", true}, {"send_last_command", false}};
    PyObject* given[3];
    if (!bind_args("StreamMotionDriver.__new__()", params, args, kwargs, given)) return nullptr;
    // Starts from a parsed literal only so that addr holds a value. take_ip_address replaces it,
    // and on failure the function returns before addr is used.
    IpAddress addr = *IpAddress::parse("0.0.0.0");
    if (!take_ip_address(given[0], addr)) return nullptr;
    uint8_t threshold;
    // The threshold is a uint8_t, so take decides which Python values fit.
    if (!take(given[1], "buffer_size_before_drain", threshold)) return nullptr;
    bool send_last = false;
    if (given[2] != nullptr && !take(given[2], "send_last_command", send_last)) return nullptr;
    return wrap_value(type, DriverBox{std::make_unique<StreamMotionDriver>(std::move(addr), threshold, send_last)});
}

PyObject* driver_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"thread_config", false}};
    PyObject* given[1];
    if (!bind_args("connect()", params, args, kwargs, given)) return nullptr;
    // An omitted thread_config and an explicit None both leave config empty.
    std::optional<ThreadConfig> config;
    if (given[0] != nullptr && given[0] != Py_None) {
        ThreadConfig c;
        if (!take(given[0], "thread_config", c)) return nullptr;
        config = c;
    }
    return with_driver(self, [&](StreamMotionDriver& d) { return done(d.connect(config)); });
}

PyObject* driver_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", false}};
    PyObject* given[1];
    if (!bind_args("start()", params, args, kwargs, given)) return nullptr;
    // Two seconds is the default. A given value is narrowed to f32, as in wait_for_status.
    Duration timeout{2, 0};
    if (given[0] != nullptr && !take_timeout(given[0], true, timeout)) return nullptr;
    return with_driver(self, [&](StreamMotionDriver& d) -> PyObject* {
        // Here the borrow is held for the whole of start's wait, unlike with_lent_driver. Other
        // borrowing calls on this driver cannot get in until start returns.
        SignalWait signals;
        auto r = d.start(timeout);
        if (signals.raised()) return nullptr;
        return done(r);
    });
}

PyObject* driver_stop(PyObject* self, PyObject*) {
    return with_driver(self, [](StreamMotionDriver& d) {
        d.stop();
        Py_RETURN_NONE;
    });
}

PyObject* driver_disconnect(PyObject* self, PyObject*) {
    return with_driver(self, [](StreamMotionDriver& d) -> PyObject* {
        // The SignalWait is placed so that a handler raising during the wait replaces the None
        // result.
        SignalWait signals;  // the I/O thread's end is waited for without the lock
        d.disconnect();
        if (signals.raised()) return nullptr;
        Py_RETURN_NONE;
    });
}

// The status queries take no borrow: they answer at once whatever another thread is doing with the driver.
PyObject* driver_is_connected(PyObject* self, PyObject*) {
    // The is_connected, is_started, has_connection_errored and get_remote_addr methods, like stats
    // and str, go through status_of. They therefore answer even while another call holds the
    // driver.
    return status_of(self, [](const StreamMotionDriver& d) { return PyBool_FromLong(d.is_connected()); });
}
PyObject* driver_is_started(PyObject* self, PyObject*) {
    return status_of(self, [](const StreamMotionDriver& d) { return PyBool_FromLong(d.is_started()); });
}
PyObject* driver_has_errored(PyObject* self, PyObject*) {
    return status_of(self, [](const StreamMotionDriver& d) { return PyBool_FromLong(d.has_connection_errored()); });
}
PyObject* driver_remote_addr(PyObject* self, PyObject*) {
    return status_of(self, [](const StreamMotionDriver& d) { return new_str(d.remote_addr()); });
}

PyObject* driver_refresh(PyObject* self, PyObject*) {
    return with_driver(self, [](StreamMotionDriver& d) {
        d.refresh();
        Py_RETURN_NONE;
    });
}

PyObject* driver_pull_states(PyObject* self, PyObject*) {
    return with_driver(self, [](StreamMotionDriver& d) { return to_py(d.pull_states()); });
}

PyObject* driver_pull_command_positions(PyObject* self, PyObject*) {
    return with_driver(self, [](StreamMotionDriver& d) { return to_py(d.pull_command_positions()); });
}

// The motions are converted before any borrow is taken, so a malformed argument raises without
// touching the driver.
PyObject* driver_command_motion(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"motions", true}};
    PyObject* given[1];
    if (!bind_args("command_motion()", params, args, kwargs, given)) return nullptr;
    std::vector<MotionCommandPacket> motions;
    if (!take(given[0], "motions", motions)) return nullptr;
    return with_driver(self, [&](StreamMotionDriver& d) -> PyObject* {
        auto h = d.command_motion(std::move(motions));
        if (!h) return raise_stmo_error(h.error());
        // The handle gets the liveness of the connection current at queue time. A later disconnect
        // can then end its waits with NotConnected.
        return wrap_handle(std::move(*h), d.liveness());
    });
}

// Unlike command_motion, this returns None and gives no handle to wait on.
PyObject* driver_command_motion_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"motion", true}};
    PyObject* given[1];
    if (!bind_args("command_motion_single()", params, args, kwargs, given)) return nullptr;
    MotionCommandPacket motion;
    if (!take(given[0], "motion", motion)) return nullptr;
    return with_driver(self, [&](StreamMotionDriver& d) { return done(d.command_motion_single(std::move(motion))); });
}

PyObject* driver_wait_for_command_position(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", false}};
    PyObject* given[1];
    if (!bind_args("wait_for_command_position()", params, args, kwargs, given)) return nullptr;
    // The pair {0, 200000000} is 0.2 s, the signature's default.
    Duration timeout{0, 200000000};
    if (given[0] != nullptr && !take_timeout(given[0], false, timeout)) return nullptr;
    return with_lent_driver(
        self, [&](StreamMotionDriver& d, Loan* loan) { return d.wait_for_command_position(timeout, loan); },
        [](const auto& c) -> PyObject* {
            // There are three outcomes: an error raises, an empty optional gives None, and a value
            // is converted to its Python form.
            if (!c) return raise_stmo_error(c.error());
            if (!*c) Py_RETURN_NONE;
            return to_py(**c);
        });
}

PyObject* driver_fetch_movement_limits(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"extra_axis", false}};
    PyObject* given[1];
    if (!bind_args("fetch_movement_limits()", params, args, kwargs, given)) return nullptr;
    // An extra_axis that is not given stays 0.
    uint8_t extra = 0;
    if (given[0] != nullptr && !take(given[0], "extra_axis", extra)) return nullptr;
    return with_lent_driver(
        self, [&](StreamMotionDriver& d, Loan* loan) { return d.fetch_movement_limits(extra, loan); },
        [](const std::expected<JointMovementLimits, StreamMotionError>& l) -> PyObject* {
            if (!l) return raise_stmo_error(l.error());
            return to_py(*l);
        });
}

PyObject* driver_stats(PyObject* self, PyObject*) {
    // This is a snapshot read without a borrow, so it can be taken while a loop or a wait is
    // running.
    return status_of(self, [](const StreamMotionDriver& d) { return wrap_value(g_stats, StatsBox{d.stats()}); });
}

PyObject* driver_control_loop(PyObject* self, PyObject*) {
    // Each call makes a new loop object, so several loops can exist for one driver. Their steps
    // take turns through the driver's borrow.
    return wrap_value(g_loop, LoopBox{Ref::borrow(self)});
}

PyObject* driver_str(PyObject* self) {
    return status_of(self, [](const StreamMotionDriver& d) {
        return new_str("StreamMotionDriver(remote_addr: " + d.remote_addr() +
                       ", connected: " + (d.is_connected() ? "true" : "false") + ")");
    });
}

// ---- StmoControlLoop

PyObject* loop_driver(PyObject* self) { return value_of<LoopBox>(self).driver.get(); }

// One step of a loop call: the loop's driver, then the loop itself. The loop is borrowed only while its driver
// is, so a call never holds one of the two while it waits for the other (only this thread can hold the loop
// then: a conflict is re-entrance, and raises), and calls on one loop from several threads take turns on the
// driver.
class LoopStep {
  public:
    // The driver is borrowed first. If that fails, the loop flag is never touched and ok_ stays
    // false.
    LoopStep(PyObject* loop, bool exclusive) : driver_(borrow_flag<DriverBox>(loop_driver(loop))) {
        if (!driver_) return;
        if (exclusive)
            ok_ = static_cast<bool>(exclusive_.emplace(borrow_flag<LoopBox>(loop)));
        else
            ok_ = static_cast<bool>(shared_.emplace(borrow_flag<LoopBox>(loop)));
    }
    explicit operator bool() const { return ok_; }

  private:
    // Members are destroyed in reverse order: shared_ or exclusive_ first, then driver_. The loop
    // is therefore always released before its driver.
    ExclusiveBorrow driver_;
    std::optional<ExclusiveBorrow> exclusive_;
    std::optional<SharedBorrow> shared_;
    // This is true only once both borrows were taken. with_loop and wait_for_status return nullptr
    // otherwise.
    bool ok_ = false;
};

// Runs `f` on the loop's driver as one step.
template <class F>
PyObject* with_loop(PyObject* self, bool exclusive, F&& f) {
    LoopStep step(self, exclusive);
    if (!step) return nullptr;
    return f(*value_of<DriverBox>(loop_driver(self)).driver);
}

PyObject* loop_enter(PyObject* self, PyObject*) {
    // Entering takes the loop shared, while the other loop calls take it exclusively.
    PyObject* r = with_loop(self, false, [](StreamMotionDriver& d) { return done(d.enter_control_loop()); });
    if (r == nullptr) return nullptr;
    // r is the None from done, dropped here. self is returned with a new reference, so `with
    // d.control_loop() as loop` binds the loop itself.
    Py_DECREF(r);
    Py_INCREF(self);
    return self;
}

PyObject* loop_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"_exc_type", true}, {"_exc_value", true}, {"_traceback", true}};
    PyObject* given[3];
    // The three exception arguments are required but unused. Returning None lets any exception
    // from the with block propagate.
    if (!bind_args("__exit__()", params, args, kwargs, given)) return nullptr;
    return with_loop(self, true, [](StreamMotionDriver& d) {
        d.exit_control_loop();
        Py_RETURN_NONE;
    });
}

PyObject* loop_send_command(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"motion", true}};
    PyObject* given[1];
    if (!bind_args("send_command()", params, args, kwargs, given)) return nullptr;
    MotionCommandPacket motion;
    if (!take(given[0], "motion", motion)) return nullptr;
    return with_loop(self, true, [&](StreamMotionDriver& d) { return done(d.control_send(std::move(motion))); });
}

PyObject* loop_wait_for_status(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", true}};
    PyObject* given[1];
    if (!bind_args("wait_for_status()", params, args, kwargs, given)) return nullptr;
    Duration timeout;
    // The timeout here has no default. It is narrowed to f32 like start's.
    if (!take_timeout(given[0], true, timeout)) return nullptr;
    PyObject* drv = loop_driver(self);
    std::shared_ptr<StatusSignal> signal;
    {
        // This first step only fetches the current status signal. An error, such as having no
        // active loop, raises before any waiting begins.
        LoopStep step(self, true);
        if (!step) return nullptr;
        auto s = value_of<DriverBox>(drv).driver->active_status_signal();
        if (!s) return raise_stmo_error(s.error());
        signal = std::move(*s);
    }
    // The loop and its driver are borrowed only to look, never while the wait sleeps: other threads' calls on
    // them (a set-point for the status just taken, a disconnect that ends the wait with its error) run meanwhile.
    SignalWait signals;
    const Deadline deadline = deadline_after(timeout);
    for (;;) {
        // The counter is read before the look below and then passed to wait. wait can thus tell
        // whether something arrived after this reading, rather than sleeping through it.
        const uint64_t seen = signal->listen();
        {
            LoopStep step(self, true);
            if (!step) return nullptr;
            StreamMotionDriver& d = *value_of<DriverBox>(drv).driver;
            auto active = d.active_status_signal();
            if (!active) return raise_stmo_error(active.error());
            // A different signal object means the connection it belonged to is gone. That case is
            // reported as NotConnected, not as a timeout.
            if (*active != signal) return raise_stmo_error(StreamMotionError(StreamMotionError::NotConnected{}));
            // A status that has been offered is taken and returned. Otherwise, the step's borrows
            // are released at the closing brace, before the sleep.
            if (auto status = d.take_offered_status()) return to_py(*status);
        }
        const auto now = Clock::now();
        // deadline_after may give no deadline, in which case only the slices bound each sleep.
        // Example: with 0.5 s left and a longer slice, the sleep ends at the deadline, and the
        // next pass raises Timeout unless a status arrived.
        if (deadline && now >= *deadline) return raise_stmo_error(StreamMotionError(StreamMotionError::Timeout{}));
        // Back with the lock at least every slice, to run the signal handlers (Ctrl-C).
        const auto until = deadline ? std::min(*deadline, now + kInterruptSlice) : now + kInterruptSlice;
        // The wait runs with the interpreter lock released, so other Python threads run meanwhile.
        InterruptScope::unlocked([&] { signal->wait(seen, until); });
        // The signal handlers run here, and an exception they raise ends the call.
        if (InterruptScope::poll()) return nullptr;
    }
}

// Dropping the box releases the loop's reference to its driver.
void loop_dealloc(PyObject* self) { dealloc_value<LoopBox>(self); }

PyTypeObject* build_stats() {
    TypeSpec ts;
    ts.name = "StmoStats";
    ts.doc = "I/O health counters for one Stream Motion connection, cumulative since `connect`.";
    ts.basicsize = sizeof(Object<StatsBox>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<StatsBox>)},
                {Py_tp_str, reinterpret_cast<void*>(&stats_str)}};
    // Stat::count_ sets the number of getters, so it must equal the number of kStatNames.
    ts.getset = stat_getsets(std::make_index_sequence<static_cast<size_t>(Stat::count_)>{});
    return build_type(std::move(ts));
}

PyTypeObject* build_driver() {
    TypeSpec ts;
    ts.name = "StreamMotionDriver";
    ts.signature = "StreamMotionDriver(addr, buffer_size_before_drain, send_last_command=False)";
    ts.basicsize = sizeof(Object<DriverBox>);
    // Only the driver can be constructed from Python. The other three types are created only by
    // wrap_value in this file.
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&driver_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<DriverBox>)},
                {Py_tp_str, reinterpret_cast<void*>(&driver_str)}};
    // The flag set used by every method that takes keyword arguments, which go through varargs and
    // bind_args.
    const int kw = METH_VARARGS | METH_KEYWORDS;
    ts.methods = {
        method("connect", varargs(&driver_connect), kw, "connect($self, thread_config=None)"),
        method("start", varargs(&driver_start), kw, "start($self, timeout_secs=2.0)"),
        method("stop", &driver_stop, METH_NOARGS, "stop($self)"),
        method("disconnect", &driver_disconnect, METH_NOARGS, "disconnect($self)"),
        method("is_connected", &driver_is_connected, METH_NOARGS, "is_connected($self)"),
        method("is_started", &driver_is_started, METH_NOARGS, "is_started($self)"),
        method("has_connection_errored", &driver_has_errored, METH_NOARGS, "has_connection_errored($self)"),
        method("get_remote_addr", &driver_remote_addr, METH_NOARGS, "get_remote_addr($self)"),
        method("refresh", &driver_refresh, METH_NOARGS, "refresh($self)"),
        method("pull_states", &driver_pull_states, METH_NOARGS, "pull_states($self)"),
        method("pull_command_positions", &driver_pull_command_positions, METH_NOARGS, "pull_command_positions($self)"),
        method("command_motion", varargs(&driver_command_motion), kw, "command_motion($self, motions)"),
        method("command_motion_single", varargs(&driver_command_motion_single), kw,
               "command_motion_single($self, motion)"),
        method("wait_for_command_position", varargs(&driver_wait_for_command_position), kw,
               "wait_for_command_position($self, timeout_secs=0.2)"),
        method("fetch_movement_limits", varargs(&driver_fetch_movement_limits), kw,
               "fetch_movement_limits($self, extra_axis=0)"),
        method("stats", &driver_stats, METH_NOARGS, "stats($self)"),
        method("control_loop", &driver_control_loop, METH_NOARGS, "control_loop($self)"),
    };
    return build_type(std::move(ts));
}

PyTypeObject* build_loop() {
    TypeSpec ts;
    ts.name = "StmoControlLoop";
    ts.doc = "Streams cycle by cycle inside a `with` block: wait for each status, answer with one command.";
    ts.basicsize = sizeof(Object<LoopBox>);
    // Only dealloc is set here, so str gives Python's default for a loop object.
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&loop_dealloc)}};
    const int kw = METH_VARARGS | METH_KEYWORDS;
    ts.methods = {
        method("__enter__", &loop_enter, METH_NOARGS, "__enter__($self)"),
        method("__exit__", varargs(&loop_exit), kw, "__exit__($self, _exc_type, _exc_value, _traceback)"),
        method("send_command", varargs(&loop_send_command), kw, "send_command($self, motion)"),
        method("wait_for_status", varargs(&loop_wait_for_status), kw, "wait_for_status($self, timeout_secs)"),
    };
    return build_type(std::move(ts));
}

PyTypeObject* build_handle() {
    TypeSpec ts;
    ts.name = "StmoHandle";
    // The doc text gives the meaning that handle_is_set reports.
    ts.doc = "Completion of one motion batch: set once its last command has been sent.";
    ts.basicsize = sizeof(Object<HandleBox>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<HandleBox>)},
                {Py_tp_str, reinterpret_cast<void*>(&handle_str)}};
    ts.methods = {
        method("get", &handle_get, METH_NOARGS, "get($self)"),
        method("wait", &handle_wait, METH_NOARGS, "wait($self)"),
        method("wait_timeout", varargs(&handle_wait_timeout), METH_VARARGS | METH_KEYWORDS,
               "wait_timeout($self, timeout_secs=10.0)"),
        method("is_set", &handle_is_set_py, METH_NOARGS, "is_set($self)"),
        method("timestamp", &handle_timestamp, METH_NOARGS, "timestamp($self)"),
    };
    return build_type(std::move(ts));
}

}  // namespace

bool register_driver(PyObject* m) {
    // The types are built only while g_stats is unset, and later calls reuse the pointers.
    if (g_stats == nullptr) {
        g_stats = build_stats();
        g_driver = build_driver();
        g_loop = build_loop();
        g_handle = build_handle();
    }
    if (g_stats == nullptr || g_driver == nullptr || g_loop == nullptr || g_handle == nullptr) return false;
    // The && chain stops at the first add_class that fails, so the classes after it are not added.
    return add_class(m, "StmoStats", g_stats) && add_class(m, "StreamMotionDriver", g_driver) &&
           add_class(m, "StmoControlLoop", g_loop) && add_class(m, "StmoHandle", g_handle);
}

}  // namespace kelvane::stmo::py
