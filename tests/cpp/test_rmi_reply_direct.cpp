// The reply reader that reads plainly written replies straight from the text: it must give
// exactly what the tree reader gives, or decline; the line reader's results, errors included,
// must stay those of the tree reader for every line.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/fields.hpp"
#include "common/record_json.hpp"
#include "rmi/packets.hpp"

namespace kelvane::rmi {
namespace {

// Why the two readers' results differ, or empty when they agree. The direct reader's own
// result, when it has one, must equal the tree reader's too.
std::string mismatch(std::string_view line) {
    // Reads the same line three ways: through the JSON tree, through the line reader, and directly
    // from the text. The direct result may be an error, which here only means the direct reader
    // declined the line.
    const auto tree = ResponsePacket::from_json_tree(line);
    const auto full = ResponsePacket::from_json(line);
    const auto direct = ResponsePacket::from_json_direct(line);
    // Two packets match only if they hold the same family alternative and the same record inside
    // it, and also write the same JSON. The index checks keep two different records that happen to
    // write the same text from counting as equal.
    const auto same_packet = [](const ResponsePacket& a, const ResponsePacket& b) {
        if (a.v.index() != b.v.index()) return false;
        const bool same_kind = std::visit(
            [&](const auto& fa) {
                using F = std::remove_cvref_t<decltype(fa)>;
                // A NeverPacket has no inner record to compare, so a packet that holds one never
                // counts as the same as any other.
                if constexpr (std::is_same_v<F, NeverPacket>) {
                    return false;
                } else {
                    // The std::get cannot throw here, because the outer indices were found equal
                    // at the top of the lambda.
                    return fa.v.index() == std::get<F>(b.v).v.index();
                }
            },
            a.v);
        // Comparing what to_json writes covers every field value once the record types are known
        // to match.
        return same_kind && a.to_json() == b.to_json();
    };
    // Acceptance is compared first. Each refusing side's error text goes into the message, so a
    // failure shows why each reader decided as it did.
    if (tree.has_value() != full.has_value()) {
        return "tree " + (tree ? std::string("accepts") : "refuses: " + tree.error().text()) + ", line reader " +
               (full ? std::string("accepts") : "refuses: " + full.error().text());
    }
    // When both readers refuse, their errors must compare equal as well, not just both be
    // failures.
    if (!tree) {
        if (!(tree.error() == full.error())) return "errors differ: " + tree.error().text() + " | " + full.error().text();
    } else if (!same_packet(*tree, *full)) {
        return "packets differ: " + json::write_compact(tree->to_json()) + " | " + json::write_compact(full->to_json());
    }
    // A direct error is never a mismatch, because declining is always allowed. An accepted direct
    // result must come from a line the tree accepts, and must equal the tree's packet.
    if (direct) {
        if (!tree) return "direct accepts what the tree refuses: " + tree.error().text();
        if (!same_packet(*tree, *direct))
            return "direct differs: " + json::write_compact(tree->to_json()) + " | " +
                   json::write_compact(direct->to_json());
    }
    // An empty string means all three agree; the tests compare the result with "".
    return {};
}

// Every row: the line, and whether the direct reader takes it (a plain reply) or leaves it to
// the tree reader. Either way the line reader's result must be the tree reader's.
struct Row {
    // The whole wire line, passed unchanged to every reader.
    std::string line;
    // Whether from_json_direct must accept the line (true) or decline it (false).
    bool direct;
};

// A valid status reply whose members status_with rewrites one at a time.
const char* const kStatus =
    R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,)"
    R"("ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})";

// Replaces the value text of one member of kStatus, from after its colon up to the next comma or
// closing brace. The member must appear in kStatus. For example, ("ServoReady", "127") turns
// "ServoReady":1 into "ServoReady":127. A value holding a comma, such as 9,"Extra":1, adds members
// after the edited one.
std::string status_with(std::string_view member, std::string_view value) {
    std::string line = kStatus;
    const std::string key = "\"" + std::string(member) + "\":";
    const auto at = line.find(key) + key.size();
    // The value ends at the first comma or closing brace, so only flat values in kStatus can be
    // replaced.
    const auto end = line.find_first_of(",}", at);
    return line.replace(at, end - at, value);
}

// Puts the value text into the Speed member unchanged, so any number form, or a non-number,
// reaches the readers exactly as written.
std::string speed(std::string_view value) {
    return R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":5,"Speed":)" + std::string(value) + "}";
}

// A reply with two nested records, Configuration and Position, so nested reading is covered by the
// typical rows.
const std::string kCartesian =
    R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":123456,)"
    R"("Configuration":{"UToolNumber":1,"UFrameNumber":1,"Front":1,"Up":1,"Left":0,"Flip":0,)"
    R"("Turn4":0,"Turn5":0,"Turn6":0},"Position":{"X":500.25,"Y":-120.5,"Z":300.0,"W":180.0,)"
    R"("P":0.0,"R":-90.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},"Group":1})";

TEST(DirectReplyReader, AgreesWithTheTreeReaderOnTypicalAndTrickyLines) {
    const std::vector<Row> rows = {
        // Typical replies of each family.
        {kStatus, true},
        {std::string(kStatus) + "\r\n", true},
        {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":9,"MinorVersion":40})", true},
        {R"({"Communication":"FRC_Disconnect","ErrorID":0})", true},
        {R"({"Communication":"FRC_Terminate"})", true},
        {R"({"Communication":"FRC_SystemFault","SequenceID":12})", true},
        {R"({"Instruction":"FRC_LinearMotion","ErrorID":0,"SequenceID":41})", true},
        {R"({"Instruction":"FRC_WaitTime","ErrorID":2556929,"SequenceID":4294967295})", true},
        {kCartesian, true},
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":7,"JointAngle":{"J1":1.5,"J2":-2,"J3":0,)"
         R"("J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":1e-3},"Group":1})",
         true},
        {R"({"Command":"FRC_ReadError","ErrorID":2556929,"Count":1,"ErrorData":"SRVO-001 Operator panel E-stop"})",
         true},
        {R"({"Command":"FRC_GetUFrameUTool","UFrameNumber":2,"UToolNumber":3,"ErrorID":0,"Group":null})", true},
        {R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":65535,"PortValue":1})", true},
        {R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-32768,"Configuration":)"
         R"({"UToolNumber":1,"UFrameNumber":1,"Front":-128,"Up":127,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,)"
         R"("Turn6":0},"Position":{"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"Ext1":0,"Ext2":0,"Ext3":0}})",
         true},
        {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1})", true},
        {R"({"Command":"FRC_Abort","ErrorID":0})", true},
        // Members reordered after the tag, whitespace anywhere the syntax allows it.
        {R"({"Command":"FRC_GetStatus","NumberUFrame":9,"NumberUTool":10,"SingleStepMode":0,"ProgramStatus":0,)"
         R"("RMIMotionStatus":0,"TPMode":0,"ServoReady":1,"ErrorID":0})",
         true},
        {" \t{ \"Command\" :\r\n\"FRC_ReadTCPSpeed\" ,\"ErrorID\"\t:\t0 , \"TimeTag\":1,\"Speed\": 2.5 }\r\n \t", true},
        // Signed char, 16- and 32-bit ranges: the edges, and one past them.
        {status_with("ServoReady", "127"), true},
        {status_with("ServoReady", "-128"), true},
        {status_with("ServoReady", "128"), false},
        {status_with("ServoReady", "-129"), false},
        {status_with("ErrorID", "4294967295"), true},
        {status_with("ErrorID", "4294967296"), false},
        {status_with("ErrorID", "18446744073709551615"), false},
        {status_with("ErrorID", "18446744073709551616"), false},
        {status_with("ErrorID", "-1"), false},
        {status_with("ErrorID", "-0"), false},
        {status_with("ErrorID", "1.0"), false},
        {status_with("ErrorID", "1e2"), false},
        {status_with("ErrorID", "01"), false},
        {status_with("ErrorID", "null"), false},
        {status_with("ErrorID", "true"), false},
        {status_with("ErrorID", "\"0\""), false},
        {status_with("ServoReady", "-9223372036854775808"), false},
        {status_with("ServoReady", "-9223372036854775809"), false},
        // Floats: every text form, each converted as the tree reader converts it.
        {speed("0"), true},
        {speed("-0"), true},
        {speed("-0.0"), true},
        {speed("0.1"), true},
        {speed("1E+2"), true},
        {speed("1e-0"), true},
        {speed("16777217"), true},
        {speed("-16777217"), true},
        {speed("9007199254740993"), true},
        {speed("18446744073709551615"), true},
        {speed("18446744073709551616"), true},
        {speed("-9223372036854775809"), true},
        {speed("123456789012345678901234567890"), true},
        {speed("3.4028235e38"), true},
        {speed("3.4028236e38"), true},
        {speed("1e39"), true},
        {speed("-1e39"), true},
        {speed("1.4e-45"), true},
        {speed("7e-46"), true},
        {speed("1e-400"), true},
        {speed("-1e-400"), true},
        {speed("0e99999999999"), true},
        {speed("1e99999999999"), false},
        {speed("1e400"), false},
        {speed("1."), false},
        {speed(".5"), false},
        {speed("-"), false},
        {speed("1e"), false},
        {speed("null"), false},
        {speed("[1]"), false},
        // Repeated, unknown and missing members.
        {std::string(kStatus).insert(1, R"("ErrorID":1,)"), false},
        {status_with("NumberUFrame", R"(9,"ErrorID":1)"), false},
        {status_with("NumberUFrame", R"(9,"Command":"FRC_GetStatus")"), false},
        {status_with("NumberUFrame", R"(9,"Command":"FRC_Abort")"), false},
        {status_with("NumberUFrame", R"(9,"Extra":1)"), false},
        {status_with("NumberUFrame", R"(9,"Communication":"FRC_Terminate")"), false},
        {R"({"Command":"FRC_GetStatus","ErrorID":0})", false},
        {R"({"Communication":"FRC_Terminate","ErrorID":0})", false},
        {R"({"Command":"FRC_Reset"})", false},
        // The tag elsewhere than first, in another form, or unknown.
        {R"({"ErrorID":7,"Command":"FRC_Reset"})", false},
        {R"({"Command":19,"ErrorID":7})", false},
        {R"({"Command":"FRC_Nothing","ErrorID":7})", false},
        {R"({"Communication":"FRC_GetStatus","ErrorID":7})", false},
        {R"({"Command":"FRC_Abort","Communication":"FRC_SystemFault","SequenceID":1})", false},
        // Escapes and non-ASCII, in keys, tags and values.
        {R"({"Command":"FRC_Get\u0053tatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,)"
         R"("ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})",
         false},
        {R"({"Command":"FRC_Reset","Error\u0049D":7})", false},
        {R"({"Command":"FRC_ReadError","ErrorID":1,"ErrorData":"a\"b\\c\n"})", false},
        {"{\"Command\":\"FRC_ReadError\",\"ErrorID\":1,\"ErrorData\":\"caf\xc3\xa9\"}", false},
        {"{\"Command\":\"FRC_ReadError\",\"ErrorID\":1,\"ErrorData\":\"caf\xc3\"}", false},
        {"{\"Command\":\"FRC_ReadError\",\"ErrorID\":1,\"ErrorData\":\"tab\there\"}", false},
        {"{\"Command\":\"FRC_ReadError\",\"ErrorID\":1,\"ErrorData\":\"del\x7f\"}", true},
        {"{\"Command\":\"FRC_ReadError\",\"ErrorID\":1,\"ErrorData\":\"lone\x80\"}", false},
        {"{\"Command\":\"FRC_ReadError\",\"ErrorID\":1,\"ErrorData\":\"\x1f\"}", false},
        // Nested records in array form, with unknown or missing members.
        {R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":[1,2,3,4,5,6]})", false},
        {R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":{"x":1,"y":2,"z":3,"w":4,"p":5,"r":6}})",
         true},
        {R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":{"x":1,"y":2,"z":3,"w":4,"p":5,"r":6,"q":0}})",
         false},
        {R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":{"x":1,"y":2,"z":3,"w":4,"p":5}})",
         false},
        {R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":{"x":1,"y":2,"z":3,"w":4,"p":5,"r":6,"r":6}})",
         false},
        // Trailing text, broken syntax, other values.
        {std::string(kStatus) + " x", false},
        {std::string(kStatus) + "}", false},
        {std::string(kStatus) + std::string("\0", 1), false},
        {std::string(kStatus).insert(std::string(kStatus).size() - 1, ","), false},
        {std::string(kStatus).substr(0, std::string(kStatus).size() - 1), false},
        {R"({"Command":"FRC_Reset","ErrorID":7,})", false},
        {R"({"Command":"FRC_Reset" "ErrorID":7})", false},
        {R"({"Command":"FRC_Reset","ErrorID" 7})", false},
        {R"({"Command":"FRC_Reset","ErrorID":7 8})", false},
        {R"({"Command":"FRC_Reset","ErrorID":truex})", false},
        {R"(["FRC_Reset",7])", false},
        {"", false},
        {"{}", false},
        {"   ", false},
        {"null", false},
    };
    // Counts the rows marked for direct reading, for the summary line only.
    std::size_t direct = 0;
    for (const auto& row : rows) {
        // Every row, including those the direct reader declines, must show no disagreement. The
        // line is streamed so a failure names its input.
        EXPECT_EQ(mismatch(row.line), "") << row.line;
        // Pins exactly which rows are read directly. A direct reader that declines a plain reply
        // fails here, even though mismatch would allow it.
        EXPECT_EQ(ResponsePacket::from_json_direct(row.line).has_value(), row.direct) << row.line;
        direct += row.direct ? 1 : 0;
    }
    // Printed with printf so the summary shows in the test output next to gtest's own lines.
    std::printf("[ rows     ] %zu lines, %zu read directly\n", rows.size(), direct);
}

TEST(DirectReplyReader, ReadsTheTypicalReplyToTheSameValues) {
    // Checks that the direct reader puts values into the right fields, not only that it agrees
    // with the tree reader.
    const auto r = ResponsePacket::from_json_direct(kStatus);
    ASSERT_TRUE(r);
    const auto& status = std::get<FrcGetStatusResponse>(std::get<CommandResponse>(r->v).v);
    EXPECT_EQ(status.servo_ready, 1);
    EXPECT_EQ(status.number_utool, 10);
    EXPECT_EQ(status.number_uframe, 9);

    // 0.0f == -0.0f is true, so signbit is what shows that "-0" kept its sign.
    const auto s = ResponsePacket::from_json_direct(speed("-0"));
    ASSERT_TRUE(s);
    const float value = std::get<FrcReadTCPSpeedResponse>(std::get<CommandResponse>(s->v).v).speed;
    EXPECT_TRUE(value == 0.0f && std::signbit(value));
}

// ---- differential fuzzing: valid replies of every record, mutated, through both readers ----

using Rng = std::mt19937_64;

// Returns an index in [0, n) by taking the generator's value modulo n; n must not be zero.
std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// Declared ahead because vary_value recurses into record fields through vary, and vary calls
// vary_value.
template <class T>
void vary(T& v, Rng& rng);

template <class T>
void vary_value(T& v, Rng& rng) {
    if constexpr (std::is_same_v<T, bool>) {
        // The low bit of one draw decides the bool.
        v = (rng() & 1) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        using L = std::numeric_limits<T>;
        // The type's edges. For uint8_t these are 0, 1, 255, 0 and 127. One draw in three instead
        // takes a raw 64-bit value cut down to T.
        const T edges[] = {T(0), T(1), L::max(), L::min(), static_cast<T>(L::max() / 2)};
        v = rng() % 3 == 0 ? static_cast<T>(rng()) : edges[pick(rng, std::size(edges))];
    } else if constexpr (std::is_same_v<T, float>) {
        const float edges[] = {0.0f, -0.0f, 1.5f, -90.0f, 500.25f, 0.1f, std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                               1e-7f, 16777216.0f, -123456.79f};
        // One draw in three is a masked random bit pattern; the rest come from the edge list of
        // zeros, extremes, denormals and values near float precision limits.
        v = rng() % 3 == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(rng()) & 0x7f7fffffu)
                           : edges[pick(rng, std::size(edges))];
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Covers the empty string, a quote and a backslash, a two-byte UTF-8 character and control
        // characters, all of which the writer must escape or carry through.
        const char* texts[] = {"", "SRVO-001 Operator panel E-stop", "a \"quoted\" \\ text", "caf\xc3\xa9",
                               "tab\tline\n", "x"};
        v = texts[pick(rng, std::size(texts))];
    } else if constexpr (fields::IsEnum<T>) {
        // Only declared members are chosen, so every varied enum still writes a value the readers
        // know.
        v = fields::Enum<T>::members[pick(rng, fields::Enum<T>::members.size())].value;
    } else if constexpr (fields::IsRecord<T>) {
        // Records recurse field by field through vary, so optional fields inside nested records
        // are also sometimes left empty.
        fields::for_each_field<T>([&](const auto& f) { vary(f.get(v), rng); });
    }
}

template <class T>
void vary(T& v, Rng& rng) {
    // An optional is emptied one time in three. Otherwise it gets a fresh varied value, because
    // its old value may be empty.
    if constexpr (fields::is_optional_v<T>) {
        if (rng() % 3 == 0) {
            v.reset();
        } else {
            typename T::value_type inner{};
            vary_value(inner, rng);
            v = std::move(inner);
        }
    } else {
        vary_value(v, rng);
    }
}

// The wire lines of every reply record: its default record (in `plain`, which the direct reader
// must take) and varied ones.
template <class U>
void add_lines(std::vector<std::string>& plain, std::vector<std::string>& lines, Rng& rng) {
    using V = decltype(U::v);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using R = std::variant_alternative_t<I, V>;
                // The default record of alternative I, written through the packet's own to_json.
                // That line is both a plain line and the first of this record's lines.
                plain.push_back(json::write_compact(ResponsePacket{U{V(std::in_place_index<I>)}}.to_json()));
                lines.push_back(plain.back());
                // Six varied records per alternative, each from a fresh default.
                for (int k = 0; k < 6; ++k) {
                    R r{};
                    vary_value(r, rng);
                    lines.push_back(
                        json::write_compact(ResponsePacket{U{V(std::in_place_index<I>, std::move(r))}}.to_json()));
                }
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Replacement number texts: integer type edges and one past them, float limits and underflow, and
// forms JSON forbids, such as leading zeros, a bare dot or a missing exponent.
const char* const kNumbers[] = {
    "0", "-0", "1", "-1", "127", "128", "-128", "-129", "255", "256", "32767", "32768", "-32768", "-32769",
    "65535", "65536", "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
    "123456789012345678901234567890", "16777217", "9007199254740993", "1e2", "1E+2", "1e-2", "0.5", "-0.0",
    "1.0", "3.4028235e38", "3.4028236e38", "1e39", "1e-46", "1.4e-45", "7e-46", "1e400", "1e-400", "2.5e-45",
    "00", "01", "1.", ".5", "-", "1e", "1e+", "0e99999999999", "1e99999999999", "null", "true", "\"1\""};

// The last entry is a pointer to a single NUL byte, so it reads as an empty C string; mutate turns
// an empty insert into one NUL byte.
const char* const kInserts[] = {
    ",\"Extra\":1", ",\"ErrorID\":0", ",\"Group\":1", ",\"Command\":\"FRC_Abort\"", ",\"Communication\":\"FRC_Terminate\"",
    " ", "\t", "\r\n", "\\u0041", "\\", "\"", ",", ":", "{", "}", "[", "]", "-", "0", "e5", ".5", "null",
    "{}", "[]", "\xc3\xa9", "\x80", "\xff", std::string_view("\0", 1).data()};

// Bytes that matter to JSON syntax or number and literal parsing; sizeof kBytes - 1 leaves out the
// terminating NUL.
const char kBytes[] = "{}[]\",:\\-.eE+019 \t\r\nntfu";

std::string mutate(std::string s, Rng& rng) {
    // Mostly one change, so that many lines stay replies and their values are compared.
    const int rounds = rng() % 2 == 0 ? 1 : 2 + static_cast<int>(pick(rng, 2));
    for (int k = 0; k < rounds; ++k) {
        // at can equal the size, so an insertion can append at the end. Cases that overwrite or
        // delete check at < size.
        const std::size_t at = s.empty() ? 0 : pick(rng, s.size() + 1);
        // Nine choices: number replacement (cases 4 and 5) and member removal or repetition (cases
        // 7 and 8) each get two of them, so they come twice as often.
        switch (pick(rng, 9)) {
            case 0:  // any byte
                if (at < s.size()) s[at] = static_cast<char>(rng());
                break;
            case 1:  // a byte of the syntax
                if (at < s.size()) s[at] = kBytes[pick(rng, sizeof kBytes - 1)];
                break;
            case 2: {  // an insertion
                const std::string_view text = kInserts[pick(rng, std::size(kInserts))];
                // An empty view becomes one NUL byte. This is how the last kInserts entry inserts
                // a NUL at all.
                s.insert(at, text.empty() ? std::string(1, '\0') : std::string(text));
                break;
            }
            case 3:  // a deletion
                // Removes 1 to 3 bytes; erase stops at the string's end.
                if (at < s.size()) s.erase(at, 1 + pick(rng, 3));
                break;
            case 4:
            case 5: {  // a number replaced by another
                std::vector<std::size_t> starts;
                for (std::size_t i = 0; i < s.size(); ++i) {
                    // A start is a digit or minus not preceded by a number character. In
                    // "TimeTag":123456, only the 1 after the colon starts a number.
                    const bool numeric = (s[i] >= '0' && s[i] <= '9') || s[i] == '-';
                    const bool before = i > 0 && ((s[i - 1] >= '0' && s[i - 1] <= '9') || s[i - 1] == '-' ||
                                                  s[i - 1] == '.' || s[i - 1] == 'e' || s[i - 1] == 'E' ||
                                                  s[i - 1] == '+');
                    if (numeric && !before) starts.push_back(i);
                }
                if (starts.empty()) break;
                const std::size_t from = starts[pick(rng, starts.size())];
                std::size_t to = from;
                while (to < s.size() && std::string_view("0123456789-+.eE").find(s[to]) != std::string_view::npos) ++to;
                s.replace(from, to - from, kNumbers[pick(rng, std::size(kNumbers))]);
                break;
            }
            case 7:
            case 8: {  // a member removed, or repeated after itself
                std::vector<std::size_t> members;
                // Positions of each comma followed by a quote, so the first member after the
                // opening brace is never chosen and the tag stays first.
                for (auto i = s.find(",\""); i != std::string::npos; i = s.find(",\"", i + 1)) members.push_back(i);
                if (members.empty()) break;
                const std::size_t from = members[pick(rng, members.size())];
                // The member ends at the next comma or closing brace. If neither is found, npos is
                // clamped to the line's end.
                const std::size_t to = std::min(s.size(), s.find_first_of(",}", from + 1));
                // Skipped when the member's span holds an opening brace, because cutting there
                // would split a nested record rather than remove a member.
                if (s[to - 1] == '{' || s.find('{', from) < to) break;  // not across a nested record's brace
                // Either the member is removed, or a copy is placed right after it, which gives a
                // repeated key.
                if (pick(rng, 2) == 0)
                    s.erase(from, to - from);
                else
                    s.insert(to, s.substr(from, to - from));
                break;
            }
            case 6: {  // a piece of the line repeated elsewhere
                if (s.empty()) break;
                // from is below the size, so the length is between 1 and the smaller of 24 and the
                // bytes left from there.
                const std::size_t from = pick(rng, s.size());
                const std::size_t len = 1 + pick(rng, std::min<std::size_t>(24, s.size() - from));
                s.insert(at, s.substr(from, len));
                break;
            }
        }
    }
    return s;
}

TEST(DirectReplyReader, AgreesWithTheTreeReaderOnMutatedRepliesOfEveryRecord) {
    // A fixed seed makes every run produce the same mutated lines, so a failure can be reproduced.
    Rng rng(0x6b656c76616e65ULL);
    std::vector<std::string> plain;
    std::vector<std::string> lines;
    // All three reply families, each expanded over every record it holds.
    add_lines<CommunicationResponse>(plain, lines, rng);
    add_lines<CommandResponse>(plain, lines, rng);
    add_lines<InstructionResponse>(plain, lines, rng);
    // Every record's plain reply is read directly: no record is left to the tree reader.
    for (const auto& line : plain) EXPECT_TRUE(ResponsePacket::from_json_direct(line)) << line;

    // inputs, direct and accepted feed only the summary; failures decides the test.
    std::size_t inputs = 0, direct = 0, accepted = 0, failures = 0;
    const auto check = [&](const std::string& line) {
        ++inputs;
        if (ResponsePacket::from_json_direct(line)) ++direct;
        if (ResponsePacket::from_json_tree(line)) ++accepted;
        // Every mismatch is counted, but only the first ten are reported, to keep the output
        // readable.
        if (auto why = mismatch(line); !why.empty() && ++failures <= 10) ADD_FAILURE() << why << "\n  line: " << line;
    };
    for (const auto& line : lines) {
        check(line);
        // Each mutant starts from the unmutated line, so changes never pile up past one call's
        // rounds.
        for (int k = 0; k < 2500; ++k) check(mutate(line, rng));
    }
    // Fails on any mismatch, including those past the ten reported.
    EXPECT_EQ(failures, 0u);
    std::printf("[ mutated  ] %zu lines from %zu replies: %zu read by the tree reader, %zu directly, %zu mismatches\n",
                inputs, lines.size(), accepted, direct, failures);
}

}  // namespace
}  // namespace kelvane::rmi
