// Tests of the shared TCP socket operations and the socket I/O-thread set-up.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/io_thread.hpp"
#include "common/socket.hpp"
#include "loopback_listener.hpp"
#include "rmi/runner.hpp"

namespace kelvane {
namespace {

using test::LoopbackListener;

// One row of the option-failure table: the name labels the row in SCOPED_TRACE output, call runs
// the operation, and expected is the exact IoError it must fail with.
struct OptionCase {
    const char* name;
    std::function<std::expected<void, IoError>()> call;
    IoError expected;
};

// Every row passes descriptor -1, yet the zero time-out row expects the invalid-input refusal
// rather than EBADF. So the zero duration is rejected before the descriptor is ever used.
TEST(Socket, OptionFailuresCarryTheSystemErrorOrTheRefusal) {
    const std::vector<OptionCase> cases = {
        {"zero time-out",
         [] {
             return set_send_receive_timeouts(-1, Duration{0, 0});
         },
         IoError::invalid_input("cannot set a 0 duration timeout")},
        {"time-out on a closed descriptor",
         [] {
             return set_send_receive_timeouts(-1, Duration{1, 0});
         },
         IoError::from_os(EBADF)},
        {"nodelay on a closed descriptor", [] { return set_nodelay(-1); }, IoError::from_os(EBADF)},
        {"shutdown of a closed descriptor", [] { return shutdown_both(-1); }, IoError::from_os(EBADF)},
    };
    // SCOPED_TRACE tags any failure with the row's name. ASSERT_FALSE ends a row that unexpectedly
    // succeeded, before error() is read.
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.call();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
    }
}

TEST(Socket, TheRmiSideSeesTheSameErrorsAsBefore) {
    // The RMI errors of these operations: an errno value, or the refusal as an invalid-input message.
    auto zero = set_send_receive_timeouts(-1, Duration{0, 0});
    ASSERT_FALSE(zero.has_value());
    // io_error_of turns the refusal into the InvalidInput kind with the same message text, and an
    // OS error into the errno form with the same code.
    EXPECT_EQ(rmi::io_error_of(zero.error()),
              rmi::IoError::with_message(rmi::IoErrorKind::InvalidInput, "cannot set a 0 duration timeout"));
    auto bad = set_nodelay(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(rmi::io_error_of(bad.error()), rmi::IoError::from_errno(EBADF));
}

TEST(Socket, BlockingConnectSendsAndReceivesOverLoopback) {
    LoopbackListener listener;
    auto client = connect_blocking(listener.target());
    ASSERT_TRUE(client.has_value()) << client.error().display();
    // The server end of the connection, taken from the listener's queue. The two-second time-outs
    // keep the receives below from blocking forever if nothing arrives.
    Fd peer(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(set_send_receive_timeouts(peer.get(), Duration{2, 0}).has_value());

    auto sent = send_some(client->get(), "ping\n");
    ASSERT_TRUE(sent.has_value());
    // The test expects all five bytes of "ping\n" to go out in one send.
    EXPECT_EQ(*sent, 5u);
    char buffer[16];
    auto got = recv_some(peer.get(), buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buffer, *got), "ping\n");

    // Shutting down both directions of the client makes the peer's next receive return 0, the
    // end-of-stream mark, instead of blocking.
    ASSERT_TRUE(shutdown_both(client->get()).has_value());
    auto end = recv_some(peer.get(), buffer);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0u);
}

TEST(Socket, BlockingConnectToAPortNobodyListensOnIsRefused) {
    // Bound but not listening: the port refuses connections.
    LoopbackListener probe(LoopbackListener::Mode::BoundOnly);
    // Any failure raised while constructing the probe ends the test here, before the connect would
    // exercise an address that was never set up.
    ASSERT_FALSE(HasFailure());
    auto client = connect_blocking(probe.target());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), IoError::from_os(ECONNREFUSED));
}

TEST(Socket, AConnectNobodyAnswersEndsAtItsDeadline) {
    // A listener whose queue nobody takes from: once it is full, the kernel leaves further attempts
    // unanswered.
    LoopbackListener listener;
    ASSERT_FALSE(HasFailure());
    // Connections that succeed are kept open in queued so the listener's queue stays full; closing
    // them would free slots and the loop might never reach a time-out.
    std::vector<Fd> queued;
    std::optional<IoError> refused;
    // At most 64 attempts, each allowed two seconds. The first failure stops the loop and is kept
    // for the checks below.
    for (int i = 0; i < 64 && !refused; ++i) {
        auto client = connect_finished(listener.target(), deadline_after(Duration{2, 0}));
        if (client) {
            queued.push_back(std::move(*client));
        } else {
            refused = client.error();
        }
    }
    ASSERT_TRUE(refused.has_value()) << "the queue never filled";
    EXPECT_EQ(*refused, IoError::from_os(ETIMEDOUT));
    // Duration{0, 100000000} is 0.1 s. Against the full queue, the blocking connect also ends at
    // its deadline with ETIMEDOUT.
    auto blocking = connect_blocking(listener.target(), deadline_after(Duration{0, 100000000}));
    ASSERT_FALSE(blocking.has_value());
    EXPECT_EQ(blocking.error(), IoError::from_os(ETIMEDOUT));
}

TEST(Socket, FdClosesOnMoveAssignmentAndReset) {
    Fd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(a);
    // The number is kept so the descriptor can be probed after both Fd objects have given it up.
    // The failing set_nodelay below shows that reset closed it.
    const int raw = a.get();
    Fd b;
    b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_FALSE(b);
    EXPECT_FALSE(set_nodelay(raw).has_value());  // closed
}

TEST(IoThread, WatchSocketHandsBackTheWakerAndSeesTheConnect) {
    LoopbackListener listener;
    auto client = connect_nonblocking(listener.target());
    ASSERT_TRUE(client.has_value());
    std::promise<std::shared_ptr<Waker>> hand_back;
    auto arrives = hand_back.get_future();
    // Token 7 identifies this socket in the poller's events. The promise is fulfilled inside
    // watch_socket, so the future is ready at a zero wait and holds the same waker the poller
    // returns.
    auto poller = watch_socket(client->get(), 7, 16, hand_back);
    ASSERT_TRUE(poller.has_value()) << poller.error().debug();
    ASSERT_EQ(arrives.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(arrives.get(), poller->waker());

    bool writable = false;
    // A non-blocking connect reports completion as writability. Up to 50 waits of 100 ms give it
    // five seconds before the test fails.
    for (int pass = 0; pass < 50 && !writable; ++pass) {
        auto events = poller->wait(std::chrono::milliseconds(100));
        ASSERT_TRUE(events.has_value());
        for (const PollEvent& ev : *events)
            if (ev.token == 7 && ev.writable) writable = true;
    }
    EXPECT_TRUE(writable);
}

TEST(IoThread, WatchSocketFailuresLeaveTheStarterToSeeThem) {
    // A socket the poller cannot register, then a promise already used: each fails its own way.
    std::promise<std::shared_ptr<Waker>> unused;
    // Descriptor -1 cannot be registered, so this call fails with the registry error. The second
    // call uses a real socket but fails with the send error, because its promise already holds a
    // value.
    auto not_a_socket = watch_socket(-1, 0, 16, unused);
    ASSERT_FALSE(not_a_socket.has_value());
    EXPECT_EQ(not_a_socket.error().debug(), "FailedSocketRegistry");

    LoopbackListener listener;
    auto client = connect_nonblocking(listener.target());
    ASSERT_TRUE(client.has_value());
    std::promise<std::shared_ptr<Waker>> used;
    used.set_value(nullptr);
    auto sent_twice = watch_socket(client->get(), 0, 16, used);
    ASSERT_FALSE(sent_twice.has_value());
    EXPECT_EQ(sent_twice.error().debug(), "ChannelSend");
}

// Telemetry sink that only counts on_start calls, so the test can see how often a socket thread
// start reports itself.
struct CountingSink {
    int starts = 0;
    void on_start() { ++starts; }
};

TEST(IoThread, BeginSocketThreadStartsTelemetryOnceAndClearsAliveOnExit) {
    LoopbackListener listener;
    auto client = connect_nonblocking(listener.target());
    ASSERT_TRUE(client.has_value());
    // owner and worker come from one handle. owner must read alive while clear_alive lives in the
    // inner block, and not alive once that block has ended.
    ThreadHandle owner = ThreadHandle::create();
    ThreadHandle worker = owner.to_pass_in();
    CountingSink sink;
    {
        ClearAliveOnExit clear_alive(worker);
        std::promise<std::shared_ptr<Waker>> hand_back;
        auto poller =
            begin_socket_thread(std::optional<ThreadConfig>{}, &sink, client->get(), 0, 16, hand_back);
        ASSERT_TRUE(poller.has_value());
        // The second start passes a null sink, so only the first start can reach on_start; starts
        // of 1 shows it was called exactly once.
        CountingSink* none = nullptr;
        std::promise<std::shared_ptr<Waker>> second;
        ASSERT_TRUE(
            begin_socket_thread(std::optional<ThreadConfig>{}, none, listener.fd.get(), 0, 16, second));
        EXPECT_TRUE(owner.is_alive());
    }
    EXPECT_EQ(sink.starts, 1);
    EXPECT_FALSE(owner.is_alive());
}

}  // namespace
}  // namespace kelvane
