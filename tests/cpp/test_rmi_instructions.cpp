// RMI instruction unions: packet names and kinds, sequence numbers, request wire lines and
// pretty texts, the key order of every kind, reply texts, and the reply reader's accepted and
// refused inputs, alone and inside the reply envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "rmi/packets.hpp"
#include "rmi/proto/instructions.hpp"

// Designated initialisers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace kelvane;
using namespace kelvane::rmi;

using RequestVariant = decltype(Instruction::v);
using ReplyVariant = decltype(InstructionResponse::v);

// The compact JSON text of an instruction, which is the form the wire-line expectations are
// written in.
std::string wire(const Instruction& i) {
    return json::write_compact(i.to_json());
}
// The indented JSON text of an instruction, used by the pretty-text tests.
std::string pretty(const Instruction& i) {
    return json::write_pretty(i.to_json());
}

// The member names of the instruction's JSON object in written order, so tests can check key order
// and which optional keys are present.
std::vector<std::string> keys(const Instruction& i) {
    std::vector<std::string> out;
    const json::Value obj = i.to_json();
    for (const auto& member : obj.get_object()) out.push_back(member.first);
    return out;
}

// Every input given here must be valid JSON, or this EXPECT fails the test. That way the refusals
// tested below come from InstructionResponse::from_json and not from the parser.
std::expected<InstructionResponse, json::Error> read(std::string_view text) {
    auto v = json::parse_complete(text);
    EXPECT_TRUE(v.has_value()) << text;
    return InstructionResponse::from_json(*v);
}

// Builds the I-th variant alternative by index with default members, so each kind can be made
// without naming its type.
template <std::size_t I>
Instruction fresh() {
    return Instruction{RequestVariant(std::in_place_index<I>)};
}

// Folds over the index pack, calling f once per index in ascending order. Each index is passed as
// an integral_constant, so f can use it as a constant expression, both in template arguments and
// in static_assert.
template <class F, std::size_t... I>
void for_each_kind(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <class F>
void for_each_kind(F&& f) {
    // Covers indices 0 to kInstructionKinds - 1, which is one call for every variant alternative.
    for_each_kind(f, std::make_index_sequence<kInstructionKinds>{});
}

// A record changed by `set`: motion records are made of member groups, which designated
// initialisers cannot name.
template <class R, class F>
R made(F&& set) {
    // Starts from a value-initialised record, so members that set leaves alone keep their
    // defaults.
    R r{};
    set(r);
    return r;
}

// The condition block used by every case that needs one. PortType::ROUT is written on the wire as
// the number 2, as the expected lines show.
const LocalConditionBlock kBlock{LcbType::TA, 100, PortType::ROUT, 5, OnOff::ON};

// Every member of the record given a value: optionals set, flags on, the condition block and all
// three offset register numbers present, the unreached OnOff members included.
template <class R>
R with_every_option(R r) {
    // Visits each reflected field and chooses a value by its type: bools are turned on, the
    // offset-register group gets three present numbers, the optional block gets kBlock, and any
    // other optional is engaged with a value-initialised content. Members of other types keep what
    // they had.
    fields::for_each_field<R>([&](const auto& f) {
        auto& m = f.get(r);
        using T = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<T, bool>) {
            m = true;
        } else if constexpr (std::is_same_v<T, OffsetRegisterNumbers>) {
            m = {1, 2, 3};
        } else if constexpr (std::is_same_v<T, std::optional<LocalConditionBlock>>) {
            m = kBlock;
        } else if constexpr (fields::is_optional_v<T>) {
            // An engaged optional writes its key even though its value is zero, which is what the
            // full key lists count on.
            m = typename T::value_type{};
        }
    });
    return r;
}

TEST(RmiInstructions, KindsPacketNamesAndCounterparts) {
    // For each index, checks at compile time that the request and reply alternatives name each
    // other as counterparts and belong to the matching concept. At run time, checks that both
    // report the packet name in kInstructionPacketNames.
    for_each_kind([](auto k) {
        constexpr std::size_t I = k;
        using Request = std::variant_alternative_t<I, RequestVariant>;
        using Reply = std::variant_alternative_t<I, ReplyVariant>;
        static_assert(instruction_kind<Request> == I && instruction_kind<Reply> == I);
        static_assert(std::is_same_v<typename fields::Record<Request>::counterpart, Reply>);
        static_assert(std::is_same_v<typename fields::Record<Reply>::counterpart, Request>);
        static_assert(InstructionRequest<Request> && !InstructionReplyRecord<Request>);
        static_assert(InstructionReplyRecord<Reply> && !InstructionRequest<Reply>);
        EXPECT_EQ(fresh<I>().packet_name(), kInstructionPacketNames[I]);
        EXPECT_EQ(InstructionResponse{ReplyVariant(std::in_place_index<I>)}.packet_name(),
                  kInstructionPacketNames[I]);
        EXPECT_EQ(std::string(fields::Record<Reply>::name),
                  std::string(fields::Record<Request>::name) + "Response");
        // "FRC_" and the class name without its leading "Frc".
        EXPECT_EQ(std::string(kInstructionPacketNames[I]),
                  "FRC_" + std::string(fields::Record<Request>::name.substr(3)));
    });
    // Position and FrcReadDIN are not instruction records.
    static_assert(!InstructionRecord<Position> && !InstructionRecord<FrcReadDIN>);
    EXPECT_EQ(Instruction{FrcCall{}}.packet_name(), "FRC_Call");
    // Pins two variant positions, which the index-based key table below relies on: rows 8 and 15
    // use the joint-angle group.
    EXPECT_EQ(Instruction{FrcLinearMotionJRep{}}.v.index(), 15u);
    EXPECT_EQ(Instruction{FrcLinearRelativeJRep{}}.v.index(), 8u);

    std::vector<std::string_view> by_name;
    // Collects the record names from InstructionsByName. A descending order plus a set of the same
    // size as kInstructionKinds means the names are strictly descending, with no duplicates, one
    // for each kind.
    std::apply([&](auto... r) { (by_name.push_back(fields::Record<decltype(r)>::name), ...); },
               InstructionsByName{});
    EXPECT_EQ(by_name.size(), kInstructionKinds);
    EXPECT_TRUE(std::is_sorted(by_name.begin(), by_name.end(), std::greater<>()));
    EXPECT_EQ(std::set<std::string_view>(by_name.begin(), by_name.end()).size(), kInstructionKinds);
}

TEST(RmiInstructions, SequenceIdIsNullUntilNumberedWhateverTheKind) {
    for_each_kind([](auto k) {
        // Every kind writes "Instruction" first and "SequenceID" second. The sequence id is null
        // until it is set, and the largest 32-bit value round-trips.
        Instruction i = fresh<k>();
        const json::Value unnumbered = i.to_json();
        ASSERT_GE(unnumbered.get_object().size(), 2u);
        EXPECT_EQ(unnumbered.get_object()[0].first, "Instruction");
        EXPECT_EQ(unnumbered.get_object()[1].first, "SequenceID");
        EXPECT_TRUE(unnumbered.get_object()[1].second.is_null());
        i.set_sequence_id(4294967295u);
        EXPECT_EQ(i.sequence_id(), 4294967295u);
        EXPECT_EQ(i.to_json().get_object()[1].second, json::Value(4294967295u));
    });
    // The envelope numbers instructions and leaves other packets alone.
    SendPacket numbered{Instruction{FrcWaitTime{.time = 0.1f}}};
    // The envelope passes the number on to an instruction, but a command packet writes no
    // SequenceID at all.
    numbered.set_sequence_id(7);
    EXPECT_EQ(json::write_compact(numbered.to_json()),
              R"({"Instruction":"FRC_WaitTime","SequenceID":7,"Time":0.10000000149011612})");
    SendPacket command{Command{FrcAbort{}}};
    command.set_sequence_id(7);
    EXPECT_EQ(json::write_compact(command.to_json()), R"({"Command":"FRC_Abort"})");
}

struct WireCase {
    const char* what;
    Instruction instruction;
    const char* line;
};

TEST(RmiInstructions, WireLines) {
    const float inf = std::numeric_limits<float>::infinity();
    // SpeedType::TimeSec is written as "Time", and the booleans are written as "ON".
    const auto joint_rep = made<FrcJointMotionJRep>([](auto& r) {
        r.sequence_id = 12;
        r.joint_angles = {1, 2, 3, 4, 5, 6, 0, 0, 0};
        r.speed_type = SpeedType::TimeSec;
        r.speed = 500;
        r.term_type = TermType::CNT;
        r.term_value = 100;
        r.no_blend = true;
    });
    // Every option set, with edge values. The middle offset register is absent, so
    // "VisionPRNumber" is left out while 0 and 3 are written. The largest 32-bit speed is kept
    // whole.
    const auto loaded = made<FrcLinearMotion>([](auto& r) {
        r.sequence_id = 3;
        r.configuration = {1, 2, 1, 1, 0, 0, -1, 0, 1};
        r.position = {0.1f, 0, 0, 0, 0, 0, 0, 0, 0};
        r.speed_type = SpeedType::MMSec;
        r.speed = 4294967295u;
        r.term_type = TermType::CR;
        r.term_value = 255;
        r.accel_override = 50;
        r.lcb = kBlock;
        r.offset_registers = {0, std::nullopt, 3};
        r.coord = OnOff::OFF;
        r.alim = -1;
        r.alim_reg = 65535;
        r.no_blend = true;
        r.wrist_joint = OnOff::OFF;
        r.mrot = OnOff::ON;
    });
    // Only the via members and speed are set: the target Configuration and Position are written
    // all zero, TermType keeps its default FINE, and the bool wrist_joint is written as "ON".
    const auto circle = made<FrcCircularRelative>([](auto& r) {
        r.sequence_id = 1;
        r.via_configuration = {3, 4, 0, 0, 0, 0, 0, 0, 0};
        r.via_position = {0, 2.5f, 0, 0, 0, 0, 0, 0, 0};
        r.speed_type = SpeedType::InchMin;
        r.speed = 10;
        r.wrist_joint = true;
    });
    // Shared fragments for a configuration and a position that are all zero.
    const char* zero_conf =
        R"({"UToolNumber":0,"UFrameNumber":0,"Front":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,)"
        R"("Turn5":0,"Turn6":0})";
    const char* zero_pos =
        R"({"X":0.0,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0})";
    const std::string circle_line =
        std::string(R"({"Instruction":"FRC_CircularRelative","SequenceID":1,"Configuration":)") + zero_conf +
        R"(,"Position":)" + zero_pos +
        R"(,"ViaConfiguration":{"UToolNumber":3,"UFrameNumber":4,"Front":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,)"
        R"("Turn5":0,"Turn6":0},"ViaPosition":{"X":0.0,"Y":2.5,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,)"
        R"("Ext2":0.0,"Ext3":0.0},"SpeedType":"InchMin","Speed":10,"TermType":"FINE","TermValue":0,)"
        R"("WristJoint":"ON"})";
    const std::vector<WireCase> cases = {
        {"time 0.1 widened", Instruction{FrcWaitTime{.sequence_id = 7, .time = 0.1f}},
         R"({"Instruction":"FRC_WaitTime","SequenceID":7,"Time":0.10000000149011612})"},
        {"time 2", Instruction{FrcWaitTime{.sequence_id = 1, .time = 2}},
         R"({"Instruction":"FRC_WaitTime","SequenceID":1,"Time":2.0})"},
        {"time 0.5", Instruction{FrcWaitTime{.time = 0.5f}},
         R"({"Instruction":"FRC_WaitTime","SequenceID":null,"Time":0.5})"},
        {"time infinite", Instruction{FrcWaitTime{.time = inf}},
         R"({"Instruction":"FRC_WaitTime","SequenceID":null,"Time":null})"},
        {"time NaN", Instruction{FrcWaitTime{.time = std::numeric_limits<float>::quiet_NaN()}},
         R"({"Instruction":"FRC_WaitTime","SequenceID":null,"Time":null})"},
        {"time 1e13", Instruction{FrcWaitTime{.time = 1e13f}},
         R"({"Instruction":"FRC_WaitTime","SequenceID":null,"Time":9999999827968.0})"},
        {"wait din, widest port",
         Instruction{FrcWaitDIN{.sequence_id = 2, .port_number = 4294967295u, .port_value = OnOff::OFF}},
         R"({"Instruction":"FRC_WaitDIN","SequenceID":2,"PortNumber":4294967295,"PortValue":"OFF"})"},
        {"frame", Instruction{FrcSetUFrame{.frame_number = 255}},
         R"({"Instruction":"FRC_SetUFrame","SequenceID":null,"FrameNumber":255})"},
        {"tool", Instruction{FrcSetUTool{.tool_number = 1}},
         R"({"Instruction":"FRC_SetUTool","SequenceID":null,"ToolNumber":1})"},
        {"payload", Instruction{FrcSetPayLoad{.schedule_number = 9}},
         R"({"Instruction":"FRC_SetPayLoad","SequenceID":null,"ScheduleNumber":9})"},
        {"call, empty name", Instruction{FrcCall{}},
         R"({"Instruction":"FRC_Call","SequenceID":null,"ProgramName":""})"},
        {"call, escapes", Instruction{FrcCall{.program_name = "a\"b\\c\b\t\n\f\r\x01\x1f\xc3\xa9/"}},
         R"({"Instruction":"FRC_Call","SequenceID":null,"ProgramName":"a\"b\\c\b\t\n\f\r\u0001\u001fé/"})"},
        {"joint representation, no blend", Instruction{joint_rep},
         R"({"Instruction":"FRC_JointMotionJRep","SequenceID":12,"JointAngle":{"J1":1.0,"J2":2.0,"J3":3.0,)"
         R"("J4":4.0,"J5":5.0,"J6":6.0,"J7":0.0,"J8":0.0,"J9":0.0},"SpeedType":"Time","Speed":500,"TermType":"CNT",)"
         R"("TermValue":100,"NoBlend":"ON"})"},
        {"every option, flat blocks and unreached members in place", Instruction{loaded},
         R"({"Instruction":"FRC_LinearMotion","SequenceID":3,"Configuration":{"UToolNumber":1,"UFrameNumber":2,)"
         R"("Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1},"Position":{"X":0.10000000149011612,)"
         R"("Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},"SpeedType":"mmSec",)"
         R"("Speed":4294967295,"TermType":"CR","TermValue":255,"ACC":50,"LCBType":"TA","LCBValue":100,"PortType":2,)"
         R"("portNumber":5,"portValue":"ON","OffsetPRNumber":0,"ToolOffsetPRNumber":3,"Coord":"OFF","ALIM":-1,)"
         R"("ALIMREG":65535,"NoBlend":"ON","WristJoint":"OFF","MROT":"ON"})"},
        {"circular, via members after the target", Instruction{circle}, circle_line.c_str()},
    };
    // The instruction text names the failing case.
    for (const auto& c : cases) EXPECT_EQ(wire(c.instruction), c.line) << c.what;
}

// The instruction's kind index and the exact key list it must write once every option is set.
struct KeysCase {
    std::size_t kind;
    std::vector<std::string> all;  // with every option set
};

TEST(RmiInstructions, KeyOrderOfEveryKind) {
    // Key groups in written order; "PortType" is spelled with a capital letter while "portNumber"
    // and "portValue" are lowercase.
    const std::vector<std::string> lcb = {"LCBType", "LCBValue", "PortType", "portNumber", "portValue"};
    const std::vector<std::string> pr = {"OffsetPRNumber", "VisionPRNumber", "ToolOffsetPRNumber"};
    // Prefixes the two keys every kind starts with, then appends the groups in the order given.
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out = {"Instruction", "SequenceID"};
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<std::string> cart = {"Configuration", "Position"};
    const std::vector<std::string> via = {"ViaConfiguration", "ViaPosition"};
    const std::vector<std::string> joint = {"JointAngle"};
    const std::vector<std::string> speed = {"SpeedType", "Speed", "TermType", "TermValue", "ACC"};
    // The absolute linear kinds also carry "Coord", which the relative ones do not.
    const std::vector<std::string> absolute_linear = {"Coord",   "ALIM",       "ALIMREG",
                                                      "NoBlend", "WristJoint", "MROT"};
    const std::vector<std::string> relative_linear = {"ALIM", "ALIMREG", "NoBlend", "WristJoint", "MROT"};
    const std::vector<std::string> joint_path = {"NoBlend", "MROT"};
    const std::vector<std::string> circular = {"NoBlend", "WristJoint", "MROT"};
    // Row k must describe variant index k. Kinds 0 to 5 have only required keys, while 6 to 15
    // share the speed, condition-block and register groups, differing in their position groups and
    // trailing flags.
    const std::vector<KeysCase> cases = {
        {0, join({{"PortNumber", "PortValue"}})},
        {1, join({{"FrameNumber"}})},
        {2, join({{"ToolNumber"}})},
        {3, join({{"Time"}})},
        {4, join({{"ScheduleNumber"}})},
        {5, join({{"ProgramName"}})},
        {6, join({cart, speed, lcb, pr, absolute_linear})},
        {7, join({cart, speed, lcb, pr, relative_linear})},
        {8, join({joint, speed, lcb, pr, relative_linear})},
        {9, join({cart, speed, lcb, pr, joint_path})},
        {10, join({cart, speed, lcb, pr, joint_path})},
        {11, join({cart, via, speed, lcb, pr, circular})},
        {12, join({cart, via, speed, lcb, pr, circular})},
        {13, join({joint, speed, lcb, pr, joint_path})},
        {14, join({joint, speed, lcb, pr, joint_path})},
        {15, join({joint, speed, lcb, pr, absolute_linear})},
    };
    // One row for each kind, so every alternative is checked.
    ASSERT_EQ(cases.size(), kInstructionKinds);
    for_each_kind([&](auto k) {
        const Instruction plain = fresh<k>();
        Instruction full = plain;
        // Sets every option on whichever record the variant holds.
        std::visit([](auto& r) { r = with_every_option(r); }, full.v);
        EXPECT_EQ(keys(full), cases[k].all) << kInstructionPacketNames[k];
        // A fresh record writes its required members only: everything above that is optional.
        std::vector<std::string> required = cases[k].all;
        // Only motion kinds have optional members, and for them the optional keys start at "ACC",
        // which every motion list contains through the speed group.
        if (k >= 6) {
            const auto acc = std::find(required.begin(), required.end(), "ACC");
            required.erase(acc, required.end());
        }
        EXPECT_EQ(keys(plain), required) << kInstructionPacketNames[k];
    });
}

TEST(RmiInstructions, OptionsComeAndGoWithTheirValues) {
    // Each step below checks where an option's key lands and whether it is written.
    FrcLinearMotion m{};
    // With nothing else set, NoBlend follows TermValue directly; setting it to false removes the
    // key altogether.
    m.no_blend = true;
    EXPECT_NE(wire(Instruction{m}).find(R"("TermValue":0,"NoBlend":"ON"})"), std::string::npos);
    m.no_blend = false;
    EXPECT_EQ(wire(Instruction{m}).find("NoBlend"), std::string::npos);
    m.lcb = kBlock;
    EXPECT_NE(wire(Instruction{m}).find(R"("TermValue":0,"LCBType":"TA")"), std::string::npos);
    // An engaged accel override of 0 is still written, placed before the condition block.
    m.accel_override = 0;
    EXPECT_NE(wire(Instruction{m}).find(R"("TermValue":0,"ACC":0,"LCBType":"TA")"), std::string::npos);
    m.lcb.reset();
    // With the block removed and only the vision register set, VisionPRNumber closes the object
    // right after ACC.
    m.offset_registers.vision_offset = 4;
    EXPECT_NE(wire(Instruction{m}).find(R"("ACC":0,"VisionPRNumber":4})"), std::string::npos);
    // On the relative kind "MROT" is a flag: it goes out without "WristJoint" (the driver's gate
    // refuses that), and after it when both are set.
    FrcLinearRelative rel{};
    rel.mrot = true;
    EXPECT_NE(wire(Instruction{rel}).find(R"("TermValue":0,"MROT":"ON"})"), std::string::npos);
    rel.wrist_joint = true;
    EXPECT_NE(wire(Instruction{rel}).find(R"("WristJoint":"ON","MROT":"ON"})"), std::string::npos);
}

TEST(RmiInstructions, PrettyTexts) {
    // Indents by two spaces per level and separates with ": ".
    EXPECT_EQ(pretty(Instruction{FrcWaitDIN{.port_number = 12, .port_value = OnOff::ON}}),
              "{\n"
              "  \"Instruction\": \"FRC_WaitDIN\",\n"
              "  \"SequenceID\": null,\n"
              "  \"PortNumber\": 12,\n"
              "  \"PortValue\": \"ON\"\n"
              "}");
    // Pretty text prints 0.1, the float's shortest digits, unlike the widened value in the compact
    // line.
    EXPECT_EQ(pretty(Instruction{FrcWaitTime{.time = 0.1f}}),
              "{\n  \"Instruction\": \"FRC_WaitTime\",\n  \"SequenceID\": null,\n  \"Time\": 0.1\n}");
    // Only the quote is escaped; the multibyte UTF-8 bytes pass through.
    EXPECT_EQ(pretty(Instruction{FrcCall{.sequence_id = 9, .program_name = "P\"1\xc3\xa9"}}),
              "{\n  \"Instruction\": \"FRC_Call\",\n  \"SequenceID\": 9,\n  \"ProgramName\": "
              "\"P\\\"1\xc3\xa9\"\n}");
    const auto m = made<FrcLinearMotionJRep>([](auto& r) {
        r.joint_angles = {0.1f, 0, 0, 0, 0, 0, 0, 0, -90};
        r.speed = 100;
        // PortType::DOUT is written as the number 1.
        r.lcb = LocalConditionBlock{LcbType::TB, 1, PortType::DOUT, 2, OnOff::OFF};
    });
    EXPECT_EQ(pretty(Instruction{m}),
              "{\n"
              "  \"Instruction\": \"FRC_LinearMotionJRep\",\n"
              "  \"SequenceID\": null,\n"
              "  \"JointAngle\": {\n"
              "    \"J1\": 0.1,\n"
              "    \"J2\": 0.0,\n"
              "    \"J3\": 0.0,\n"
              "    \"J4\": 0.0,\n"
              "    \"J5\": 0.0,\n"
              "    \"J6\": 0.0,\n"
              "    \"J7\": 0.0,\n"
              "    \"J8\": 0.0,\n"
              "    \"J9\": -90.0\n"
              "  },\n"
              "  \"SpeedType\": \"mmSec\",\n"
              "  \"Speed\": 100,\n"
              "  \"TermType\": \"FINE\",\n"
              "  \"TermValue\": 0,\n"
              "  \"LCBType\": \"TB\",\n"
              "  \"LCBValue\": 1,\n"
              "  \"PortType\": 1,\n"
              "  \"portNumber\": 2,\n"
              "  \"portValue\": \"OFF\"\n"
              "}");
}

TEST(RmiInstructions, PrettyTimeUsesTheShortest32BitDigits) {
    // Shortest digits that round-trip the 32-bit value. 1e13 switches to exponent form while 1e12
    // stays fixed with ".0"; 1e-6 stays fixed while 1.5e-7 uses an exponent. Negative zero keeps
    // its sign, and infinities and NaN become null.
    const std::vector<std::pair<float, const char*>> times = {
        {2.0f, "2.0"},
        {0.1f, "0.1"},
        {1e13f, "1e+13"},
        {1e12f, "1000000000000.0"},
        {1e-6f, "0.000001"},
        {1.5e-7f, "1.5e-7"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [time, text] : times) {
        EXPECT_EQ(
            pretty(Instruction{FrcWaitTime{.time = time}}),
            std::string("{\n  \"Instruction\": \"FRC_WaitTime\",\n  \"SequenceID\": null,\n  \"Time\": ") +
                text + "\n}")
            << text;
    }
}

TEST(RmiInstructions, ReplyTexts) {
    // A reply writes Instruction, ErrorID and SequenceID in that order. A default reply writes
    // zeros, and ResponsePacket passes error_id and packet_name through.
    const InstructionResponse r{FrcLinearMotionResponse{.error_id = 0, .sequence_id = 12}};
    EXPECT_EQ(ResponsePacket{r}.to_json_pretty(),
              "{\n  \"Instruction\": \"FRC_LinearMotion\",\n  \"ErrorID\": 0,\n  \"SequenceID\": 12\n}");
    EXPECT_EQ(json::write_compact(InstructionResponse{FrcCallResponse{}}.to_json()),
              R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":0})");
    const InstructionResponse e{FrcWaitDINResponse{.error_id = 2556957, .sequence_id = 4294967295u}};
    EXPECT_EQ(e.error_id(), 2556957u);
    EXPECT_EQ(e.sequence_id(), 4294967295u);
    EXPECT_EQ(ResponsePacket{e}.error_id(), 2556957u);
    EXPECT_EQ(ResponsePacket{e}.packet_name(), "FRC_WaitDIN");
}

// An input line and the kind index, error id and sequence id it must read as.
struct ReadCase {
    const char* input;
    std::size_t kind;
    uint32_t error_id;
    uint32_t sequence_id;
};

TEST(RmiInstructions, ReaderAcceptsEitherShapeMembersInAnyOrderAndSkipsOthers) {
    // The reader takes the members in any order and skips unknown ones, even nested or repeated
    // ones. Key names are case-sensitive, so "errorid" and "ErrorId" count as unknown. The tag may
    // be a packet name or a kind index. A three-element array [tag, error, sequence] is also
    // accepted.
    const std::vector<ReadCase> cases = {
        {R"({"Instruction":"FRC_LinearMotion","ErrorID":0,"SequenceID":12})", 6, 0, 12},
        {R"({"SequenceID":12,"Instruction":"FRC_LinearMotion","ErrorID":0})", 6, 0, 12},
        {R"({"ErrorID":0,"Extra":{"a":[1,{"b":null}]},"SequenceID":12,"Extra":1,"Instruction":"FRC_LinearMotion"})",
         6, 0, 12},
        {R"({"Instruction":"FRC_WaitDIN","ErrorID":4294967295,"SequenceID":0})", 0, 4294967295u, 0},
        {R"({"Instruction":15,"ErrorID":1,"SequenceID":2})", 15, 1, 2},
        {R"({"Instruction":5,"ErrorID":0,"SequenceID":3})", 5, 0, 3},
        {R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":3,"errorid":"x","ErrorId":-1})", 5, 0, 3},
        {R"(["FRC_WaitTime",0,3])", 3, 0, 3},
        {R"([13,2556957,4294967295])", 13, 2556957, 4294967295u},
    };
    for (const auto& c : cases) {
        auto r = read(c.input);
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().text();
        EXPECT_EQ(r->v.index(), c.kind) << c.input;
        EXPECT_EQ(r->error_id(), c.error_id) << c.input;
        EXPECT_EQ(r->sequence_id(), c.sequence_id) << c.input;
    }
    // For every kind, reading a line and writing it back gives the identical text.
    for_each_kind([](auto k) {
        const std::string line = std::string(R"({"Instruction":")") +
                                 std::string(kInstructionPacketNames[k]) + R"(","ErrorID":0,"SequenceID":1})";
        auto r = read(line);
        ASSERT_TRUE(r.has_value()) << line;
        EXPECT_EQ(r->v.index(), k);
        EXPECT_EQ(json::write_compact(r->to_json()), line);
    });
}

TEST(RmiInstructions, ReaderRefusals) {
    // The tag must be present once, match a packet name exactly or be an index from 0 to 15, and
    // be a string or an integer. FRC_Abort, which is not in the instruction table, is refused.
    // Each number must be an unsigned 32-bit integer without sign, fraction or exponent, so -0,
    // 0.0 and 1e2 fail. The known keys may not repeat, and SequenceID is required. Arrays need
    // exactly three elements.
    const std::vector<const char*> refused = {
        // the tag
        R"({"ErrorID":0,"SequenceID":1})",
        R"({"instruction":"FRC_Call","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","Instruction":"FRC_Call","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_LINEARMOTION","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_Call ","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_Abort","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":16,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":-1,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":1.0,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":true,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":null,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":["FRC_Call"],"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":{},"ErrorID":0,"SequenceID":1})",
        // the numbers
        R"({"Instruction":"FRC_Call","ErrorID":4294967296,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":-1,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":-0,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0.0,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":1e2,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":"0","SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":null,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":false,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":[0],"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":{}})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":null})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":1,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0})",
        R"({"Instruction":"FRC_Call","errorid":0,"SequenceID":1})",
        // other shapes
        "[]",
        R"(["FRC_WaitTime"])",
        R"(["FRC_WaitTime",0])",
        R"(["FRC_WaitTime",0,3,4])",
        R"(["FRC_WaitTime",-1,3])",
        R"([16,0,3])",
        R"("FRC_WaitTime")",
        "7",
        "true",
        "null",
    };
    for (const char* input : refused) EXPECT_FALSE(read(input).has_value()) << input;
}

TEST(RmiInstructions, RepliesInsideTheEnvelope) {
    // Whitespace after the value is allowed.
    auto r = ResponsePacket::from_json(R"({"Instruction":"FRC_JointRelative","ErrorID":7,"SequenceID":9} )");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<InstructionResponse>(r->v));
    EXPECT_EQ(r->packet_name(), "FRC_JointRelative");
    EXPECT_EQ(r->error_id(), 7u);
    EXPECT_EQ(std::get<InstructionResponse>(r->v).sequence_id(), 9u);

    // A line the command reader takes stays a command reply, even with an "Instruction" member.
    auto command = ResponsePacket::from_json(
        R"({"Command":"FRC_Reset","ErrorID":0,"Instruction":"FRC_Call","SequenceID":1})");
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(std::holds_alternative<CommandResponse>(command->v));

    for (const char* line :
         {R"({"Instruction":"FRC_Call","ErrorID":0})",
          R"({"Instruction":"FRC_Call","ErrorID":-1,"SequenceID":1})", R"(["FRC_Call",0])"}) {
        auto refused = ResponsePacket::from_json(line);
        ASSERT_FALSE(refused.has_value()) << line;
        EXPECT_EQ(refused.error().message, kNoFamilyMatched) << line;
        EXPECT_EQ(refused.error().line, 0u) << line;
    }
    // Non-space characters after the value are refused by the parser with "trailing characters".
    auto trailing = ResponsePacket::from_json(R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":1}x)");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().message, "trailing characters");
}

}  // namespace
