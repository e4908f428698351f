// Communication packets: names and error numbers of the families, and the handshake reply
// reader with its exact messages and positions.
#include <gtest/gtest.h>

#include <string>

#include "rmi/proto/communication.hpp"

namespace kelvane::rmi {
namespace {

// Reads only the four handshake numbers with the standalone reader. It returns "ok" and the
// numbers, or the bare error text with no "error: " prefix.
std::string handshake(std::string_view text) {
    auto r = FrcConnectResponse::from_json_text(text);
    if (!r) return r.error().text();
    return "ok " + std::to_string(r->error_id) + " " + std::to_string(r->port_number) + " " +
           std::to_string(r->major_version) + " " + std::to_string(r->minor_version);
}

// Terminate and SystemFault have no error number, so error_id() gives 0 even though SystemFault
// carries 55.
TEST(Communication, NamesAndErrorNumbers) {
    EXPECT_EQ(Communication{FrcConnect{}}.packet_name(), "FRC_Connect");
    EXPECT_EQ(Communication{FrcDisconnect{}}.packet_name(), "FRC_Disconnect");
    const struct {
        CommunicationResponse reply;
        std::string_view name;
        uint32_t error_id;
    } cases[] = {
        {{FrcConnectResponse{7, 1, 2, 3}}, "FRC_Connect", 7},
        {{FrcDisconnectResponse{9}}, "FRC_Disconnect", 9},
        {{FrcTerminateResponse{}}, "FRC_Terminate", 0},
        {{FrcSystemFaultResponse{55}}, "FRC_SystemFault", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.packet_name(), c.name);
        EXPECT_EQ(c.reply.error_id(), c.error_id);
    }
}

// The input is parsed to a value first, so these messages have no position. The family reader
// requires exactly one "Communication" tag naming one of the four replies as a string. It also
// rejects members that a reply does not declare, such as ErrorID on Terminate.
TEST(Communication, FamilyReaderRejectionsSayWhy) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {R"({"ErrorID":0})", "missing field `Communication`"},
        {R"({"Communication":"FRC_Connect","Communication":"FRC_Connect"})", "duplicate field `Communication`"},
        {R"({"Communication":"FRC_Connect","ErrorID":0})", "missing field `PortNumber`"},
        {R"({"Communication":"FRC_Terminate","ErrorID":0})", "unknown field `ErrorID`, there are no fields"},
        {R"({"Communication":"FRC_Abort"})",
         "unknown variant `FRC_Abort`, expected one of `FRC_Connect`, `FRC_Disconnect`, `FRC_Terminate`, "
         "`FRC_SystemFault`"},
        {R"({"Communication":1})", "invalid type: integer `1`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_complete(c.line);
        ASSERT_TRUE(v);
        auto r = CommunicationResponse::from_json(*v);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().text(), c.message) << c.line;
    }
}

// This reader ignores the tag and every unknown member, accepts members in any order, and allows
// whitespace around the object. Column counts from the cases: {"ErrorID":5} ends its closing brace
// at 13. In the first duplicate case column 22 is the repeated key's closing quote, and in the
// second column 24 is the space before the colon. Bad scalars are reported at their last byte, and
// "{}" at column 11, just before the brace. The trailing "{" is at column 64.
TEST(Communication, HandshakeReplyReader) {
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":9,"MinorVersion":40})",
         "ok 0 16002 9 40"},
        // Neither the tag nor its value is looked at; other members are skipped.
        {R"({"ErrorID":0,"PortNumber":1,"MajorVersion":2,"MinorVersion":3})", "ok 0 1 2 3"},
        {R"({"Communication":"FRC_Disconnect","MinorVersion":3,"x":[{"y":null}],"ErrorID":4294967295,"PortNumber":65535,"MajorVersion":2})",
         "ok 4294967295 65535 2 3"},
        {" \r\n\t{\"ErrorID\":0,\"PortNumber\":1,\"MajorVersion\":2,\"MinorVersion\":3} \r\n", "ok 0 1 2 3"},
        // Missing members: the first in table order, positioned after the closing brace.
        {R"({"ErrorID":5})", "missing field `PortNumber` at line 1 column 13"},
        {R"({"MinorVersion":1})", "missing field `ErrorID` at line 1 column 18"},
        {"{\n\"ErrorID\":5,\n\"PortNumber\":1\n}", "missing field `MajorVersion` at line 4 column 1"},
        // A repeated member: positioned at the colon after the repeated key.
        {R"({"ErrorID":1,"ErrorID":2,"PortNumber":1,"MajorVersion":2,"MinorVersion":3})",
         "duplicate field `ErrorID` at line 1 column 22"},
        {R"({"ErrorID":1, "ErrorID" :2})", "duplicate field `ErrorID` at line 1 column 24"},
        // Bad values: positioned after the value, or before a container.
        {R"({"ErrorID":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"ErrorID":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"ErrorID":0,"PortNumber":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 31"},
        {R"({"ErrorID":"0"})", "invalid type: string \"0\", expected u32 at line 1 column 14"},
        {R"({"ErrorID":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        {R"({"ErrorID":null})", "invalid type: null, expected u32 at line 1 column 15"},
        {R"({"ErrorID":{}})", "invalid type: map, expected u32 at line 1 column 11"},
        // Not an object.
        {"5", "invalid type: integer `5`, expected struct FrcConnectResponse at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct FrcConnectResponse at line 1 column 3"},
        {"[0,1,2,3]", "invalid type: sequence, expected struct FrcConnectResponse at line 1 column 0"},
        // Syntax and trailing text.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \r\n", "EOF while parsing a value at line 2 column 0"},
        {"{\"ErrorID\":", "EOF while parsing a value at line 1 column 11"},
        {R"({"ErrorID":0,"PortNumber":1,"MajorVersion":2,"MinorVersion":3} {})",
         "trailing characters at line 1 column 64"},
    };
    // The input text is streamed with each failure so a failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(handshake(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kelvane::rmi
