// Table-driven JSON form of records: member order, omissions, flags, flattening, and the
// strict reader's rules on replies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "common/record_json.hpp"
#include "rmi/proto/member_structs.hpp"

namespace {

using namespace kelvane;
using namespace kelvane::rmi;
using record_json::Codec;
using record_json::read_record;

// A small owner that exercises every kind of member the tables know.
struct Owner {
    // The members cover eight kinds the field tables handle: plain integer, optional integer,
    // flag, optional enum, enum, optional flattened block, flattened block and nested record.
    uint16_t number = 0;
    std::optional<uint8_t> group;
    bool rtsa = false;
    std::optional<OnOff> coord;
    SpeedType speed_type = SpeedType::MMSec;
    std::optional<LocalConditionBlock> lcb;
    OffsetRegisterNumbers orn;
    Position pos;
};

}  // namespace

namespace kelvane::fields {
template <>
struct Record<Owner> {
    static constexpr std::string_view name = "Owner";
    // Entry order is member order in the written JSON, and the second string is the JSON key, as
    // the expected texts show; kOnFlag writes a true bool as "ON" and leaves a false one out, and
    // kFlatten splices the block's own members into this object instead of nesting them.
    static constexpr auto fields = std::make_tuple(
        field("number", "Number", &Owner::number), field("group", "Group", &Owner::group),
        field("rtsa", "RTSA", &Owner::rtsa, kOnFlag), field("coord", "Coord", &Owner::coord),
        field("speed_type", "SpeedType", &Owner::speed_type), field("lcb", "LCB", &Owner::lcb, kFlatten),
        field("orn", "ORN", &Owner::orn, kFlatten), field("pos", "Position", &Owner::pos));
};
}  // namespace kelvane::fields

namespace {

// Compact text has no spaces, so expected texts compare byte for byte.
std::string wire(const Owner& o) { return json::write_compact(Codec<Owner>::write(o)); }

TEST(RecordJson, AbsentOptionalsAndFalseFlagsAreLeftOut) {
    // A default Owner has no group, coord or lcb and a false rtsa, and ORN adds nothing while its
    // members are unset, so only Number, SpeedType and the nested Position appear.
    Owner o;
    EXPECT_EQ(wire(o),
              R"({"Number":0,"SpeedType":"mmSec","Position":{"X":0.0,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,)"
              R"("Ext1":0.0,"Ext2":0.0,"Ext3":0.0}})");
}

TEST(RecordJson, PresentMembersInTableOrderWithFlattenedBlocks) {
    Owner o;
    o.number = 7;
    o.group = 1;
    o.rtsa = true;
    o.coord = OnOff::OFF;
    o.speed_type = SpeedType::TimeSec;
    o.lcb = LocalConditionBlock{LcbType::TA, 100, PortType::ROUT, 5, OnOff::ON};
    o.orn.tool_offset = 3;
    // Setting offset to zero still writes it, so presence rather than value decides; the flattened
    // keys follow the block's own table, OffsetPRNumber before ToolOffsetPRNumber.
    o.orn.offset = 0;
    // The float 0.1 is widened to double when written, so its full double digits appear; NaN,
    // which JSON cannot hold, becomes null, and whole numbers keep a .0.
    o.pos.x = 0.1f;
    o.pos.y = NAN;
    o.pos.z = 90;
    EXPECT_EQ(wire(o),
              R"({"Number":7,"Group":1,"RTSA":"ON","Coord":"OFF","SpeedType":"Time","LCBType":"TA","LCBValue":100,)"
              R"("PortType":2,"portNumber":5,"portValue":"ON","OffsetPRNumber":0,"ToolOffsetPRNumber":3,)"
              R"("Position":{"X":0.10000000149011612,"Y":null,"Z":90.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,)"
              R"("Ext2":0.0,"Ext3":0.0}})");
}

TEST(RecordJson, PrettyTextUses32BitDigits) {
    // pretty_text writes the shortest digits that give the float back, so 123456789.0f, stored as
    // 123456792, prints as 123456790.0; very large and very small values switch to exponent form,
    // while 1e-6 still prints as a decimal.
    JointAngles ja{0.1f, 90, 123456789.0f, 1e13f, 1e-7f, 1e-6f, NAN, 0, 0};
    EXPECT_EQ(record_json::pretty_text(ja),
              "{\n  \"J1\": 0.1,\n  \"J2\": 90.0,\n  \"J3\": 123456790.0,\n  \"J4\": 1e+13,\n  \"J5\": 1e-7,\n"
              "  \"J6\": 0.000001,\n  \"J7\": null,\n  \"J8\": 0.0,\n  \"J9\": 0.0\n}");
}

// Every text here is expected to be valid JSON, so a failure comes from read_record's rules, not
// from parsing.
template <class R>
std::expected<R, json::Error> read_text(std::string_view text) {
    auto v = json::parse_complete(text);
    EXPECT_TRUE(v.has_value()) << text;
    return read_record<R>(*v);
}

TEST(RecordJson, ReaderTakesAnyOrderSkipsUnknownAndWidensIntegers) {
    // Members come in shuffled order beside an unknown member holding nested values; 255 and -128
    // sit at the ends of u8 and i8 and must read without error.
    auto c = read_text<Configuration>(
        R"({"Turn6":3,"Extra":[1,{"a":2}],"UToolNumber":255,"UFrameNumber":0,"Front":-1,"Up":1,)"
        R"("Left":0,"Flip":-128,"Turn4":127,"Turn5":0})");
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->u_tool_number, 255);
    EXPECT_EQ(c->front, -1);
    EXPECT_EQ(c->flip, -128);
    EXPECT_EQ(c->turn6, 3);
    // Integer and exponent JSON numbers are accepted for float members, 100 and 1e3 reading as
    // 100.0f and 1000.0f.
    auto p = read_text<Position>(R"({"X":100,"Y":-2.5,"Z":1e3,"W":0,"P":0,"R":0,"Ext1":0,"Ext2":0,"Ext3":0})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->x, 100.0f);
    EXPECT_EQ(p->z, 1000.0f);
}

struct BadRecord {
    const char* text;
    const char* message;
};

// Test lists and failure reports show a case by its expected message; gtest's default printer
// would show the raw bytes of the two pointers, which change with every build and which some
// CMake versions make part of the CTest name.
void PrintTo(const BadRecord& record, std::ostream* os) {
    *os << record.message;
}

class ConfigurationReaderRefuses : public testing::TestWithParam<BadRecord> {};

// Names each case after its expected message, so the name is the same in every build and
// ctest -R can pick one; runs of anything but ASCII letters and digits become one '_',
// as test names allow nothing else.
std::string case_name(std::string_view message) {
    std::string name;
    for (char ch : message) {
        // Letters and digits are tested by explicit ASCII ranges, not locale functions; a leading
        // run of other characters is dropped because name is still empty, and later runs collapse
        // to one underscore.
        bool alnum = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        if (alnum)
            name += ch;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    // A message ending in a backquote would otherwise leave a trailing underscore: "missing field
    // `Front`" becomes missing_field_Front.
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

TEST_P(ConfigurationReaderRefuses, WithTheReferenceMessage) {
    auto c = read_text<Configuration>(GetParam().text);
    // Only the error's message member is compared, not text().
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationReaderRefuses,
    testing::Values(
        BadRecord{R"({"UToolNumber":256,"Front":0,"UFrameNumber":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0})",
                  "invalid value: integer `256`, expected u8"},
        BadRecord{R"({"UToolNumber":1,"Front":1.0,"UFrameNumber":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0})",
                  "invalid type: floating point `1.0`, expected i8"},
        BadRecord{R"({"UToolNumber":1,"Front":0,"UFrameNumber":0,"Up":0,"Left":0,"Flip":0,"Turn4":-129,"Turn5":0,"Turn6":0})",
                  "invalid value: integer `-129`, expected i8"},
        BadRecord{R"({"UToolNumber":1,"UToolNumber":1,"Front":0})", "duplicate field `UToolNumber`"},
        BadRecord{R"({"UToolNumber":1,"UFrameNumber":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0})",
                  "missing field `Front`"},
        BadRecord{R"("x")", "invalid type: string \"x\", expected struct Configuration"}),
    [](const testing::TestParamInfo<BadRecord>& info) { return case_name(info.param.message); });

// Position takes capitalised keys and FrameData lowercase ones, and neither accepts the other's
// case.
TEST(RecordJson, ReaderMatchesKeysByExactCase) {
    EXPECT_FALSE(read_text<Position>(R"({"x":1,"y":0,"z":0,"w":0,"p":0,"r":0,"Ext1":0,"Ext2":0,"Ext3":0})"));
    EXPECT_FALSE(read_text<FrameData>(R"({"X":1,"Y":0,"Z":0,"W":0,"P":0,"R":0})"));
    EXPECT_TRUE(read_text<FrameData>(R"({"x":1,"y":0,"z":0,"w":0,"p":0,"r":0})"));
}

TEST(RecordJson, JointAnglesNeedAllNineOnce) {
    // A tenth member J10 is skipped as unknown, eight members are too few, and null is refused for
    // a float.
    EXPECT_TRUE(read_text<JointAngles>(
        R"({"J1":10,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":0,"J10":5})"));
    EXPECT_FALSE(read_text<JointAngles>(R"({"J1":10,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0})"));
    EXPECT_FALSE(read_text<JointAngles>(
        R"({"J1":null,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":0})"));
}

// The "JointAngle" member of a reply: all nine keys exactly once, any JSON number for each.
TEST(RecordJson, JointAnglesReaderTable) {
    // rest fills J2 to J9 with J9 at -1.5, so each readable row also proves J9 was read.
    const std::string rest = R"("J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":-1.5)";
    const struct {
        std::string text;
        const char* error;  // nullptr: reads, with J1 holding `j1`
        float j1;
    } cases[] = {
        {"{\"J1\":10," + rest + "}", nullptr, 10.0f},
        {"{\"J1\":0.1," + rest + "}", nullptr, 0.1f},
        {"{\"J1\":-7," + rest + ",\"J10\":5,\"j1\":\"x\"}", nullptr, -7.0f},
        {"{" + rest + ",\"J1\":1e3}", nullptr, 1000.0f},
        {"{\"J1\":1e39," + rest + "}", nullptr, std::numeric_limits<float>::infinity()},
        {"{\"J1\":1,\"J1\":2," + rest + "}", "duplicate field `J1`", 0},
        {"{\"J1\":null," + rest + "}", "invalid type: null, expected f32", 0},
        {"{\"J1\":\"1\"," + rest + "}", "invalid type: string \"1\", expected f32", 0},
        {"{\"J1\":true," + rest + "}", "invalid type: boolean `true`, expected f32", 0},
        {R"({"J1":0,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0})", "missing field `J9`", 0},
        {"{\"j1\":0," + rest + "}", "missing field `J1`", 0},
        {"5", "invalid type: integer `5`, expected struct JointAngles", 0},
    };
    // A lowercase j1 holding a string is skipped as an unknown key, J1 may come after the others,
    // and 1e39, beyond float range, reads as infinity rather than failing; a lowercase j1 alone
    // leaves J1 missing.
    for (const auto& c : cases) {
        auto ja = read_text<JointAngles>(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(ja.has_value()) << c.text << ": " << ja.error().text();
            EXPECT_EQ(ja->j1, c.j1) << c.text;
            EXPECT_EQ(ja->j9, -1.5f) << c.text;
        } else {
            ASSERT_FALSE(ja.has_value()) << c.text;
            EXPECT_EQ(ja.error().message, c.error) << c.text;
        }
    }
}

TEST(RecordJson, ArrayFormReadsFieldsByPosition) {
    // The array form maps elements to members in table order, so the sixth element is r.
    auto f = read_text<FrameData>("[1,2,3,4,5,6]");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->r, 6.0f);
    // Too short and too long arrays fail with different messages, the first naming the record and
    // the second giving only the expected count.
    auto short_form = read_text<FrameData>("[1,2]");
    ASSERT_FALSE(short_form.has_value());
    EXPECT_EQ(short_form.error().message, "invalid length 2, expected struct FrameData with 6 elements");
    auto long_form = read_text<FrameData>("[1,2,3,4,5,6,7]");
    ASSERT_FALSE(long_form.has_value());
    EXPECT_EQ(long_form.error().message, "invalid length 7, expected 6 elements in sequence");
}

}  // namespace
