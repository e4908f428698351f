// Dispatch of ASG element decoding and encoding over the element kinds.
#include "hmi/proto/asg/asg_codec.hpp"

#include "hmi/proto/asg/record_io.hpp"

namespace kelvane::hmi::asg {

namespace {

// Calls f with a value of the element type of `tag` (the value itself is not used).
template <class F>
auto with_element_type(AsgTag tag, F&& f) {
    // There is no default case. Program breaks to the return after the switch, so every path
    // returns a value, and a tag value outside the named ones also decodes as a ProgramStatus.
    switch (tag) {
        case AsgTag::Integer: return f(int32_t{});
        case AsgTag::Short: return f(int16_t{});
        case AsgTag::Byte: return f(int8_t{});
        case AsgTag::Real: return f(float{});
        case AsgTag::Bool: return f(bool{});
        case AsgTag::String: return f(std::string{});
        case AsgTag::Position: return f(PositionData{});
        case AsgTag::Alarm: return f(AlarmData{});
        case AsgTag::Program: break;
    }
    return f(ProgramStatus{});
}

// Emplaced rather than converted: GCC 12 warns falsely about a moved-from variant with a string.
template <class T>
AsgValue make_value(T&& v) {
    AsgValue out;
    // The alternative is chosen by the decayed type, so a const or reference T still selects the
    // matching variant member.
    out.v.template emplace<std::remove_cvref_t<T>>(std::forward<T>(v));
    return out;
}

}  // namespace

std::expected<AsgValue, HmiError> decode_element(AsgTag tag, const Message& reply, uint16_t start, uint16_t length) {
    // The generic lambda is instantiated once per element type, so each tag reaches from_message
    // with its own type. A decode error is passed through unchanged.
    return with_element_type(tag, [&](auto sample) -> std::expected<AsgValue, HmiError> {
        using T = decltype(sample);
        auto value = from_message<T>(reply, start, length);
        if (!value) return std::unexpected(value.error());
        return make_value<T>(std::move(*value));
    });
}

std::expected<std::vector<AsgValue>, HmiError> decode_elements(AsgTag tag, const Message& reply, uint16_t start,
                                                               uint16_t length, size_t count) {
    return with_element_type(tag, [&](auto sample) -> std::expected<std::vector<AsgValue>, HmiError> {
        using T = decltype(sample);
        auto items = many_from_message<T>(reply, start, length, count);
        if (!items) return std::unexpected(items.error());
        std::vector<AsgValue> values;
        values.reserve(items->size());
        // Each item is converted to T explicitly before it is wrapped, so the variant always holds
        // exactly the tag's element type.
        for (auto&& item : *items) values.push_back(make_value<T>(T(std::move(item))));
        return values;
    });
}

std::vector<uint8_t> encode_element(const AsgValue& value) {
    struct Encoder {
        // The low 16 bits are written first, then the high 16 bits. For example, 0x00012345
        // becomes the words 0x2345 and then 0x0001.
        std::vector<uint8_t> word32(uint32_t v) const {
            RecordWriter out;
            out.u16(static_cast<uint16_t>(v));
            out.u16(static_cast<uint16_t>(v >> 16));
            return std::move(out).bytes();
        }
        std::vector<uint8_t> operator()(int32_t v) const { return word32(static_cast<uint32_t>(v)); }
        // The cast through int32_t keeps the sign. For example, -2 becomes 0xFFFFFFFE, which is
        // written as the words 0xFFFE and then 0xFFFF.
        std::vector<uint8_t> operator()(int16_t v) const { return word32(static_cast<uint32_t>(int32_t{v})); }
        std::vector<uint8_t> operator()(int8_t v) const { return word32(static_cast<uint32_t>(int32_t{v})); }
        // A float is written as its raw bits, not converted to an integer. For example, 1.0f is
        // 0x3F800000, giving the words 0x0000 and then 0x3F80.
        std::vector<uint8_t> operator()(float v) const { return word32(std::bit_cast<uint32_t>(v)); }
        std::vector<uint8_t> operator()(bool v) const { return word32(v ? 1 : 0); }
        std::vector<uint8_t> operator()(const std::string& v) const {
            RecordWriter out;
            out.text(v, kStringLen);
            return std::move(out).bytes();
        }
        std::vector<uint8_t> operator()(const PositionData& v) const { return encode_position(v); }
        std::vector<uint8_t> operator()(const AlarmData& v) const { return encode_alarm(v); }
        std::vector<uint8_t> operator()(const ProgramStatus& v) const { return encode_program(v); }
    };
    // std::visit calls the overload that matches the alternative the value holds, so each kind
    // gets its fixed-size image.
    return std::visit(Encoder{}, value.v);
}

}  // namespace kelvane::hmi::asg
