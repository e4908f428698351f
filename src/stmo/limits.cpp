// Joint movement limits: interpolation, text forms and the JSON writer and reader.
#include "stmo/limits.hpp"

#include <algorithm>
#include <cmath>

#include "common/float_text.hpp"

namespace kelvane::stmo {

namespace {

// Spacing of the threshold tables as a fraction of vmax: entry i holds the limit at (i + 1) × 5 %
// of vmax, so entry 0 is 5 % and entry 19 is 100 %.
constexpr double kStep = 0.05;

// Reads table `t` at speed fraction `f`. NaN comes back as NaN, anything up to 5 % gets entry 0
// unchanged, and between 5 % and 100 % the two neighbouring entries are blended linearly.
double lookup(const std::array<float, kThresholdEntries>& t, double f) {
    if (std::isnan(f)) return f;
    if (f <= kStep) return t[0];
    const double last = t[19], before = t[18];
    // Beyond 100 % the slope of the last two entries is carried on: with t[18] = 9, t[19] = 10 and
    // f = 1.1 the result is 10 + 0.1 × 1 / 0.05 = 12.
    if (f > 1.0) return last + (f - 1.0) * (last - before) / kStep;
    // x is the fractional table index: f = 0.125 gives x = 1.5, so i = 1 and the result lies
    // halfway between t[1] and t[2]. The cap at 18 keeps i + 1 in range at f = 1.0, where x = 19
    // and the blend lands exactly on t[19].
    const double x = f / kStep - 1.0;
    const size_t i = std::min<size_t>(static_cast<size_t>(std::floor(x)), 18);
    const double lo = t[i], hi = t[i + 1];
    return lo + (x - static_cast<double>(i)) * (hi - lo);
}

}  // namespace

// Speed becomes a fraction of vmax, which is 0 and so reads entry 0 when vmax is not positive.
// Payload becomes a fraction of max_payload_kg clamped to 0..1, or stays 0 and uses the no-payload
// table alone when max_payload_kg is not positive. Example: a = 10, b = 6 and payload 5 of 10 kg
// give 10 + 0.5 × (6 − 10) = 8.
double AxisMotionConstraint::calculate(double tcp_speed, double payload, double vmax, double max_payload_kg) const {
    const double f = vmax > 0 ? tcp_speed / vmax : 0.0;
    double p = 0.0;
    if (max_payload_kg > 0) {
        p = payload / max_payload_kg;
        if (p < 0) p = 0;
        if (p > 1) p = 1;
    }
    const double a = lookup(no_payload, f);
    const double b = lookup(max_payload, f);
    return a + p * (b - a);
}

std::string AxisMotionConstraint::display() const {
    return "AxisMotionConstraint(no_payload: " + text::list(no_payload) + ", max_payload: " +
           text::list(max_payload) + ")";
}

std::string AxisMotionConstraint::debug() const {
    return "AxisMotionConstraint { no_payload: " + text::list(no_payload) + ", max_payload: " +
           text::list(max_payload) + " }";
}

std::string JointMovementLimit::display() const {
    return "JointMovementLimit(velocity: " + velocity.display() + ", acceleration: " + acceleration.display() +
           ", jerk: " + jerk.display() + ")";
}

std::string JointMovementLimit::debug() const {
    return "JointMovementLimit { velocity: " + velocity.debug() + ", acceleration: " + acceleration.debug() +
           ", jerk: " + jerk.debug() + " }";
}

// Axis 1 maps to slot 0, and limit_type 0, 1 and 2 map to velocity, acceleration and jerk. Axis 0,
// an axis above nine or a type above 2 changes nothing. inter_check_time is not kept, and once
// vmax is non-zero later responses never change it.
bool JointMovementLimits::accept(const ThresholdTableResponsePacket& r) {
    if (r.axis_number < 1 || r.axis_number > joints.size() || r.limit_type > 2) return false;
    auto& slot = joints[r.axis_number - 1];
    if (!slot) slot = JointMovementLimit{};
    AxisMotionConstraint* targets[] = {&slot->velocity, &slot->acceleration, &slot->jerk};
    targets[r.limit_type]->no_payload = r.no_payload;
    targets[r.limit_type]->max_payload = r.max_payload;
    if (vmax == 0) vmax = r.vmax;
    return true;
}

// Slots are printed in their debug form and empty ones are skipped, so a printed limit does not
// show which axis it belongs to.
std::string JointMovementLimits::display() const {
    std::string out = "JointMovementLimits(vmax: " + std::to_string(vmax) + ", joints: [";
    bool first = true;
    for (const auto& slot : joints) {
        if (!slot) continue;
        if (!first) out += ", ";
        first = false;
        out += slot->debug();
    }
    out += "])";
    return out;
}

namespace {

void write_table(std::string& out, const std::array<float, kThresholdEntries>& t) {
    out += '[';
    for (size_t i = 0; i < t.size(); ++i) {
        if (i != 0) out += ',';
        json::append_f32_pretty(out, t[i]);
    }
    out += ']';
}

void write_constraint(std::string& out, const AxisMotionConstraint& c) {
    out += "{\"no_payload\":";
    write_table(out, c.no_payload);
    out += ",\"max_payload\":";
    write_table(out, c.max_payload);
    out += '}';
}

}  // namespace

// All nine slots are written, empty ones as null, so each limit keeps its axis position when
// from_json reads it back.
std::string JointMovementLimits::as_json() const {
    std::string out = "{\"vmax\":" + std::to_string(vmax) + ",\"joints\":[";
    for (size_t i = 0; i < joints.size(); ++i) {
        if (i != 0) out += ',';
        if (!joints[i]) {
            out += "null";
            continue;
        }
        out += "{\"velocity\":";
        write_constraint(out, joints[i]->velocity);
        out += ",\"acceleration\":";
        write_constraint(out, joints[i]->acceleration);
        out += ",\"jerk\":";
        write_constraint(out, joints[i]->jerk);
        out += '}';
    }
    out += "]}";
    return out;
}

namespace {

using json::Error;
using json::Value;
using Result = std::expected<void, Error>;

// A fault found in `v` gets the position where a reader of the text would have stopped.
std::unexpected<Error> at(Error e, const Value& v, std::string_view text) {
    return std::unexpected(json::locate(std::move(e), text, json::stop_offset(v)));
}

// A non-array is reported where the value stops, and a wrong count at the array's end. A bad
// element is reported at that element, and the elements before it are already written into `out`.
Result read_table(const Value& v, std::array<float, kThresholdEntries>& out, std::string_view text) {
    if (!v.is_array()) return at(json::invalid_type(v, "an array of length 20"), v, text);
    const auto& items = v.get_array();
    if (items.size() != kThresholdEntries)
        return std::unexpected(
            json::locate(json::invalid_length(items.size(), "an array of length 20"), text, v.end()));
    for (size_t i = 0; i < items.size(); ++i) {
        auto f = json::as_f32(items[i]);
        if (!f) return at(std::move(f.error()), items[i], text);
        out[i] = *f;
    }
    return {};
}

// Missing or repeated members of an object are reported where the object ends.
template <class Fill>
Result read_record(const Value& v, std::string_view record, std::span<const json::StructField> fields,
                   std::string_view text, Fill&& fill) {
    auto r = json::read_struct(v, record, fields, fill);
    if (!r && r.error().line == 0) {
        const size_t offset = v.is_object() || v.is_array() ? v.end() : json::stop_offset(v);
        return std::unexpected(json::locate(std::move(r.error()), text, offset));
    }
    return r;
}

Result read_constraint(const Value& v, AxisMotionConstraint& out, std::string_view text) {
    static constexpr json::StructField fields[] = {{"no_payload"}, {"max_payload"}};
    // The member index follows `fields`: 0 fills no_payload, 1 fills max_payload.
    return read_record(v, "AxisMotionConstraint", fields, text, [&](size_t i, const Value& m) {
        return read_table(m, i == 0 ? out.no_payload : out.max_payload, text);
    });
}

Result read_limit(const Value& v, JointMovementLimit& out, std::string_view text) {
    static constexpr json::StructField fields[] = {{"velocity"}, {"acceleration"}, {"jerk"}};
    return read_record(v, "JointMovementLimit", fields, text, [&](size_t i, const Value& m) {
        AxisMotionConstraint* targets[] = {&out.velocity, &out.acceleration, &out.jerk};
        return read_constraint(m, *targets[i], text);
    });
}

// Exactly nine entries are required. A null entry leaves its slot empty, and each limit is read
// into a fresh zeroed value before it is stored.
Result read_slots(const Value& v, std::array<std::optional<JointMovementLimit>, 9>& out, std::string_view text) {
    if (!v.is_array()) return at(json::invalid_type(v, "an array of length 9"), v, text);
    const auto& items = v.get_array();
    if (items.size() != out.size())
        return std::unexpected(json::locate(json::invalid_length(items.size(), "an array of length 9"), text, v.end()));
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_null()) continue;
        JointMovementLimit limit;
        if (auto r = read_limit(items[i], limit, text); !r) return r;
        out[i] = limit;
    }
    return {};
}

}  // namespace

// Text that does not parse fails with the parser's own error. Otherwise member 0 is vmax, read as
// an unsigned 32-bit number, and member 1 is the nine slots; any failure discards the partly
// filled result.
std::expected<JointMovementLimits, json::Error> JointMovementLimits::from_json(std::string_view text) {
    auto parsed = json::parse_complete(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    JointMovementLimits out;
    static constexpr json::StructField fields[] = {{"vmax"}, {"joints"}};
    auto r = read_record(*parsed, "JointMovementLimits", fields, text, [&](size_t i, const Value& m) -> Result {
        if (i == 1) return read_slots(m, out.joints, text);
        auto n = json::as_u32(m);
        if (!n) return at(std::move(n.error()), m, text);
        out.vmax = *n;
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace kelvane::stmo
