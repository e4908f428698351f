// The feature-gate tables and their check; failure texts.
#include "rmi/options.hpp"

#include <algorithm>
#include <vector>

namespace kelvane::rmi {

namespace {

using G = FeatureGates;

// ALIM and ALIMREG share these gates: major version 5 or later, then the R921 option, checked in
// that order, so version 4 without R921 reports only the version.
constexpr std::array kAlimGates = {
    G{G::MinMajorVersion{5}},
    G{G::RequiredOption{SoftwareOptions::R921}},
};
constexpr std::array kToolOffsetGates = {
    G{G::MinMajorVersion{4}},
};
// The local condition block goes out whole or not at all.
constexpr std::array kLcbGates = {
    G{G::RequiredField{"LCBType"}},  G{G::RequiredField{"LCBValue"}},  G{G::RequiredField{"PortType"}},
    G{G::RequiredField{"portNumber"}}, G{G::RequiredField{"portValue"}},
};
// MROT needs the R640 option and, besides it, a WristJoint key in the same packet.
constexpr std::array kMrotGates = {
    G{G::RequiredOption{SoftwareOptions::R640}},
    G{G::RequiredField{"WristJoint"}},
};
constexpr std::array kCallGates = {
    G{G::MinMajorVersion{4}},
};

// Entries name top-level keys of the packet, and an entry is checked only when its name is among
// the keys. Each LCB key points to kLcbGates, so a packet with LCBType but no LCBValue fails with
// FieldMissing for LCBValue.
constexpr std::array kAllEntries = {
    FeatureLockEntry{"ALIM", kAlimGates},
    FeatureLockEntry{"ALIMREG", kAlimGates},
    FeatureLockEntry{"ToolOffsetPRNumber", kToolOffsetGates},
    FeatureLockEntry{"LCBType", kLcbGates},
    FeatureLockEntry{"LCBValue", kLcbGates},
    FeatureLockEntry{"PortType", kLcbGates},
    FeatureLockEntry{"portNumber", kLcbGates},
    FeatureLockEntry{"portValue", kLcbGates},
    FeatureLockEntry{"MROT", kMrotGates},
};
// Matched against the packet name, which the JSON overload adds to the names, so only an FRC_Call
// packet meets these gates.
constexpr std::array kPacketEntries = {
    FeatureLockEntry{"FRC_Call", kCallGates},
};

// Tables are looked up by key: one keyed by the packet name first, then ALL, then PACKET.
constexpr std::array kRegistry = {
    FeatureLockTable{"ALL", kAllEntries},
    FeatureLockTable{"PACKET", kPacketEntries},
};

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Entries go in table order and gates in entry order; the first failing gate ends the check, so
// later ones go unreported.
std::expected<void, FeatureGateFailure> check_table(const FeatureLockTable& table, const GateContext& ctx) {
    for (const FeatureLockEntry& entry : table.entries) {
        if (!contains(ctx.names, entry.name)) continue;
        for (const FeatureGates& gate : entry.gates) {
            if (auto r = gate.validate(std::string(entry.name), ctx); !r) return r;
        }
    }
    return {};
}

}  // namespace

// Gives "?" when the option has no enum member entry.
std::string_view option_name(SoftwareOptions option) {
    const auto* m = fields::enum_member(option);
    return m != nullptr ? m->py_name : std::string_view("?");
}

// Renders one line per failure kind, each starting with the gated name; VersionTooLow for FRC_Call
// with minimum 4 reads "FRC_Call: Requires major version 4 or higher".
std::string FeatureGateFailure::text() const {
    struct Text {
        std::string operator()(const FieldMissing& f) const {
            return f.gated + ": Field '" + std::string(f.required) + "' is missing, required by '" +
                   std::string(f.required_by) + "'";
        }
        std::string operator()(const FieldIncompatible& f) const {
            return f.gated + ": Field '" + std::string(f.incompatible) + "' is unsupported when used with '" +
                   std::string(f.used_with) + "'";
        }
        std::string operator()(const VersionTooLow& f) const {
            return f.gated + ": Requires major version " + std::to_string(f.minimum) + " or higher";
        }
        std::string operator()(const OptionMissing& f) const {
            return f.gated + ": Missing software option '" + std::string(option_name(f.option)) + "'";
        }
    };
    return std::visit(Text{}, v);
}

// Each gate holds one condition: MinMajorVersion, RequiredOption and RequiredField pass when met,
// and IncompatibleField passes only when its field is absent; a failure carries the gated name
// into its text.
std::expected<void, FeatureGateFailure> FeatureGates::validate(std::string gated_name,
                                                                const GateContext& ctx) const {
    using F = FeatureGateFailure;
    auto fail = [](auto kind) { return std::unexpected(F{std::move(kind)}); };
    if (const auto* g = std::get_if<MinMajorVersion>(&v)) {
        if (ctx.major_version >= g->minimum) return {};
        return fail(F::VersionTooLow{std::move(gated_name), g->minimum});
    }
    if (const auto* g = std::get_if<RequiredOption>(&v)) {
        if (std::find(ctx.options.begin(), ctx.options.end(), g->option) != ctx.options.end()) return {};
        return fail(F::OptionMissing{std::move(gated_name), g->option});
    }
    if (const auto* g = std::get_if<RequiredField>(&v)) {
        if (contains(ctx.names, g->field)) return {};
        return fail(F::FieldMissing{std::move(gated_name), g->field});
    }
    const auto& g = std::get<IncompatibleField>(v);
    if (!contains(ctx.names, g.field)) return {};
    return fail(F::FieldIncompatible{std::move(gated_name), g.field});
}

std::span<const FeatureLockTable> feature_gate_registry() { return kRegistry; }

// Checks a packet's key names against every table that applies and returns the first failure; once
// one table fails, later tables are not looked at.
std::expected<void, FeatureGateFailure> validate_feature_gates(std::string_view packet_name,
                                                               std::span<const std::string_view> names,
                                                               std::uint8_t major_version,
                                                               std::span<const SoftwareOptions> options) {
    const GateContext ctx{major_version, options, names};
    for (const FeatureLockTable& table : kRegistry) {
        if (table.key != packet_name) continue;
        if (auto r = check_table(table, ctx); !r) return r;
    }
    for (std::string_view key : {std::string_view("ALL"), std::string_view("PACKET")}) {
        for (const FeatureLockTable& table : kRegistry) {
            if (table.key != key) continue;
            if (auto r = check_table(table, ctx); !r) return r;
        }
    }
    return {};
}

// Collects every top-level key of the object as a name; a non-object gives no keys and an empty
// packet name.
std::expected<void, FeatureGateFailure> validate_feature_gates(const json::Value& packet_object,
                                                               std::uint8_t major_version,
                                                               std::span<const SoftwareOptions> options) {
    std::vector<std::string_view> names;
    std::string_view packet_name;
    if (packet_object.is_object()) {
        for (const auto& [key, value] : packet_object.get_object()) {
            names.push_back(key);
            const bool family = key == "Communication" || key == "Command" || key == "Instruction";
            // The first family key holding a non-empty string names the packet.
            if (family && packet_name.empty() && value.is_string()) packet_name = value.get_string();
        }
    }
    // Traced: {"Instruction":"FRC_Call"} at major version 3 gives the names Instruction and
    // FRC_Call, matches only the PACKET entry, and fails with VersionTooLow, minimum 4.
    names.push_back(packet_name);
    return validate_feature_gates(packet_name, names, major_version, options);
}

}  // namespace kelvane::rmi
