// Feature gates: each failure text, the order in which gates and entries are checked, and
// the single-gate checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmi/errors.hpp"
#include "rmi/options.hpp"

namespace kelvane::rmi {
namespace {

using enum SoftwareOptions;

// One gate check: a packet name, its top-level keys, the controller's major version, the installed
// options, and the expected failure text.
struct GateCase {
    const char* what;
    std::string packet;
    std::vector<std::string_view> keys;  // top-level keys; the packet name is appended
    std::uint8_t major;
    std::vector<SoftwareOptions> options;
    const char* failure;  // nullptr: passes
};

// The packet name is appended to the names, so a packet named like a gated field meets that
// field's gates. The result is returned as "pass" or the failure text, so a single comparison
// checks both outcomes.
std::string run(const GateCase& c) {
    std::vector<std::string_view> names = c.keys;
    names.push_back(c.packet);
    auto r = validate_feature_gates(c.packet, names, c.major, c.options);
    return r ? std::string("pass") : r.error().text();
}

// Only the first failure is reported. ALIM is checked before ALIMREG and MROT whatever the key
// order. The version is checked before the option, and the option before a required field. Field
// gates come before the packet's own gate. In the PortType row, LCBType's need for portNumber is
// what is reported. Names compare by exact case, and repeated options change nothing.
TEST(FeatureGates, ChecksInTableOrderAndReportsTheFirstFailure) {
    const GateCase cases[] = {
        {"no gated key", "FRC_LinearMotion", {"Instruction", "SequenceID", "Configuration", "Speed"}, 1, {}, nullptr},
        {"version before option", "FRC_LinearMotion", {"Instruction", "ALIM"}, 4, {R921},
         "ALIM: Requires major version 5 or higher"},
        {"option missing", "FRC_LinearMotion", {"Instruction", "ALIM"}, 5, {}, "ALIM: Missing software option 'R921'"},
        {"ALIM with option", "FRC_LinearMotion", {"Instruction", "ALIM"}, 5, {R921}, nullptr},
        {"ALIM on a later version", "FRC_LinearMotion", {"Instruction", "ALIM"}, 9, {R806, R921}, nullptr},
        {"ALIMREG", "FRC_LinearMotion", {"Instruction", "ALIMREG"}, 4, {}, "ALIMREG: Requires major version 5 or higher"},
        {"ALIM before ALIMREG whatever the key order", "FRC_LinearMotion", {"Instruction", "ALIMREG", "ALIM"}, 5, {},
         "ALIM: Missing software option 'R921'"},
        {"ALIM reported, MROT not", "FRC_LinearMotion", {"Instruction", "MROT", "ALIM"}, 5, {},
         "ALIM: Missing software option 'R921'"},
        {"MROT needs WristJoint", "FRC_LinearMotion", {"Instruction", "MROT"}, 9, {R640},
         "MROT: Field 'WristJoint' is missing, required by 'unknown'"},
        {"MROT option before field", "FRC_LinearMotion", {"Instruction", "MROT"}, 9, {},
         "MROT: Missing software option 'R640'"},
        {"MROT complete", "FRC_LinearMotion", {"Instruction", "WristJoint", "MROT"}, 9, {R640}, nullptr},
        {"WristJoint alone", "FRC_LinearMotion", {"Instruction", "WristJoint"}, 1, {}, nullptr},
        {"LCBType alone", "FRC_LinearMotion", {"Instruction", "LCBType"}, 9, {},
         "LCBType: Field 'LCBValue' is missing, required by 'unknown'"},
        {"portValue alone", "FRC_LinearMotion", {"Instruction", "portValue"}, 9, {},
         "portValue: Field 'LCBType' is missing, required by 'unknown'"},
        {"PortType with two others", "FRC_LinearMotion", {"Instruction", "PortType", "LCBType", "LCBValue"}, 9, {},
         "LCBType: Field 'portNumber' is missing, required by 'unknown'"},
        {"whole local condition block", "FRC_LinearMotion",
         {"Instruction", "LCBType", "LCBValue", "PortType", "portNumber", "portValue"}, 1, {}, nullptr},
        {"tool offset on version 3", "FRC_LinearMotion", {"Instruction", "ToolOffsetPRNumber"}, 3, {},
         "ToolOffsetPRNumber: Requires major version 4 or higher"},
        {"tool offset on version 4", "FRC_LinearMotion", {"Instruction", "ToolOffsetPRNumber"}, 4, {}, nullptr},
        {"call on version 3", "FRC_Call", {"Instruction", "SequenceID", "ProgramName"}, 3, {},
         "FRC_Call: Requires major version 4 or higher"},
        {"call on version 4", "FRC_Call", {"Instruction", "SequenceID", "ProgramName"}, 4, {}, nullptr},
        {"field gates before the packet gate", "FRC_Call", {"Instruction", "ALIM"}, 3, {},
         "ALIM: Requires major version 5 or higher"},
        {"letter case matters", "FRC_LinearMotion", {"Instruction", "alim", "mrot", "lcbtype", "toolOffsetPRNumber"},
         0, {}, nullptr},
        {"letter case of the packet name", "frc_call", {"Instruction"}, 0, {}, nullptr},
        {"repeated options", "FRC_LinearMotion", {"Instruction", "ALIM"}, 5, {R921, R921, R640}, nullptr},
    };
    // A null failure means the row must pass; what labels the row in the failure output.
    for (const auto& c : cases) EXPECT_EQ(run(c), c.failure ? c.failure : "pass") << c.what;
}

// Each gate kind is validated on its own under the name "X", with major version 7, option R792 and
// the names A and B. MinMajorVersion passes when the major is at least the minimum. RequiredOption
// passes when the option is installed. RequiredField fails when the name is absent, and
// IncompatibleField fails when it is present, so an empty list fails only the first of these.
TEST(FeatureGates, SingleGateChecks) {
    using G = FeatureGates;
    const std::vector<SoftwareOptions> options = {R792};
    const std::vector<std::string_view> names = {"A", "B"};
    const std::vector<std::string_view> none;
    struct Case {
        G gate;
        // A pointer, so several rows can share the same two name lists.
        const std::vector<std::string_view>* names;
        const char* failure;
    } cases[] = {
        {G{G::MinMajorVersion{7}}, &names, nullptr},
        {G{G::MinMajorVersion{8}}, &names, "X: Requires major version 8 or higher"},
        {G{G::MinMajorVersion{255}}, &names, "X: Requires major version 255 or higher"},
        {G{G::RequiredOption{R792}}, &names, nullptr},
        {G{G::RequiredOption{R904}}, &names, "X: Missing software option 'R904'"},
        {G{G::RequiredField{"B"}}, &names, nullptr},
        {G{G::RequiredField{"C"}}, &names, "X: Field 'C' is missing, required by 'unknown'"},
        {G{G::RequiredField{"C"}}, &none, "X: Field 'C' is missing, required by 'unknown'"},
        {G{G::IncompatibleField{"A"}}, &names, "X: Field 'A' is unsupported when used with 'unknown'"},
        {G{G::IncompatibleField{"C"}}, &names, nullptr},
        {G{G::IncompatibleField{"C"}}, &none, nullptr},
    };
    for (const auto& c : cases) {
        // "X" is the prefix of each failure text; the context holds the major version, the options
        // and the names.
        auto r = c.gate.validate("X", GateContext{7, options, *c.names});
        EXPECT_EQ(r ? std::string("pass") : r.error().text(), c.failure ? c.failure : "pass");
    }
}

// This overload takes the names from the JSON object: its keys plus the packet name held in the
// string value of "Instruction" or "Command".
TEST(FeatureGates, ReadsNamesFromThePacketObject) {
    json::Value alim = json::Value::object();
    // push returns the object, so fields can be chained; a null SequenceID value does not stop the
    // check.
    alim.push("Instruction", "FRC_LinearMotion").push("SequenceID", nullptr).push("ALIM", 1);
    const std::vector<SoftwareOptions> options = {R921};
    auto r = validate_feature_gates(alim, 4, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ALIM: Requires major version 5 or higher");
    // With version 5 and R921 installed, ALIM passes.
    EXPECT_TRUE(validate_feature_gates(alim, 5, options));

    json::Value call = json::Value::object();
    call.push("Instruction", "FRC_Call").push("SequenceID", 3).push("ProgramName", "MAIN");
    r = validate_feature_gates(call, 3, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "FRC_Call: Requires major version 4 or higher");

    // A packet name that happens to be a gated field name is checked as one.
    json::Value odd = json::Value::object();
    // The "Command" value is read as the packet name and, being ALIM, meets ALIM's gates at
    // version 9.
    odd.push("Command", "ALIM");
    r = validate_feature_gates(odd, 9, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ALIM: Missing software option 'R921'");
}

// validate_feature_gates returns only the gate's own text; RmiError::feature_gate adds the prefix
// users see. With R640 installed, MROT here fails only for lack of WristJoint.
TEST(FeatureGates, FailuresReachUsersWrapped) {
    const std::vector<std::string_view> names = {"Instruction", "MROT", "FRC_LinearMotion"};
    const std::vector<SoftwareOptions> options = {R640};
    auto r = validate_feature_gates("FRC_LinearMotion", names, 9, options);
    ASSERT_FALSE(r);
    const RmiError error = RmiError::feature_gate(r.error().text());
    EXPECT_EQ(error.kind(), RmiErrorKind::FeatureGate);
    EXPECT_EQ(error.text(),
              "Rmi feature gate validation error: MROT: Field 'WristJoint' is missing, required by 'unknown'");
}

// option_name gives "R" and the number, and each enumerator's value is its number, so R640 is 640.
// members lists the five options in declared order, which is not numeric order.
TEST(SoftwareOptions, NamesAndNumbers) {
    EXPECT_EQ(option_name(R921), "R921");
    EXPECT_EQ(option_name(R806), "R806");
    EXPECT_EQ(static_cast<int>(R640), 640);
    // ASSERT, so the loop below never reads past a shorter members list.
    ASSERT_EQ(fields::Enum<SoftwareOptions>::members.size(), 5u);
    const char* order[] = {"R921", "R792", "R640", "R904", "R806"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fields::Enum<SoftwareOptions>::members[i].py_name, order[i]);
}

}  // namespace
}  // namespace kelvane::rmi
