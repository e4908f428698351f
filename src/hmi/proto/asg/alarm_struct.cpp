// Decoding, encoding and text of the alarm record and its time record.
#include "hmi/proto/asg/alarm_struct.hpp"

#include <array>

#include "hmi/proto/asg/record_io.hpp"

namespace kelvane::hmi::asg {

namespace {

// This one table serves both severity_from_code and member_name. A severity member missing here is
// rejected on decode as malformed and shows as "?" in text. The codes are not in numeric order, so
// lookup is a scan, not an index.
constexpr std::array<std::pair<AlarmSeverity, std::string_view>, 11> kSeverities = {{
    {AlarmSeverity::None, "None"},
    {AlarmSeverity::Warning, "Warning"},
    {AlarmSeverity::PauseLocal, "PauseLocal"},
    {AlarmSeverity::PauseGlobal, "PauseGlobal"},
    {AlarmSeverity::StopLocal, "StopLocal"},
    {AlarmSeverity::StopGlobal, "StopGlobal"},
    {AlarmSeverity::ServoAlarm, "ServoAlarm"},
    {AlarmSeverity::AbortLocal, "AbortLocal"},
    {AlarmSeverity::AbortGlobal, "AbortGlobal"},
    {AlarmSeverity::ServoAlarm2, "ServoAlarm2"},
    {AlarmSeverity::SystemAlarm, "SystemAlarm"},
}};

// Reads the six int16 fields in order, 6 × 2 = 12 bytes, which is kTimeLen. The && chain stops at
// the first field that cannot be read.
bool read_time(RecordReader& in, TimeData& t) {
    return in.i16(t.year) && in.i16(t.month) && in.i16(t.day) && in.i16(t.hour) && in.i16(t.minute) &&
           in.i16(t.second);
}

}  // namespace

// A code with no table entry, such as 1, gives nullopt, and unpack_alarm turns that into
// MalformedResponse.
std::optional<AlarmSeverity> severity_from_code(int16_t code) {
    for (const auto& [sev, name] : kSeverities)
        if (static_cast<int16_t>(sev) == code) return sev;
    return std::nullopt;
}

std::string_view member_name(AlarmSeverity v) {
    for (const auto& [sev, name] : kSeverities)
        if (sev == v) return name;
    return "?";
}

Decoded<TimeData> unpack_time(ByteView bytes) {
    TimeData t;
    RecordReader in(bytes);
    if (!read_time(in, t)) return std::unexpected(HmiError::malformed_response());
    // The consumed length reported is the fixed kTimeLen, not the reader's position.
    return std::pair{t, kTimeLen};
}

Decoded<AlarmData> unpack_alarm(ByteView bytes) {
    AlarmData a;
    RecordReader in(bytes);
    int16_t code = 0;
    // The first five int16 fields take 10 bytes, and the severity code is the fifth. It is read
    // into a plain int16 first, so an unknown code can be rejected before it is stored.
    if (!(in.i16(a.id) && in.i16(a.number) && in.i16(a.cause_id) && in.i16(a.cause_cnt) && in.i16(code)))
        return std::unexpected(HmiError::malformed_response());
    const auto severity = severity_from_code(code);
    if (!severity) return std::unexpected(HmiError::malformed_response());
    a.severity = *severity;
    // The two texts and the 18-byte severity text follow the 12-byte time. The encoder writes
    // those texts 80 bytes wide, giving 10 + 12 + 80 + 80 + 18 = 200, which is kAlarmLen.
    if (!(read_time(in, a.time) && in.string(a.msg) && in.string(a.cause_msg) &&
          in.short_text(kSeverityTextLen, a.severity_msg)))
        return std::unexpected(HmiError::malformed_response());
    return std::pair{std::move(a), kAlarmLen};
}

std::vector<uint8_t> encode_alarm(const AlarmData& a) {
    RecordWriter out;
    // These are the same eleven int16 values in the same order unpack_alarm reads them, with the
    // severity written as its numeric code.
    for (int16_t v : {a.id, a.number, a.cause_id, a.cause_cnt, static_cast<int16_t>(a.severity), a.time.year,
                      a.time.month, a.time.day, a.time.hour, a.time.minute, a.time.second})
        out.i16(v);
    out.text(a.msg, kAlarmTextLen);
    out.text(a.cause_msg, kAlarmTextLen);
    out.text(a.severity_msg, kSeverityTextLen);
    return std::move(out).bytes();
}

std::string time_text(const TimeData& t) {
    return TextForm("TimeData")
        .add("year", t.year)
        .add("month", t.month)
        .add("day", t.day)
        .add("hour", t.hour)
        .add("minute", t.minute)
        .add("second", t.second)
        .done();
}

// The severity appears by member name, and the time appears as its own nested TimeData text.
std::string alarm_text(const AlarmData& a) {
    return TextForm("AlarmData")
        .add("id", a.id)
        .add("number", a.number)
        .add("cause_id", a.cause_id)
        .add("cause_cnt", a.cause_cnt)
        .add("severity", member_name(a.severity))
        .add("time", time_text(a.time))
        .add("msg", std::string_view(a.msg))
        .add("cause_msg", std::string_view(a.cause_msg))
        .add("severity_msg", std::string_view(a.severity_msg))
        .done();
}

}  // namespace kelvane::hmi::asg
