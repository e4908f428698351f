// RMI envelopes: the JSON object of requests and replies in both renderings, and the
// reply-line reader's family matching, syntax errors and trailing rules.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "rmi/packets.hpp"

namespace kelvane::rmi {
namespace {

// Turns either result of the reply reader into one comparable string. A failure gives "error: "
// plus the message. A success gives the packet name followed by the reply written back in compact
// form, so a case checks both what was recognised and how it is written back.
std::string read_text(std::string_view line) {
    auto r = ResponsePacket::from_json(line);
    if (!r) return "error: " + r.error().text();
    return std::string(r->packet_name()) + " " + json::write_compact(r->to_json());
}

TEST(Envelopes, RequestObjects) {
    const SendPacket connect{Communication{FrcConnect{}}};
    EXPECT_EQ(connect.packet_name(), "FRC_Connect");
    EXPECT_EQ(json::write_compact(connect.to_json()), R"({"Communication":"FRC_Connect"})");
    // to_json_pretty returns the pretty text directly, while to_json returns a value for the
    // compact writer.
    EXPECT_EQ(connect.to_json_pretty(), "{\n  \"Communication\": \"FRC_Connect\"\n}");

    const SendPacket disconnect{Communication{FrcDisconnect{}}};
    EXPECT_EQ(disconnect.packet_name(), "FRC_Disconnect");
    EXPECT_EQ(json::write_compact(disconnect.to_json()), R"({"Communication":"FRC_Disconnect"})");
}

// The handshake line is the 31-byte compact object plus CR LF, 33 bytes in all.
TEST(Envelopes, HandshakeLineIsExact) {
    const std::string line = json::write_compact(connect_json()) + "\r\n";
    EXPECT_EQ(line, "{\"Communication\":\"FRC_Connect\"}\r\n");
    EXPECT_EQ(line.size(), 33u);
}

// A reply is written with its family tag first and then its members in declared order. The
// envelope's error_id() equals the reply's own. Terminate and SystemFault carry no ErrorID and
// report 0. 4294967295, the largest u32, must survive the write-and-read round trip.
TEST(Envelopes, ReplyObjectsKeepTheirMemberOrder) {
    struct Case {
        CommunicationResponse reply;
        const char* pretty;
        uint32_t error_id;
    } cases[] = {
        {{FrcConnectResponse{3, 16002, 9, 40}},
         "{\n  \"Communication\": \"FRC_Connect\",\n  \"ErrorID\": 3,\n  \"PortNumber\": 16002,\n"
         "  \"MajorVersion\": 9,\n  \"MinorVersion\": 40\n}",
         3},
        {{FrcDisconnectResponse{4294967295u}},
         "{\n  \"Communication\": \"FRC_Disconnect\",\n  \"ErrorID\": 4294967295\n}", 4294967295u},
        {{FrcTerminateResponse{}}, "{\n  \"Communication\": \"FRC_Terminate\"\n}", 0},
        {{FrcSystemFaultResponse{12}}, "{\n  \"Communication\": \"FRC_SystemFault\",\n  \"SequenceID\": 12\n}", 0},
    };
    for (const auto& c : cases) {
        const ResponsePacket env{c.reply};
        EXPECT_EQ(env.to_json_pretty(), c.pretty);
        EXPECT_EQ(env.error_id(), c.error_id);
        EXPECT_EQ(c.reply.error_id(), c.error_id);
        // What is written reads back as the same reply.
        auto back = ResponsePacket::from_json(json::write_compact(env.to_json()));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->to_json(), env.to_json());
    }
}

// On the wire, 123456789.0f prints as its exact value 123456792.0. The pretty form gives the
// shortest digits that round back to the same float, 123456790.0. The pretty form writes 1e13f and
// 1e-7f in exponent notation but 1e-6f as 0.000001, while the wire form here uses exponents only
// for the two small values.
TEST(Envelopes, FloatMembersInBothRenderings) {
    // The same 32-bit value: shortest 32-bit digits in str(), the exact 64-bit value on the wire.
    const struct {
        float value;
        const char* pretty;
        const char* wire;
    } cases[] = {
        {0.1f, "0.1", "0.10000000149011612"},
        {90.0f, "90.0", "90.0"},
        {123456789.0f, "123456790.0", "123456792.0"},
        {1e13f, "1e+13", "9999999827968.0"},
        {1e-7f, "1e-7", "1.0000000116860974e-7"},
        {1e-6f, "0.000001", "9.999999974752427e-7"},
        {-0.25f, "-0.25", "-0.25"},
        {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
        {-std::numeric_limits<float>::infinity(), "null", "null"},
    };
    for (const auto& c : cases) {
        FrcWriteUFrameData write;
        write.frame_number = 2;
        write.frame.x = c.value;
        const SendPacket env{Command{write}};
        const std::string wire = json::write_compact(env.to_json());
        const std::string pretty = env.to_json_pretty();
        // The x digits start at byte 62 of the compact text and run up to the next comma. This
        // holds for "null" as well.
        EXPECT_EQ(wire.substr(0, 62), R"({"Command":"FRC_WriteUFrameData","FrameNumber":2,"Frame":{"x":)");
        EXPECT_EQ(wire.substr(62, wire.find(',', 62) - 62), c.wire);
        const std::string key = "\"x\": ";
        const size_t at = pretty.find(key) + key.size();
        EXPECT_EQ(pretty.substr(at, pretty.find(',', at) - at), c.pretty);
    }
}

// non_finite_key returns the key of the first NaN or infinite float in wire order. It returns
// nullopt when every float is finite, including max and denorm_min, and for packets with no floats
// at all. In the linear case Y is NaN and Ext3 is infinite, and the answer is "Y" because Y is
// written first.
TEST(Envelopes, NonFiniteKeyNamesTheFirstNumberWrittenAsNull) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    FrcWriteUFrameData frame;
    frame.frame.r = -inf;
    FrcWaitTime wait;
    wait.time = nan;
    FrcLinearMotion linear;
    linear.position.ext3 = inf;
    linear.position.y = nan;
    FrcCircularMotion circular;
    circular.via_position.z = inf;
    FrcJointMotionJRep joints;
    joints.joint_angles.j9 = nan;
    FrcLinearMotion finite;
    finite.position.x = std::numeric_limits<float>::max();
    finite.position.y = std::numeric_limits<float>::denorm_min();
    const struct {
        SendPacket packet;
        std::optional<std::string_view> key;
    } cases[] = {
        {SendPacket{Command{frame}}, "r"},
        {SendPacket{Instruction{wait}}, "Time"},
        {SendPacket{Instruction{linear}}, "Y"},  // the first in wire order
        {SendPacket{Instruction{circular}}, "Z"},
        {SendPacket{Instruction{joints}}, "J9"},
        {SendPacket{Instruction{finite}}, std::nullopt},
        {SendPacket{Command{FrcAbort{}}}, std::nullopt},
        {SendPacket{Communication{FrcConnect{}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet.packet_name());
        EXPECT_EQ(c.packet.non_finite_key(), c.key);
    }
}

// A Command reply is recognised even when ErrorID comes before the tag, and it is written back
// with the tag first.
TEST(Envelopes, CommandFamilyThroughTheEnvelopes) {
    const SendPacket reset{Command{FrcReset{}}};
    EXPECT_EQ(reset.packet_name(), "FRC_Reset");
    EXPECT_EQ(json::write_compact(reset.to_json()), R"({"Command":"FRC_Reset"})");

    auto r = ResponsePacket::from_json(R"({"ErrorID":7,"Command":"FRC_Reset"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(std::holds_alternative<CommandResponse>(r->v));
    EXPECT_EQ(r->packet_name(), "FRC_Reset");
    EXPECT_EQ(r->error_id(), 7u);
    EXPECT_EQ(r->to_json_pretty(), "{\n  \"Command\": \"FRC_Reset\",\n  \"ErrorID\": 7\n}");

    // The error-reading reply's own "ErrorID" is the error read, not a failure.
    r = ResponsePacket::from_json(R"({"Command":"FRC_ReadError","ErrorID":12,"ErrorData":"x"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->error_id(), 0u);
}

// Errors carry a line and column. The empty line fails at column 0. The unterminated object fails
// at column 32, the end of the input. With 128 nested arrays the reader stops at the 128th
// bracket, while 127 levels parse and then fail only for matching no reply family.
TEST(Envelopes, ReaderSyntaxErrorsCarryPositions) {
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    const struct {
        std::string line;
        const char* expected;
    } cases[] = {
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"x", "error: expected value at line 1 column 1"},
        {"{\"Communication\":\"FRC_Terminate\"", "error: EOF while parsing an object at line 1 column 32"},
        {"{\"Communication\" \"FRC_Terminate\"}", "error: expected `:` at line 1 column 18"},
        {deep128, "error: recursion limit exceeded at line 1 column 128"},
        // 127 levels parse; an array then matches no family.
        {deep127, "error: data did not match any variant of untagged enum ResponsePacket"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(c.line), c.expected) << c.line;
}

// Matching is strict about the tag: the key and the value are case-sensitive, the value must be a
// string, and a repeated tag fails. Terminate refuses any other member, while SystemFault and
// Connect skip unknown ones and are written back in table order. ErrorID must be a whole number
// from 0 to 4294967295, and PortNumber at most 65535; floats, strings, negatives, null, duplicates
// or a missing ErrorID all fail. Any non-object line fails.
TEST(Envelopes, ReaderMatchesFamiliesAndRefusesTheRest) {
    const char* none = "error: data did not match any variant of untagged enum ResponsePacket";
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {R"({"Communication":"FRC_Terminate"})", R"(FRC_Terminate {"Communication":"FRC_Terminate"})"},
        {R"({"Communication":"FRC_Terminate","ErrorID":0})", none},
        {R"({"Communication":"FRC_SystemFault","SequenceID":7,"ErrorID":3})",
         R"(FRC_SystemFault {"Communication":"FRC_SystemFault","SequenceID":7})"},
        {R"({"Communication":"FRC_SystemFault"})", none},
        {R"({"PortNumber":1,"MinorVersion":2,"Communication":"FRC_Connect","Extra":[1,{}],"MajorVersion":3,"ErrorID":0})",
         R"(FRC_Connect {"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":3,"MinorVersion":2})"},
        {R"({"Communication":"FRC_Disconnect","ErrorID":4294967295})",
         R"(FRC_Disconnect {"Communication":"FRC_Disconnect","ErrorID":4294967295})"},
        {R"({"Communication":"FRC_Disconnect","ErrorID":4294967296})", none},
        {R"({"Communication":"FRC_Disconnect","ErrorID":1.0})", none},
        {R"({"Communication":"FRC_Disconnect","ErrorID":"1"})", none},
        {R"({"Communication":"FRC_Disconnect","ErrorID":-1})", none},
        {R"({"Communication":"FRC_Disconnect","ErrorID":null})", none},
        {R"({"Communication":"FRC_Disconnect","ErrorID":1,"ErrorID":1})", none},
        {R"({"Communication":"FRC_Disconnect"})", none},
        {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":65536,"MajorVersion":1,"MinorVersion":1})", none},
        {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":65535,"MajorVersion":1,"MinorVersion":1})",
         R"(FRC_Connect {"Communication":"FRC_Connect","ErrorID":0,"PortNumber":65535,"MajorVersion":1,"MinorVersion":1})"},
        {R"({"Communication":"frc_terminate"})", none},
        {R"({"Communication":0})", none},
        {R"({"Communication":"FRC_Terminate","Communication":"FRC_Terminate"})", none},
        {R"({"Command":"FRC_WaitDIN"})", none},
        {R"({"Instruction":"FRC_Connect","ErrorID":0,"SequenceID":1})", none},
        {R"({"communication":"FRC_Terminate"})", none},
        {"[1.5,2]", none},
        {"5", none},
        {"\"FRC_Terminate\"", none},
        {"true", none},
        {"null", none},
        {"{}", none},
        {R"(["FRC_Terminate"])", none},
        // The communication reading wins when the object also names another family.
        {R"({"Command":"FRC_Abort","Communication":"FRC_Terminate"})", none},
        {R"({"Command":"FRC_Abort","Communication":"FRC_SystemFault","SequenceID":1})",
         R"(FRC_SystemFault {"Communication":"FRC_SystemFault","SequenceID":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(c.line), c.expected) << c.line;
}

TEST(Envelopes, OnlyWhitespaceMayFollowAReply) {
    const std::string reply = R"({"Communication":"FRC_Terminate"})";  // 33 bytes
    const struct {
        std::string tail;
        const char* expected;
    } cases[] = {
        {"", nullptr},
        {" \t \t", nullptr},
        {"\r\n\r\n", nullptr},
        {" x", "error: trailing characters at line 1 column 35"},
        {"\t\t{}", "error: trailing characters at line 1 column 36"},
        {"\n  x", "error: trailing characters at line 2 column 3"},
        {R"({"Communication":"FRC_Terminate"})", "error: trailing characters at line 1 column 34"},
        {std::string("\0", 1), "error: trailing characters at line 1 column 34"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.expected ? c.expected : R"(FRC_Terminate {"Communication":"FRC_Terminate"})";
        EXPECT_EQ(read_text(reply + c.tail), expected);
    }
    // A line that matches no family reports that, whatever follows it.
    EXPECT_EQ(read_text("[1] x"), "error: data did not match any variant of untagged enum ResponsePacket");
}

// The results of the first two loops are discarded. Those cases pass as long as the reader returns
// without crashing on each truncation and each single-byte replacement. The replacements include a
// quote, a backslash, braces, a NUL byte and 0xff.
TEST(Envelopes, ReaderSurvivesHostileLines) {
    // Truncations and byte flips of a valid reply: each must give a value or an error.
    const std::string reply = R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":9,"MinorVersion":1})";
    for (size_t n = 0; n <= reply.size(); ++n) (void)ResponsePacket::from_json(reply.substr(0, n));
    for (size_t i = 0; i < reply.size(); ++i) {
        for (char c : {'\0', '"', '\\', '{', '}', '\xff', '9', '-'}) {
            std::string bad = reply;
            bad[i] = c;
            (void)ResponsePacket::from_json(bad);
        }
    }
    // Each "{\"a\":" is 5 bytes, so 127 full levels end at column 635. The limit is reported at
    // 636, the 128th opening brace, long before the 100000 levels are read.
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        return s;
    }();
    EXPECT_EQ(read_text(deep_objects), "error: recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace kelvane::rmi
