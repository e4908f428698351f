// The 200-byte alarm record of ASG variables, its time record and severity code: codec and text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/proto/asg/value.hpp"

namespace kelvane::hmi::asg {

enum class AlarmSeverity : int16_t {
    None = 128,
    Warning = 0,
    PauseLocal = 2,
    PauseGlobal = 34,
    StopLocal = 6,
    StopGlobal = 38,
    ServoAlarm = 54,
    AbortLocal = 11,
    AbortGlobal = 43,
    ServoAlarm2 = 58,
    SystemAlarm = 123,
};

// The member of a code, or nothing for a code outside the table.
std::optional<AlarmSeverity> severity_from_code(int16_t code);
std::string_view member_name(AlarmSeverity v);

struct TimeData {
    int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    friend bool operator==(const TimeData&, const TimeData&) = default;
};

struct AlarmData {
    int16_t id = 0, number = 0, cause_id = 0, cause_cnt = 0;
    AlarmSeverity severity = AlarmSeverity::Warning;
    TimeData time;
    std::string msg, cause_msg, severity_msg;
    friend bool operator==(const AlarmData&, const AlarmData&) = default;
};

inline constexpr size_t kAlarmLen = 200;
inline constexpr size_t kTimeLen = 12;
inline constexpr size_t kAlarmTextLen = 80;
inline constexpr size_t kSeverityTextLen = 18;

Decoded<TimeData> unpack_time(ByteView bytes);
Decoded<AlarmData> unpack_alarm(ByteView bytes);
// Exactly 200 bytes; texts cut by bytes to their widths, the rest zero.
std::vector<uint8_t> encode_alarm(const AlarmData& alarm);

std::string time_text(const TimeData& t);
std::string alarm_text(const AlarmData& a);

template <>
struct Wireable<TimeData> {
    static Decoded<TimeData> unpack(ByteView b) { return unpack_time(b); }
    static constexpr size_t kPartialBound = kTimeLen;
};
template <>
struct Wireable<AlarmData> {
    static Decoded<AlarmData> unpack(ByteView b) { return unpack_alarm(b); }
    static constexpr size_t kPartialBound = kImageLen;
};

}  // namespace kelvane::hmi::asg
