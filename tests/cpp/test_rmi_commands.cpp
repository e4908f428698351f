// RMI command unions: packet names, error numbers, request wire and pretty objects, reply
// texts, and the strict reply reader's accepted and refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "rmi/packets.hpp"
#include "rmi/proto/commands.hpp"

// Designated initialisers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace kelvane;
using namespace kelvane::rmi;

// Compact form of a request, compared byte for byte with the expected wire lines below.
std::string wire(const Command& c) {
    return json::write_compact(c.to_json());
}
// Indented form of a request; the reply overload below uses the same writer, so request and reply
// texts share one layout.
std::string pretty(const Command& c) {
    return json::write_pretty(c.to_json());
}
std::string pretty(const CommandResponse& r) {
    return json::write_pretty(r.to_json());
}

// Parses the whole text first and flags text that is not JSON at all, so a refusal checked in
// these tests is the reply reader's own message and not a syntax error from the parser.
std::expected<CommandResponse, json::Error> read(std::string_view text) {
    auto v = json::parse_complete(text);
    EXPECT_TRUE(v.has_value()) << text;
    return CommandResponse::from_json(*v);
}

// Request and reply of one kind share a packet name, but the two unions are not in the same order:
// FrcReadError is variant 3 of Command while FrcReadErrorResponse is variant 4 of CommandResponse.
TEST(RmiCommands, PacketNamesOfBothUnionsFollowTheirOwnVariantOrders) {
    EXPECT_EQ(Command{FrcReadTCPSpeed{}}.packet_name(), "FRC_ReadTCPSpeed");
    EXPECT_EQ(CommandResponse{FrcReadTCPSpeedResponse{}}.packet_name(), "FRC_ReadTCPSpeed");
    EXPECT_EQ(Command{FrcReadError{}}.v.index(), 3u);
    EXPECT_EQ(CommandResponse{FrcReadErrorResponse{}}.v.index(), 4u);
    // kReplyPacketNames follows CommandResponse's order: its entry 4 is FRC_ReadError, matching
    // reply variant 4 above.
    EXPECT_EQ(kReplyPacketNames.front(), "FRC_Initialize");
    EXPECT_EQ(kReplyPacketNames[4], "FRC_ReadError");
    EXPECT_EQ(kReplyPacketNames.back(), "FRC_ReadTCPSpeed");
}

// error_id() reads the reply's ErrorID for every kind except ReadError, whose own number (5 or
// 2556929 here) is never reported and gives 0.
TEST(RmiCommands, ErrorIdIsZeroForReadErrorAndTheReplyNumberElsewhere) {
    EXPECT_EQ(CommandResponse{FrcReadErrorResponse{.error = 5}}.error_id(), 0u);
    EXPECT_EQ(CommandResponse{FrcReadErrorResponse{.error = 2556929}}.error_id(), 0u);
    EXPECT_EQ(CommandResponse{FrcSetOverRideResponse{.error_id = 65535}}.error_id(), 65535u);
    // Controller error numbers do not fit 16 bits; the override reply must still carry them.
    EXPECT_EQ(CommandResponse{FrcSetOverRideResponse{.error_id = 2556933}}.error_id(), 2556933u);
    // Abort carries the same 7-digit controller numbers as the override reply.
    EXPECT_EQ(CommandResponse{FrcAbortResponse{.error_id = 2556941}}.error_id(), 2556941u);
    EXPECT_EQ(CommandResponse{FrcGetUFrameUToolResponse{.error_id = 7}}.error_id(), 7u);
}

// counterpart_t maps each way, and the request, reply and record concepts exclude one another;
// Position is a plain value type, not a command record.
TEST(RmiCommands, CounterpartsPairEveryRequestWithItsReply) {
    static_assert(std::is_same_v<counterpart_t<FrcReadDIN>, FrcReadDINResponse>);
    static_assert(std::is_same_v<counterpart_t<FrcReadDINResponse>, FrcReadDIN>);
    static_assert(std::is_same_v<counterpart_t<FrcAbort>, FrcAbortResponse>);
    static_assert(CommandRequest<FrcWriteUToolData> && !CommandReply<FrcWriteUToolData>);
    static_assert(CommandReply<FrcWriteUToolDataResponse> && !CommandRequest<FrcWriteUToolDataResponse>);
    static_assert(!CommandRecord<Position>);
    // A request is paired when its reply maps back to it and both sides report the same packet
    // name.
    auto paired = [](auto request) {
        using Request = decltype(request);
        using Reply = counterpart_t<Request>;
        return std::is_same_v<counterpart_t<Reply>, Request> &&
               Command{Request{}}.packet_name() == CommandResponse{Reply{}}.packet_name();
    };
    // The fold runs paired over one default-built value of each type in CommandsByName, and passes
    // only when every pair holds.
    std::apply([&](auto... request) { EXPECT_TRUE((paired(request) && ...)); }, CommandsByName{});
    // Ties the tuple to the number of kinds, so a kind missing from CommandsByName fails here
    // rather than being skipped by the fold.
    EXPECT_EQ(std::tuple_size_v<CommandsByName>, kCommandKinds);
}

// One request case: a label for failure output, the request, and its exact compact line.
struct WireCase {
    const char* what;
    Command command;
    const char* line;
};

// Absent optional members are left out, while a present one is written even when zero ("Group":0).
// Booleans and on/off values become "ON"/"OFF", and floats are widened to double before writing:
// 0.1f becomes 0.10000000149011612.
TEST(RmiCommands, RequestWireObjects) {
    // frame_number is signed, and -1 is written as -1.
    FrcWriteUFrameData write_frame{.frame_number = -1, .frame = {0.1f, 0, 100, 0, 0, 0}, .group = 1};
    // The member is spelled congifuration in the struct but written as the key "Configuration".
    FrcWritePositionRegister write_pr{.register_number = 3,
                                      .congifuration = {1, 2, 1, 1, 0, 0, -1, 0, 1},
                                      .position = {12.3f, 0, 0, 0, 0, 0, 0, 0, 0}};
    // The all-fields initialize case is built positionally, and its keys come out in that same
    // order: GroupMask, Application, Equipment, RTSA, PLTZMODE.
    const std::vector<WireCase> cases = {
        {"initialize, nothing set", Command{FrcInitialize{}}, R"({"Command":"FRC_Initialize"})"},
        {"initialize, group mask and rtsa", Command{FrcInitialize{.group_mask = 1, .rtsa = true}},
         R"({"Command":"FRC_Initialize","GroupMask":1,"RTSA":"ON"})"},
        {"initialize, all", Command{FrcInitialize{2, ApplicationType::Arc, 3, true, PalletizingMode::MSPIUP}},
         R"({"Command":"FRC_Initialize","GroupMask":2,"Application":"Arc","Equipment":3,"RTSA":"ON","PLTZMODE":"MSPIUP"})"},
        {"frame before tool", Command{FrcSetUFrameUTool{.u_frame_number = 1, .u_tool_number = 3}},
         R"({"Command":"FRC_SetUFrameUTool","UFrameNumber":1,"UToolNumber":3})"},
        {"group 0 is present",
         Command{FrcSetUFrameUTool{.u_frame_number = 1, .u_tool_number = 3, .group = 0}},
         R"({"Command":"FRC_SetUFrameUTool","UFrameNumber":1,"UToolNumber":3,"Group":0})"},
        {"signed frame number", Command{FrcReadUToolData{.frame_number = -1}},
         R"({"Command":"FRC_ReadUToolData","FrameNumber":-1})"},
        {"on/off", Command{FrcWriteDOUT{.port_number = 7, .port_value = OnOff::OFF}},
         R"({"Command":"FRC_WriteDOUT","PortNumber":7,"PortValue":"OFF"})"},
        {"register and group", Command{FrcReadPositionRegister{.register_number = 5, .group = 1}},
         R"({"Command":"FRC_ReadPositionRegister","RegisterNumber":5,"Group":1})"},
        {"frame widened to 64 bits", Command{write_frame},
         R"({"Command":"FRC_WriteUFrameData","FrameNumber":-1,"Frame":{"x":0.10000000149011612,"y":0.0,"z":100.0,)"
         R"("w":0.0,"p":0.0,"r":0.0},"Group":1})"},
        {"configuration and position", Command{write_pr},
         R"({"Command":"FRC_WritePositionRegister","RegisterNumber":3,"Configuration":{"UToolNumber":1,)"
         R"("UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1},)"
         R"("Position":{"X":12.300000190734863,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,)"
         R"("Ext3":0.0}})"},
        {"read error count", Command{FrcReadError{.count = 2}}, R"({"Command":"FRC_ReadError","Count":2})"},
        {"override", Command{FrcSetOverRide{.value = 50}}, R"({"Command":"FRC_SetOverRide","Value":50})"},
        {"write tool", Command{FrcWriteUToolData{.tool_number = 2, .frame = {}}},
         R"({"Command":"FRC_WriteUToolData","ToolNumber":2,"Frame":{"x":0.0,"y":0.0,"z":0.0,"w":0.0,"p":0.0,"r":0.0}})"},
        {"din", Command{FrcReadDIN{.port_number = 65535}}, R"({"Command":"FRC_ReadDIN","PortNumber":65535})"},
        {"get frame and tool, group", Command{FrcGetUFrameUTool{.group = 2}},
         R"({"Command":"FRC_GetUFrameUTool","Group":2})"},
        {"read frame, group", Command{FrcReadUFrameData{.frame_number = -128, .group = 255}},
         R"({"Command":"FRC_ReadUFrameData","FrameNumber":-128,"Group":255})"},
        {"read tool, group", Command{FrcReadUToolData{.frame_number = 127, .group = 0}},
         R"({"Command":"FRC_ReadUToolData","FrameNumber":127,"Group":0})"},
        {"cartesian, group", Command{FrcReadCartesianPosition{.group = 1}},
         R"({"Command":"FRC_ReadCartesianPosition","Group":1})"},
        {"joints, group", Command{FrcReadJointAngles{.group = 1}},
         R"({"Command":"FRC_ReadJointAngles","Group":1})"},
        {"cartesian, no group", Command{FrcReadCartesianPosition{}},
         R"({"Command":"FRC_ReadCartesianPosition"})"},
        {"register write, group last",
         Command{FrcWritePositionRegister{
             .register_number = 65535, .congifuration = {}, .position = {}, .group = 3}},
         R"({"Command":"FRC_WritePositionRegister","RegisterNumber":65535,"Configuration":{"UToolNumber":0,)"
         R"("UFrameNumber":0,"Front":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},)"
         R"("Position":{"X":0.0,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},"Group":3})"},
        {"abort", Command{FrcAbort{}}, R"({"Command":"FRC_Abort"})"},
        {"pause", Command{FrcPause{}}, R"({"Command":"FRC_Pause"})"},
        {"continue", Command{FrcContinue{}}, R"({"Command":"FRC_Continue"})"},
        {"status", Command{FrcGetStatus{}}, R"({"Command":"FRC_GetStatus"})"},
        {"reset", Command{FrcReset{}}, R"({"Command":"FRC_Reset"})"},
        {"tcp speed", Command{FrcReadTCPSpeed{}}, R"({"Command":"FRC_ReadTCPSpeed"})"},
    };
    // Each case stands alone, so one wrong line does not stop the rest from being checked.
    for (const auto& c : cases) EXPECT_EQ(wire(c.command), c.line) << c.what;
}

// A NaN coordinate is written as a JSON null and not as a number, in both the compact and the
// indented writer.
TEST(RmiCommands, NanCoordinateIsNullOnTheWireAndInText) {
    Command c{FrcWriteUToolData{.tool_number = 1,
                                .frame = {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, 0}}};
    EXPECT_NE(wire(c).find(R"("x":null)"), std::string::npos);
    EXPECT_NE(pretty(c).find(R"("x": null)"), std::string::npos);
}

// Indented text uses two-space indent, ": " after keys and no trailing newline. Unlike the compact
// line, floats print in short form here: 0.1f shows as 0.1, not 0.10000000149011612.
TEST(RmiCommands, RequestPrettyText) {
    EXPECT_EQ(pretty(Command{FrcAbort{}}), "{\n  \"Command\": \"FRC_Abort\"\n}");
    EXPECT_EQ(pretty(Command{FrcInitialize{.group_mask = 1, .rtsa = true}}),
              "{\n  \"Command\": \"FRC_Initialize\",\n  \"GroupMask\": 1,\n  \"RTSA\": \"ON\"\n}");
    EXPECT_EQ(
        pretty(Command{FrcWriteUToolData{.tool_number = 1, .frame = {0.1f, 12.3f, 0, 0, 0, 0}, .group = 2}}),
        "{\n"
        "  \"Command\": \"FRC_WriteUToolData\",\n"
        "  \"ToolNumber\": 1,\n"
        "  \"Frame\": {\n"
        "    \"x\": 0.1,\n"
        "    \"y\": 12.3,\n"
        "    \"z\": 0.0,\n"
        "    \"w\": 0.0,\n"
        "    \"p\": 0.0,\n"
        "    \"r\": 0.0\n"
        "  },\n"
        "  \"Group\": 2\n"
        "}");
}

// Each reply writes its members in its own order, not in one order shared by all kinds.
TEST(RmiCommands, ReplyTextsKeepEachReplysMemberOrder) {
    FrcReadUToolDataResponse tool{
        .error_id = 0, .utool_number = 1, .frame = {0, 0, 100, 0, 0, 0}, .group = 1};
    const std::string tool_text =
        "{\n"
        "  \"Command\": \"FRC_ReadUToolData\",\n"
        "  \"ErrorID\": 0,\n"
        "  \"UToolNumber\": 1,\n"
        "  \"Frame\": {\n"
        "    \"x\": 0.0,\n"
        "    \"y\": 0.0,\n"
        "    \"z\": 100.0,\n"
        "    \"w\": 0.0,\n"
        "    \"p\": 0.0,\n"
        "    \"r\": 0.0\n"
        "  },\n"
        "  \"Group\": 1\n"
        "}";
    // With the group set, the Group member follows Frame.
    EXPECT_EQ(pretty(CommandResponse{tool}), tool_text);
    // Clearing the optional group drops its member entirely; no null is written.
    tool.group.reset();
    std::string no_group = tool_text;
    const std::string group_tail = "  },\n  \"Group\": 1\n}";
    // The expected text is derived by cutting the comma after Frame's closing brace together with
    // the Group line, so both texts share every other byte.
    no_group.replace(no_group.find(group_tail), group_tail.size(), "  }\n}");
    EXPECT_EQ(pretty(CommandResponse{tool}), no_group);

    // A default reply still writes ErrorID 0, because it is required.
    EXPECT_EQ(pretty(CommandResponse{FrcResetResponse{}}),
              "{\n  \"Command\": \"FRC_Reset\",\n  \"ErrorID\": 0\n}");
    // GetUFrameUTool puts ErrorID after the frame and tool numbers, not straight after Command.
    EXPECT_EQ(pretty(CommandResponse{
                  FrcGetUFrameUToolResponse{.u_frame_number = 2, .u_tool_number = 3, .error_id = 0}}),
              "{\n  \"Command\": \"FRC_GetUFrameUTool\",\n  \"UFrameNumber\": 2,\n  \"UToolNumber\": 3,\n"
              "  \"ErrorID\": 0\n}");
    // The ReadError member `error` is written under the key ErrorID. An empty required ErrorData
    // is still written, while the unset optional Count, ErrorData2, ErrorData3 and ErrorData5 are
    // left out.
    EXPECT_EQ(pretty(CommandResponse{FrcReadErrorResponse{.error = 0, .error_data = "", .error_data4 = "x"}}),
              "{\n  \"Command\": \"FRC_ReadError\",\n  \"ErrorID\": 0,\n  \"ErrorData\": \"\",\n"
              "  \"ErrorData4\": \"x\"\n}");
    // The register number is signed in the reply.
    EXPECT_NE(pretty(CommandResponse{FrcReadPositionRegisterResponse{.register_number = -1}})
                  .find("  \"RegisterNumber\": -1,\n"),
              std::string::npos);
    // The joint object runs through J9 and closes the reply.
    EXPECT_NE(pretty(CommandResponse{FrcReadJointAnglesResponse{}}).find("    \"J9\": 0.0\n  }\n}"),
              std::string::npos);
}

// The writer keeps ".0" on whole numbers and switches to exponent form only at the ends. From
// these rows, 1e-6 and 1.5e12 stay plain, while 1e-7 and 2e13 use exponents. Negative zero keeps
// its sign, and NaN and infinity both become null.
TEST(RmiCommands, ReplyTextFloatsAndEscapes) {
    const std::vector<std::pair<float, const char*>> speeds = {
        {250.0f, "250.0"},
        {0.1f, "0.1"},
        {1e-7f, "1e-7"},
        {2e13f, "2e+13"},
        {-0.0f, "-0.0"},
        {1e-6f, "0.000001"},
        {1.5e12f, "1500000000000.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    // Only the tail is compared, since Speed is the last member.
    for (const auto& [speed, text] : speeds) {
        const std::string expected = std::string("  \"Speed\": ") + text + "\n}";
        const std::string got = pretty(CommandResponse{FrcReadTCPSpeedResponse{.speed = speed}});
        EXPECT_EQ(got.substr(got.size() - expected.size()), expected) << text;
    }
    FrcReadErrorResponse e{.error_data =
                               "a\"b\\c\nd\x1b"
                               "e\xc3\xa9"};
    EXPECT_NE(pretty(CommandResponse{e}).find(R"("ErrorData": "a\"b\\c\nd\u001beé")"), std::string::npos);
}

// Accepted replies, shown by the compact object they are read into.
struct ReadCase {
    const char* input;
    const char* read_as;
};

// Keys may come in any order, and unknown keys such as SequenceID are dropped. Values narrow to
// the record's types: Speed 0.1 comes back as the f32 value widened, and 1e300 overflows f32 and
// is written back as null. An integer 4 as Command selects reply variant 4, and the array form
// lists the tag, then the fields by position.
TEST(RmiCommands, ReaderAcceptsMembersInAnyOrderAndSkipsUnknownKeys) {
    const std::vector<ReadCase> cases = {
        {R"({"Command":"FRC_Abort","ErrorID":0})", R"({"Command":"FRC_Abort","ErrorID":0})"},
        {R"({"ErrorID":0,"Command":"FRC_Abort"})", R"({"Command":"FRC_Abort","ErrorID":0})"},
        {R"({"Command":"FRC_Reset","ErrorID":0,"SequenceID":4,"Instruction":"FRC_Call"})",
         R"({"Command":"FRC_Reset","ErrorID":0})"},
        {R"({"Command":"FRC_Abort","ErrorID":70000})", R"({"Command":"FRC_Abort","ErrorID":70000})"},
        {R"({"Command":"FRC_SetOverRide","ErrorID":2556933})",
         R"({"Command":"FRC_SetOverRide","ErrorID":2556933})"},
        {R"({"Command":"FRC_ReadError","ErrorID":2556929,"ErrorData":"x"})",
         R"({"Command":"FRC_ReadError","ErrorID":2556929,"ErrorData":"x"})"},
        {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":300})",
         R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":300})"},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":null})",
         R"({"Command":"FRC_SetUFrameUTool","ErrorID":0})"},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":2})",
         R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":2.0})"},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0.1})",
         R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0.10000000149011612})"},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":1e300})",
         R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":null})"},
        {R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-1,)"
         R"("Position":{"Z":3,"X":1,"Y":2,"W":0,"P":0,"R":0,"Ext1":0,"Ext2":0,"Ext3":0},)"
         R"("Configuration":[1,2,0,0,0,0,0,0,0]})",
         R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-1,"Configuration":{"UToolNumber":1,)"
         R"("UFrameNumber":2,"Front":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},)"
         R"("Position":{"X":1.0,"Y":2.0,"Z":3.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0}})"},
        {R"({"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,)"
         R"("Frame":{"r":0,"p":0,"w":0,"z":100,"y":0,"x":0.1}})",
         R"({"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,)"
         R"("Frame":{"x":0.10000000149011612,"y":0.0,"z":100.0,"w":0.0,"p":0.0,"r":0.0}})"},
        {R"({"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"","ErrorData3":""})",
         R"({"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"","ErrorData3":""})"},
        {R"({"Command":4,"ErrorID":0,"ErrorData":"x"})",
         R"({"Command":"FRC_ReadError","ErrorID":0,"ErrorData":"x"})"},
        {R"(["FRC_ReadDIN",0,5,1])", R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":5,"PortValue":1})"},
        {R"(["FRC_Initialize",0])", R"({"Command":"FRC_Initialize","ErrorID":0})"},
        // An optional field left null in the array form, the texts after it still read.
        {R"(["FRC_ReadError",0,null,"x",null,""])",
         R"({"Command":"FRC_ReadError","ErrorID":0,"ErrorData":"x","ErrorData3":""})"},
        {R"({"Command":"FRC_Abort","ErrorID":300})", R"({"Command":"FRC_Abort","ErrorID":300})"},
        {R"([0,0,null])", R"({"Command":"FRC_Initialize","ErrorID":0})"},
        {R"(["FRC_GetStatus",0,1,2,3,4,5,6,-7])",
         R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":2,"RMIMotionStatus":3,)"
         R"("ProgramStatus":4,"SingleStepMode":5,"NumberUTool":6,"NumberUFrame":-7})"},
    };
    // Each input is read, then written compactly, and must give read_as exactly.
    for (const auto& c : cases) {
        auto r = read(c.input);
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().text();
        EXPECT_EQ(json::write_compact(r->to_json()), c.read_as) << c.input;
    }
}

// The ErrorID key fills the `error` member. An absent optional stays empty and a present empty
// string stays present, yet error_id() still reports 0 for this kind.
TEST(RmiCommands, ReaderFillsTheRecordOfTheTaggedKind) {
    auto r = read(R"({"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"","ErrorData3":""})");
    ASSERT_TRUE(r.has_value());
    const auto& e = std::get<FrcReadErrorResponse>(r->v);
    EXPECT_EQ(e.error, 5u);
    EXPECT_FALSE(e.count.has_value());
    EXPECT_EQ(e.error_data, "");
    EXPECT_FALSE(e.error_data2.has_value());
    EXPECT_EQ(e.error_data3, std::optional<std::string>(""));
    EXPECT_EQ(r->error_id(), 0u);
}

// One reply of each kind, every field present, members in table order: reading it and
// writing it back gives the same line, so a key, width or position that differs from the
// tables shows up here. Row i is variant i of CommandResponse.
TEST(RmiCommands, EveryReplyKindReadsAndWritesItsMembersInTableOrder) {
    // Every value in these fragments is distinct, so a swapped member shows up in the written
    // line.
    const std::string frame = R"({"x":1.0,"y":2.0,"z":3.0,"w":4.0,"p":5.0,"r":6.0})";
    const std::string config =
        R"({"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":0,"Left":-1,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1})";
    const std::string position =
        R"({"X":1.5,"Y":2.5,"Z":3.5,"W":4.5,"P":5.5,"R":6.5,"Ext1":7.5,"Ext2":8.5,"Ext3":9.5})";
    const std::string joints =
        R"({"J1":1.0,"J2":2.0,"J3":3.0,"J4":4.0,"J5":5.0,"J6":6.0,"J7":7.0,"J8":8.0,"J9":9.0})";
    // Values sit at the limits the refusal messages name: u8 255, i8 -128, i16 -32768 and u32
    // 4294967295, so a member read into a narrower type fails the round trip.
    const std::vector<std::string> lines = {
        R"({"Command":"FRC_Initialize","ErrorID":1,"GroupMask":300})",
        R"({"Command":"FRC_Abort","ErrorID":2})",
        R"({"Command":"FRC_Pause","ErrorID":3})",
        R"({"Command":"FRC_Continue","ErrorID":4})",
        R"({"Command":"FRC_ReadError","ErrorID":2556929,"Count":6,"ErrorData":"a","ErrorData2":"b",)"
        R"("ErrorData3":"c","ErrorData4":"d","ErrorData5":"e"})",
        R"({"Command":"FRC_SetUFrameUTool","ErrorID":6,"Group":7})",
        R"({"Command":"FRC_GetUFrameUTool","UFrameNumber":255,"UToolNumber":9,"ErrorID":10,"Group":11})",
        R"({"Command":"FRC_GetStatus","ErrorID":12,"ServoReady":-1,"TPMode":-2,"RMIMotionStatus":-3,)"
        R"("ProgramStatus":-4,"SingleStepMode":-5,"NumberUTool":-6,"NumberUFrame":-128})",
        R"({"Command":"FRC_ReadUFrameData","ErrorID":13,"UFrameNumber":-8,"Frame":)" + frame + R"(,"Group":14})",
        R"({"Command":"FRC_WriteUFrameData","ErrorID":15,"Group":16})",
        R"({"Command":"FRC_ReadUToolData","ErrorID":17,"UToolNumber":200,"Frame":)" + frame + R"(,"Group":18})",
        R"({"Command":"FRC_WriteUToolData","ErrorID":19,"Group":20})",
        R"({"Command":"FRC_ReadDIN","ErrorID":21,"PortNumber":65535,"PortValue":255})",
        R"({"Command":"FRC_ReadCartesianPosition","ErrorID":22,"TimeTag":4294967295,"Configuration":)" + config +
            R"(,"Position":)" + position + R"(,"Group":23})",
        R"({"Command":"FRC_WriteDOUT","ErrorID":24})",
        R"({"Command":"FRC_ReadJointAngles","ErrorID":25,"TimeTag":26,"JointAngle":)" + joints + R"(,"Group":27})",
        R"({"Command":"FRC_SetOverRide","ErrorID":2556933})",
        R"({"Command":"FRC_ReadPositionRegister","ErrorID":28,"RegisterNumber":-32768,"Configuration":)" + config +
            R"(,"Position":)" + position + R"(,"Group":29})",
        R"({"Command":"FRC_WritePositionRegister","ErrorID":30})",
        R"({"Command":"FRC_Reset","ErrorID":4294967295})",
        R"({"Command":"FRC_ReadTCPSpeed","ErrorID":32,"TimeTag":33,"Speed":12.5})",
    };
    // One line per kind, so every reply variant index is covered once.
    ASSERT_EQ(lines.size(), kCommandKinds);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto r = read(lines[i]);
        ASSERT_TRUE(r.has_value()) << lines[i] << ": " << r.error().text();
        // Row i must land in variant i, which checks the reply's tag table against the union's
        // order.
        EXPECT_EQ(r->v.index(), i) << lines[i];
        EXPECT_EQ(r->packet_name(), kReplyPacketNames[i]) << lines[i];
        EXPECT_EQ(json::write_compact(r->to_json()), lines[i]);
        // str() goes through the envelope's writer, which must show the same members.
        EXPECT_EQ(ResponsePacket{*r}.to_json_pretty(), pretty(*r)) << lines[i];
    }
}

// Only optional members are left out: GroupMask may vanish, but the required ErrorData and every
// GetStatus field are written even at zero.
TEST(RmiCommands, ReplyTextsLeaveAbsentMembersOut) {
    struct Case {
        const char* what;
        CommandResponse reply;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"initialize, no group mask", CommandResponse{FrcInitializeResponse{}},
         "{\n  \"Command\": \"FRC_Initialize\",\n  \"ErrorID\": 0\n}"},
        {"initialize, group mask", CommandResponse{FrcInitializeResponse{.error_id = 0, .group_mask = 300}},
         "{\n  \"Command\": \"FRC_Initialize\",\n  \"ErrorID\": 0,\n  \"GroupMask\": 300\n}"},
        {"read error, only its required text", CommandResponse{FrcReadErrorResponse{}},
         "{\n  \"Command\": \"FRC_ReadError\",\n  \"ErrorID\": 0,\n  \"ErrorData\": \"\"\n}"},
        {"read error, count",
         CommandResponse{FrcReadErrorResponse{.error = 7, .count = 1, .error_data = "x"}},
         "{\n  \"Command\": \"FRC_ReadError\",\n  \"ErrorID\": 7,\n  \"Count\": 1,\n  \"ErrorData\": \"x\"\n}"},
        {"status with negative values",
         CommandResponse{FrcGetStatusResponse{.error_id = 0, .servo_ready = -1, .number_uframe = -128}},
         "{\n  \"Command\": \"FRC_GetStatus\",\n  \"ErrorID\": 0,\n  \"ServoReady\": -1,\n  \"TPMode\": 0,\n"
         "  \"RMIMotionStatus\": 0,\n  \"ProgramStatus\": 0,\n  \"SingleStepMode\": 0,\n  \"NumberUTool\": 0,\n"
         "  \"NumberUFrame\": -128\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(pretty(c.reply), c.text) << c.what;
}

// One refused input and the exact message the reader must give.
struct RefusedCase {
    const char* input;
    const char* message;
};

TEST(RmiCommands, ReaderRefusals) {
    // The unknown-tag message lists every accepted name, backquoted, in reply-variant order: 21
    // names, matching the index range 0 <= i < 21 in the cases below.
    const std::string names =
        "`FRC_Initialize`, `FRC_Abort`, `FRC_Pause`, `FRC_Continue`, `FRC_ReadError`, `FRC_SetUFrameUTool`, "
        "`FRC_GetUFrameUTool`, `FRC_GetStatus`, `FRC_ReadUFrameData`, `FRC_WriteUFrameData`, "
        "`FRC_ReadUToolData`, "
        "`FRC_WriteUToolData`, `FRC_ReadDIN`, `FRC_ReadCartesianPosition`, `FRC_WriteDOUT`, "
        "`FRC_ReadJointAngles`, "
        "`FRC_SetOverRide`, `FRC_ReadPositionRegister`, `FRC_WritePositionRegister`, `FRC_Reset`, "
        "`FRC_ReadTCPSpeed`";
    // Built before the case table, because the cases keep only c_str() pointers into these
    // strings, so they must outlive the vector.
    const std::string abort_unknown = "unknown variant `FRC_abort`, expected one of " + names;
    const std::string nope_unknown = "unknown variant `FRC_Nope`, expected one of " + names;
    // The tag is checked first: its type, then its name or index, then duplicates. Member values
    // are checked in document order after that, and missing members only at the end. Speed null is
    // refused on reading even though the writer emits null for non-finite speeds. In the array
    // form, extra elements are refused as well as too few.
    const std::vector<RefusedCase> cases = {
        {R"("FRC_Abort")",
         "invalid type: string \"FRC_Abort\", expected internally tagged enum CommandResponse"},
        {"5", "invalid type: integer `5`, expected internally tagged enum CommandResponse"},
        {"null", "invalid type: null, expected internally tagged enum CommandResponse"},
        {R"({"ErrorID":0})", "missing field `Command`"},
        {R"({"command":"FRC_Abort","ErrorID":0})", "missing field `Command`"},
        {"[]", "missing field `Command`"},
        {R"({"Command":"FRC_Abort","Command":"FRC_Abort","ErrorID":0})", "duplicate field `Command`"},
        // The tag is checked before any field, whatever comes first.
        {R"({"ErrorID":"x","Command":"FRC_Abort","Command":"FRC_Pause"})", "duplicate field `Command`"},
        {R"({"Command":"FRC_abort","ErrorID":0})", abort_unknown.c_str()},
        {R"({"ErrorID":-1,"Command":"FRC_abort"})", abort_unknown.c_str()},
        {R"({"Command":21,"ErrorID":0})", "invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {R"({"Command":-1,"ErrorID":0})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"Command":1.0,"ErrorID":0})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"Command":null,"ErrorID":0})", "invalid type: null, expected variant identifier"},
        {R"({"Command":"FRC_Abort","ErrorID":0.0})", "invalid type: floating point `0.0`, expected u32"},
        {R"({"Command":"FRC_Abort","ErrorID":"0"})", "invalid type: string \"0\", expected u32"},
        {R"({"Command":"FRC_Abort","ErrorID":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"Command":"FRC_Abort","ErrorID":null})", "invalid type: null, expected u32"},
        {R"({"Command":"FRC_Abort","ErrorID":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"Command":"FRC_Abort"})", "missing field `ErrorID`"},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":300})",
         "invalid value: integer `300`, expected u8"},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":null,"Group":1})", "duplicate field `Group`"},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":null})",
         "invalid type: null, expected f32"},
        {R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":40000})",
         "invalid value: integer `40000`, expected i16"},
        {R"({"Command":"FRC_GetUFrameUTool","ErrorID":0,"UFrameNumber":-1,"UToolNumber":1})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":"ON"})",
         "invalid type: string \"ON\", expected u8"},
        {R"({"Command":"FRC_ReadError","ErrorID":0})", "missing field `ErrorData`"},
        {R"({"Command":"FRC_GetStatus","ErrorID":0,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,)"
         R"("SingleStepMode":0,"NumberUTool":0})",
         "missing field `ServoReady`"},
        // The first bad member in document order wins over missing keys.
        {R"({"Command":"FRC_GetStatus","TPMode":200})", "invalid value: integer `200`, expected i8"},
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":0,"JointAngle":{"J1":0,"J2":0,"J3":0,"J4":0,)"
         R"("J5":0,"J6":0,"J8":0,"J9":0}})",
         "missing field `J7`"},
        {R"(["FRC_Initialize"])", "invalid length 0, expected struct FrcInitializeResponse with 2 elements"},
        {R"(["FRC_Abort",0,1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["FRC_ReadError",0])", "invalid length 2, expected struct FrcReadErrorResponse with 7 elements"},
        {R"([21,0])", "invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {R"(["FRC_Abort"])", "invalid length 0, expected struct FrcAbortResponse with 1 element"},
        {R"(["FRC_GetStatus",0])", "invalid length 1, expected struct FrcGetStatusResponse with 8 elements"},
        // A repeated key is refused before its value is looked at.
        {R"({"Command":"FRC_Abort","ErrorID":0,"ErrorID":"x"})", "duplicate field `ErrorID`"},
        // The first tag is resolved as soon as it is met.
        {R"({"Command":"FRC_Nope","Command":"FRC_Abort","ErrorID":0})",
         nope_unknown.c_str()},
        {R"({"Command":"FRC_Abort","ErrorID":true})", "invalid type: boolean `true`, expected u32"},
        {R"({"Command":"FRC_ReadError","ErrorID":0,"ErrorData":5})", "invalid type: integer `5`, expected a string"},
    };
    // Only the message is compared, so the same wording is expected whatever kind of reply it came
    // from.
    for (const auto& c : cases) {
        auto r = read(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.message) << c.input;
    }
}

// What the driver sees of a reply line: a malformed command reply matches no family at all.
TEST(RmiCommands, MalformedCommandRepliesMatchNoReplyFamily) {
    // These are all lines the command reader refuses. Through the envelope, each gives the single
    // kNoFamilyMatched message, and the command reader's specific reason is not passed on.
    const std::vector<std::string> lines = {
        R"({"Command":"FRC_Abort","ErrorID":0.0})",
        R"({"Command":"FRC_Abort","ErrorID":"0"})",
        R"({"Command":"FRC_Abort","ErrorID":-1})",
        R"({"Command":"FRC_Abort","ErrorID":null})",
        R"({"Command":"FRC_Abort","Command":"FRC_Abort","ErrorID":0})",
        R"({"command":"FRC_Abort","ErrorID":0})",
        R"({"Command":"FRC_abort","ErrorID":0})",
        R"({"Command":"FRC_GetStatus","ErrorID":0,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,)"
        R"("SingleStepMode":0,"NumberUTool":0,"NumberUFrame":0})",
        R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":null})",
        R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":"ON"})",
        R"({"Command":"FRC_GetUFrameUTool","UFrameNumber":-1,"UToolNumber":1,"ErrorID":0})",
    };
    for (const auto& line : lines) {
        // The envelope takes the raw line, not an already parsed value.
        auto r = ResponsePacket::from_json(line);
        ASSERT_FALSE(r.has_value()) << line;
        EXPECT_EQ(r.error().message, kNoFamilyMatched) << line;
    }
}

// A command reply read through the envelope keeps its packet name and error number. The ReadError
// reply still reports 0 there, whatever its ErrorID, and the array form is accepted too.
TEST(RmiCommands, CommandRepliesReachTheEnvelopeWithTheirErrorNumbers) {
    struct Case {
        const char* line;
        std::string_view name;
        uint32_t error_id;
    };
    const std::vector<Case> cases = {
        {R"({"Command":"FRC_Reset","ErrorID":0,"SequenceID":4,"Instruction":"FRC_Call"})", "FRC_Reset", 0},
        {R"({"Command":"FRC_Abort","ErrorID":2556941})", "FRC_Abort", 2556941},
        {R"({"Command":"FRC_SetOverRide","ErrorID":2556933})", "FRC_SetOverRide", 2556933},
        {R"({"Command":"FRC_ReadError","ErrorID":2556929,"ErrorData":""})", "FRC_ReadError", 0},
        {R"(["FRC_ReadDIN",0,5,1])", "FRC_ReadDIN", 0},
    };
    for (const auto& c : cases) {
        auto r = ResponsePacket::from_json(c.line);
        ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().text();
        ASSERT_TRUE(std::holds_alternative<CommandResponse>(r->v)) << c.line;
        EXPECT_EQ(r->packet_name(), c.name) << c.line;
        EXPECT_EQ(r->error_id(), c.error_id) << c.line;
    }
    // The envelope adds nothing to the reply's text.
    FrcReadDINResponse din{.error_id = 0, .port_number = 5, .port_value = 1};
    // The envelope's indented text equals the bare reply's text for the same record.
    EXPECT_EQ(ResponsePacket{CommandResponse{din}}.to_json_pretty(), pretty(CommandResponse{din}));
    // Requests behave the same way. FrcReadDIN{5} sets port_number, its first member.
    EXPECT_EQ(SendPacket{Command{FrcReadDIN{5}}}.to_json_pretty(), pretty(Command{FrcReadDIN{5}}));
}

}  // namespace
