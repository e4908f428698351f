// Joint-angle conversions of the member records.
#include "rmi/proto/member_structs.hpp"

namespace kelvane::rmi {

JointAngles JointAngles::new9(JointFormat format, const JointTemplate& tpl, const std::array<float, 9>& values) {
    return from_array(convert_from(JointFormat::FanucDeg, format, tpl, values));
}

JointAngles JointAngles::converted(JointFormat target, JointFormat source, const JointTemplate& tpl) const {
    return from_array(convert_from(target, source, tpl, as_array()));
}

// Same convention on both sides, so only the unit step applies.
JointAngles JointAngles::to_deg(const JointTemplate& tpl) const {
    return converted(JointFormat::FanucDeg, JointFormat::FanucRad, tpl);
}

JointAngles JointAngles::to_rad(const JointTemplate& tpl) const {
    return converted(JointFormat::FanucRad, JointFormat::FanucDeg, tpl);
}

}  // namespace kelvane::rmi
