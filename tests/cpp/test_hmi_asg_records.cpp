// Tests of the alarm and program status record codecs: fields, severity and state codes, short
// buffers with their log events, text fields, encoding and text forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmi/proto/asg/alarm_struct.hpp"
#include "hmi/proto/asg/prog_status.hpp"
#include "log_capture.hpp"

namespace kelvane::hmi::asg {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores the value little-endian. The cast to uint16_t before the shift makes negative values give
// their two's complement high byte.
void put_i16(Bytes& b, size_t at, int16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
// Copies the text bytes without a terminator; the zero-filled buffer provides the zero after short
// texts.
void put_text(Bytes& b, size_t at, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) b[at + i] = static_cast<uint8_t>(s[i]);
}

// Four 16-bit ids fill bytes 0..7, the severity sits at 8 and six time words fill 10..21. An
// 80-byte message starts at 22, an 80-byte cause text at 102 and an 18-byte severity text at 182,
// for 200 bytes.
Bytes alarm_bytes(int16_t severity) {
    Bytes b(200, 0);
    for (int16_t i = 0; i < 4; ++i) put_i16(b, 2 * i, static_cast<int16_t>(i + 1));
    put_i16(b, 8, severity);
    const int16_t time[] = {2024, 5, 6, 7, 8, 9};
    for (size_t i = 0; i < 6; ++i) put_i16(b, 10 + 2 * i, time[i]);
    put_text(b, 22, "SRVO-001 Operator panel E-stop");
    put_text(b, 102, "cause");
    put_text(b, 182, "STOP.G");
    return b;
}

// A 16-byte name fills bytes 0..15, a signed line number sits at 16 and an unsigned state at 18. A
// parent name starts at 20, for 36 bytes.
Bytes program_bytes(uint16_t state) {
    Bytes b(36, 0);
    put_text(b, 0, "MAIN\0zz");
    put_i16(b, 16, 42);
    put_i16(b, 18, static_cast<int16_t>(state));
    put_text(b, 20, "PARENT");
    return b;
}

// Result of run_logged: whether the call reported failure, and the stderr lines captured while it
// ran.
struct Logged {
    bool failed;
    std::vector<std::string> lines;
};

// Runs f with logging reset to ERROR and stderr captured; f returns true when the decode under
// test failed.
template <class F>
Logged run_logged(F&& f) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Error);
    testing::StderrCapture cap;
    const bool failed = f();
    return {failed, cap.stop()};
}

// True only when a single line contains every part; parts spread over several lines do not count.
bool has_all(const std::vector<std::string>& lines, const std::vector<std::string_view>& parts) {
    for (const auto& l : lines) {
        bool all = true;
        for (auto p : parts) all &= l.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

TEST(HmiAsgAlarm, DecodesEveryField) {
    const auto d = unpack_alarm(alarm_bytes(6));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->second, 200u);
    const AlarmData& a = d->first;
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(a.number, 2);
    EXPECT_EQ(a.cause_id, 3);
    EXPECT_EQ(a.cause_cnt, 4);
    // Severity code 6 decodes as StopLocal, and code 128 decodes as None further down.
    EXPECT_EQ(a.severity, AlarmSeverity::StopLocal);
    EXPECT_EQ(a.time, (TimeData{2024, 5, 6, 7, 8, 9}));
    EXPECT_EQ(a.msg, "SRVO-001 Operator panel E-stop");
    EXPECT_EQ(a.cause_msg, "cause");
    EXPECT_EQ(a.severity_msg, "STOP.G");
    EXPECT_EQ(member_name(a.severity), "StopLocal");
    EXPECT_EQ(unpack_alarm(alarm_bytes(128))->first.severity, AlarmSeverity::None);

    // Filling each text field to its full width shows that no terminator is required: msg comes
    // back as 80 characters and severity_msg as 18. The 30 extra bytes past 200 are ignored.
    Bytes full = alarm_bytes(0);
    for (size_t i = 22; i < 102; ++i) full[i] = 'm';
    for (size_t i = 182; i < 200; ++i) full[i] = 's';
    full.resize(230, 'x');
    const auto f = unpack_alarm(full);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first.msg, std::string(80, 'm'));
    EXPECT_EQ(f->first.severity_msg, std::string(18, 's'));
    EXPECT_EQ(f->second, 200u);
}

TEST(HmiAsgAlarm, MalformedBuffers) {
    struct Row {
        std::string name;
        Bytes bytes;
        std::vector<std::string_view> logged;  // empty: nothing logged
    };
    const auto cut = [](size_t n) {
        Bytes b = alarm_bytes(6);
        b.resize(n);
        return b;
    };
    // Severities 1 and -6 are unknown codes and fail with nothing logged. 199 bytes leave 17 of
    // the 18-byte severity text and log a partial unpack. 181 and 101 bytes each leave 79 of an
    // 80-byte text. 21 bytes leave 1 byte for the last time word.
    const Row rows[] = {
        {"severity 1", alarm_bytes(1), {}},
        {"negative severity", alarm_bytes(-6), {}},
        {"199 bytes", cut(199), {"cannot partial unpack", "view_size=18", "src_len=17", "start_offset=0"}},
        {"181 bytes", cut(181), {"expected at least 80 bytes for String", "got=79"}},
        {"101 bytes", cut(101), {"expected at least 80 bytes for String", "got=79"}},
        {"21 bytes", cut(21), {"expected at least 2 bytes for i16", "got=1"}},
    };
    for (const auto& row : rows) {
        const auto r = run_logged([&] { return !unpack_alarm(row.bytes); });
        EXPECT_TRUE(r.failed) << row.name;
        if (row.logged.empty()) {
            EXPECT_TRUE(r.lines.empty()) << row.name;
        } else {
            EXPECT_TRUE(has_all(r.lines, row.logged)) << row.name;
        }
    }
}

TEST(HmiAsgAlarm, EncodingAndText) {
    Bytes expected = alarm_bytes(6);
    // Re-encoding a decoded sample reproduces its bytes exactly, because all text padding in the
    // sample is already zero.
    EXPECT_EQ(encode_alarm(unpack_alarm(expected)->first), expected);

    AlarmData a;
    a.msg = std::string(100, 'a');
    // Ten two-byte characters; cutting them to the 18-byte field ends on a character boundary,
    // after nine characters.
    a.severity_msg = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 20 bytes
    const auto bytes = encode_alarm(a);
    ASSERT_EQ(bytes.size(), 200u);
    const auto back = unpack_alarm(bytes);
    ASSERT_TRUE(back);
    // Texts longer than their field are cut to its width, so 100 characters become 80.
    EXPECT_EQ(back->first.msg, std::string(80, 'a'));
    EXPECT_EQ(back->first.severity_msg, a.severity_msg.substr(0, 18));

    EXPECT_EQ(alarm_text(unpack_alarm(alarm_bytes(6))->first),
              "AlarmData { id: 1, number: 2, cause_id: 3, cause_cnt: 4, severity: StopLocal, time: TimeData { "
              "year: 2024, month: 5, day: 6, hour: 7, minute: 8, second: 9 }, msg: SRVO-001 Operator panel "
              "E-stop, cause_msg: cause, severity_msg: STOP.G }");
}

TEST(HmiAsgAlarm, SeverityCodes) {
    const std::pair<int16_t, std::string_view> rows[] = {
        {128, "None"},       {0, "Warning"},     {2, "PauseLocal"},  {34, "PauseGlobal"},
        {6, "StopLocal"},    {38, "StopGlobal"}, {54, "ServoAlarm"}, {11, "AbortLocal"},
        {43, "AbortGlobal"}, {58, "ServoAlarm2"}, {123, "SystemAlarm"},
    };
    // Every code in the table maps to a severity whose member_name matches.
    for (const auto& [code, name] : rows) {
        const auto sev = severity_from_code(code);
        ASSERT_TRUE(sev) << code;
        EXPECT_EQ(member_name(*sev), name);
    }
    // Codes between or outside the known ones, including negatives and 200, give no severity.
    for (int16_t code : {1, 3, 127, -1, 200}) EXPECT_FALSE(severity_from_code(code)) << code;
}

TEST(HmiAsgProgram, DecodesAndRefuses) {
    const auto d = unpack_program(program_bytes(2));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->second, 36u);
    // The name stops at its first zero byte, giving "MAIN", and state code 2 decodes as Running.
    EXPECT_EQ(d->first, (ProgramStatus{"MAIN", 42, ProgramState::Running, "PARENT"}));

    // A 40-byte record filled with 'n' shows that the name uses all 16 bytes without a terminator.
    // Bytes 36..39 are ignored, and state 1 decodes as Paused.
    Bytes full(40, 'n');
    put_i16(full, 16, 0);
    put_i16(full, 18, 1);
    const auto f = unpack_program(full);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first.name, std::string(16, 'n'));
    EXPECT_EQ(f->first.state, ProgramState::Paused);

    struct Row {
        std::string name;
        Bytes bytes;
        std::vector<std::string_view> logged;
    };
    const auto cut = [](size_t n) {
        Bytes b = program_bytes(2);
        b.resize(n);
        return b;
    };
    // State 3 is unknown and fails with nothing logged. 35 bytes cut the parent name, 19 bytes cut
    // the state and 17 bytes cut the line number. 15 bytes cut the name itself, which is logged as
    // a partial unpack.
    const Row rows[] = {
        {"state 3", program_bytes(3), {}},
        {"35 bytes", cut(35), {"cannot partial unpack", "view_size=16", "src_len=15", "start_offset=0"}},
        {"19 bytes", cut(19), {"expected at least 2 bytes for u16", "got=1"}},
        {"17 bytes", cut(17), {"expected at least 2 bytes for i16", "got=1"}},
        {"15 bytes", cut(15), {"cannot partial unpack", "src_len=15"}},
    };
    for (const auto& row : rows) {
        const auto r = run_logged([&] { return !unpack_program(row.bytes); });
        EXPECT_TRUE(r.failed) << row.name;
        if (row.logged.empty())
            EXPECT_TRUE(r.lines.empty()) << row.name;
        else
            EXPECT_TRUE(has_all(r.lines, row.logged)) << row.name;
    }
}

TEST(HmiAsgProgram, PartialEncodingAndText) {
    ExtRespBody body;
    body.payload = program_bytes(2);
    body.payload.resize(34);
    // reply is built before the edit below, while the partial decode builds a new Message from the
    // edited body.
    const Message reply{Header{}, body};
    // The payload lands at record offset 2: the state comes from payload bytes 16 and 17.
    put_i16(body.payload, 16, 1);
    // With start offset 2, payload byte 16 sits at record byte 18, which is the state. The name at
    // record bytes 0..15 is not covered by the payload and comes back empty.
    const auto partial = from_message<ProgramStatus>(Message{Header{}, body}, 2, 34);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->name, "");
    EXPECT_EQ(partial->state, ProgramState::Paused);
    // Asking for 35 instead of 34 with the same 34-byte payload makes the decode fail.
    const auto r = run_logged([&] { return !from_message<ProgramStatus>(reply, 2, 35); });
    EXPECT_TRUE(r.failed);

    // The 20-character name is cut to the 16-byte field when encoded.
    ProgramStatus s{std::string(20, 'p'), -3, ProgramState::Aborted, "UP"};
    const auto bytes = encode_program(s);
    ASSERT_EQ(bytes.size(), 36u);
    EXPECT_EQ(unpack_program(bytes)->first.name, std::string(16, 'p'));
    EXPECT_EQ(encode_program(unpack_program(program_bytes(2))->first), ([] {
                  Bytes b = program_bytes(2);
                  for (size_t i = 5; i < 7; ++i) b[i] = 0;  // bytes after the name's zero are not kept
                  return b;
              }()));
    // The text form prints both names as decoded and the state by name.
    EXPECT_EQ(program_text(unpack_program(program_bytes(2))->first),
              "ProgramStatus { name: MAIN, line_number: 42, state: Running, parent_name: PARENT }");
}

}  // namespace
}  // namespace kelvane::hmi::asg
