// Tests of the HMI response handle and the data-port reply converters.
#include <gtest/gtest.h>

#include <thread>

#include "hmi/converters.hpp"
#include "hmi/hmi_handle.hpp"
#include "log_capture.hpp"

namespace kelvane::hmi {
namespace {

// Builds a Resp message carrying a six-byte payload. The other RespBody fields hold fixed values.
Message resp_with(std::array<uint8_t, 6> payload) {
    Message m;
    m.header.msg_type = MsgTyp::Resp;
    m.body = RespBody{0, payload, {1, 2, 3, {0xFFFF}}};
    return m;
}

// Builds an ExtResp message whose header text_len matches the payload length.
Message ext_with(Bytes payload) {
    Message m;
    m.header.msg_type = MsgTyp::ExtResp;
    m.header.text_len = static_cast<uint16_t>(payload.size());
    ExtRespBody b;
    b.payload = std::move(payload);
    m.body = std::move(b);
    return m;
}

// Builds a Req message. The word converter reads its payload as well, as the "word from Req
// payload" case shows.
Message req_with(std::array<uint8_t, 6> payload) {
    Message m;
    m.header.msg_type = MsgTyp::Req;
    ReqBody b;
    b.payload = payload;
    m.body = b;
    return m;
}

// An unsettled handle does not block on get: it returns response_not_fulfilled. A zero or short
// wait ends in timeout.
TEST(HmiHandleGeneric, FreshHandleIsUnsettled) {
    HmiHandleGeneric h;
    EXPECT_FALSE(h.is_set());
    EXPECT_FALSE(h.timestamp());
    EXPECT_EQ(h.get().error(), HmiError::response_not_fulfilled());
    EXPECT_EQ(h.wait_timeout(Duration{}).error(), HmiError::timeout());
    EXPECT_EQ(h.wait_timeout(Duration{0, 1000}).error(), HmiError::timeout());
}

// A handle and its copy settle together. The first settle sticks: the later one, with a different
// outcome and time, is ignored. Its timestamp {10, 5} is the one kept.
TEST(HmiHandleGeneric, FirstSettleWinsAndEveryReadCopies) {
    struct Case {
        const char* what;
        bool reply_first;
    };
    for (const Case c : {Case{"reply first", true}, Case{"error first", false}}) {
        SCOPED_TRACE(c.what);
        HmiHandleGeneric h;
        const HmiHandleGeneric copy = h;
        const Message reply = resp_with({1, 2, 3, 4, 5, 6});
        const HmiError error = HmiError::io(IoError::from_os(EPIPE));
        if (c.reply_first) {
            copy.set_response(reply, HostTime{10, 5});
            h.set_error(error, HostTime{20, 0});
        } else {
            copy.set_error(error, HostTime{10, 5});
            h.set_response(reply, HostTime{20, 0});
        }
        EXPECT_TRUE(h.is_set());
        EXPECT_EQ(h.timestamp(), (HostTime{10, 5}));
        // Each read is done twice through get, wait_timeout and wait_until. The same outcome every
        // time shows that reading does not consume the result.
        for (int i = 0; i < 2; ++i) {
            for (auto r : {h.get(), h.wait_timeout(Duration{}), h.wait_until(std::nullopt)}) {
                if (c.reply_first) {
                    ASSERT_TRUE(r);
                    EXPECT_EQ(*r, reply);
                } else {
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error(), error);
                }
            }
        }
    }
}

TEST(HmiHandleGeneric, SettleFromAnotherThreadWakesAWaiter) {
    HmiHandleGeneric h;
    // The thread settles a copy of the handle. The waiter on the original, given a long timeout,
    // must wake and see payload byte 9.
    std::thread settler([copy = h] { copy.set_response(resp_with({9, 0, 0, 0, 0, 0})); });
    auto r = h.wait_timeout(Duration{100000, 0});
    settler.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload()[0], 9);
}

// A wait that timed out leaves the handle unsettled, so a later reply is still stored and
// returned.
TEST(HmiHandleGeneric, ReplyAfterATimedOutWaitIsStillReturned) {
    HmiHandleGeneric h;
    EXPECT_EQ(h.wait_timeout(Duration{}).error(), HmiError::timeout());
    h.set_response(resp_with({}));
    EXPECT_TRUE(h.get());
}

// HmiHandle pairs the generic handle with a converter and its two arguments. It runs the
// conversion on each read and passes unsettled errors through. With start 3 and count 10, bytes F8
// 07 set bits 3 to 10, so eight trues are followed by bits 11 and 12 false.
TEST(HmiHandle, ConvertsEachTimeWithItsArguments) {
    HmiHandleGeneric g;
    const HmiHandle<std::vector<bool>> bits(g, &caster_array_bit, 3, 10);
    const HmiHandle<void> unit(g, &caster_null, 0, 0);
    EXPECT_EQ(bits.get().error(), HmiError::response_not_fulfilled());
    EXPECT_EQ(unit.wait_timeout(Duration{}).error(), HmiError::timeout());
    g.set_response(resp_with({0xF8, 0x07, 0, 0, 0, 0}));
    const std::vector<bool> expected{true, true, true, true, true, true, true, true, false, false};
    EXPECT_EQ(bits.get().value(), expected);
    EXPECT_EQ(bits.wait_timeout(Duration{1, 0}).value(), expected);
    EXPECT_TRUE(unit.wait_timeout(Duration{}));

    // An error settled on the generic handle comes back unchanged through the typed handle.
    HmiHandleGeneric failed;
    failed.set_error(HmiError::not_connected());
    EXPECT_EQ(HmiHandle<void>(failed, &caster_null, 0, 0).wait_timeout(Duration{}).error(),
              HmiError::not_connected());
}

TEST(HmiConverters, SingleValues) {
    struct Case {
        const char* what;
        Message reply;
        uint16_t start;
        std::optional<int> value;  // bool as 0/1 for bit cases
        bool bit;
    };
    // Words are little-endian, so 00 80 gives -32768. One ExtResp byte is too short for a word.
    // Starts 5 and 13 both test 0x20 in the first byte, as 13 % 8 = 5.
    const Case cases[] = {
        {"word -1", resp_with({0xFF, 0xFF, 0, 0, 0, 0}), 0, -1, false},
        {"word little-endian", resp_with({0x34, 0x12, 0, 0, 0, 0}), 0, 0x1234, false},
        {"word from Req payload", req_with({0x00, 0x80, 0, 0, 0, 0}), 0, -32768, false},
        {"word from ExtResp", ext_with({0x02, 0x00}), 0, 2, false},
        {"word short ExtResp", ext_with({0x02}), 0, std::nullopt, false},
        {"bit 5 set", resp_with({0x20, 0, 0, 0, 0, 0}), 5, 1, true},
        {"bit 5 clear", resp_with({0xDF, 0, 0, 0, 0, 0}), 5, 0, true},
        {"bit start 13 reads bit 5", resp_with({0x20, 0, 0, 0, 0, 0}), 13, 1, true},
        {"bit empty ExtResp", ext_with({}), 0, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bit) {
            auto r = caster_singular_bit(c.reply, c.start, 1);
            if (c.value) {
                ASSERT_TRUE(r);
                EXPECT_EQ(*r, *c.value != 0);
            } else {
                EXPECT_EQ(r.error(), HmiError::malformed_response());
            }
        } else {
            auto r = caster_singular_word(c.reply, c.start, 1);
            if (c.value) {
                ASSERT_TRUE(r);
                EXPECT_EQ(*r, *c.value);
            } else {
                EXPECT_EQ(r.error(), HmiError::malformed_response());
            }
        }
    }
}

TEST(HmiConverters, ManyValuesAndTheirLengthChecks) {
    const Message six = resp_with({0x01, 0x00, 0xFE, 0xFF, 0x00, 0x80});
    // Six bytes hold at most three words, so count 4 needs 8 bytes and fails. Count 0 gives an
    // empty vector.
    EXPECT_EQ(caster_array_word(six, 0, 3).value(), (std::vector<int16_t>{1, -2, -32768}));
    EXPECT_EQ(caster_array_word(six, 0, 2).value(), (std::vector<int16_t>{1, -2}));
    EXPECT_TRUE(caster_array_word(six, 0, 0).value().empty());
    EXPECT_EQ(caster_array_word(six, 0, 4).error(), HmiError::malformed_response());
    // A 200-byte extended payload gives 100 words of -1.
    EXPECT_EQ(caster_array_word(ext_with(Bytes(200, 0xFF)), 0, 100).value(), std::vector<int16_t>(100, -1));

    // Start 3 with count 10 spans (3 + 10 + 7) / 8 = 2 bytes, but only one is given.
    EXPECT_EQ(caster_array_bit(ext_with({0xF8}), 3, 10).error(), HmiError::malformed_response());
    EXPECT_TRUE(caster_array_bit(six, 7, 0).value().empty());
    // A start bit and count near the 16-bit limit need more bytes than any payload, never wrap.
    EXPECT_EQ(caster_array_bit(six, 0xFFFF, 0xFFFF).error(), HmiError::malformed_response());
    // Start 8 skips the first byte. From 0x80 in the second byte only the last of the eight bits
    // is set.
    EXPECT_EQ(caster_array_bit(ext_with({0x00, 0x80}), 8, 8).value(),
              (std::vector<bool>{false, false, false, false, false, false, false, true}));
    EXPECT_TRUE(caster_null(ext_with({}), 0, 0));
}

// Each short payload writes exactly one ERROR record, in call order. resp_with({}) still carries
// six zero bytes, so four words report expected=8 got=6. One bit from an empty ExtResp reports
// expected=1 got=0.
TEST(HmiConverters, ShortPayloadLogsExpectedAndGot) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Error);
    testing::StderrCapture cap;
    (void)caster_array_word(resp_with({}), 0, 4);
    (void)caster_array_bit(ext_with({0xF8}), 3, 10);
    (void)caster_singular_bit(ext_with({}), 0, 1);
    const auto lines = cap.stop();
    ASSERT_EQ(lines.size(), 3u);
    const char* expected[] = {"expected=8 got=6", "expected=2 got=1", "expected=1 got=0"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(lines[i].find("ERROR kelvane::hmi::hmi_handle: Malformed response"), std::string::npos)
            << lines[i];
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    }
}

}  // namespace
}  // namespace kelvane::hmi
