// Controller software options and the feature gates that every request passes before it is sent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/fields.hpp"
#include "common/json.hpp"

namespace kelvane::rmi {

// One controller software option, valued by its option number.
enum class SoftwareOptions : std::uint16_t {
    R921 = 921,
    R792 = 792,
    R640 = 640,
    R904 = 904,
    R806 = 806,
};

// The member's name ("R921"), the option's short text in failure messages.
std::string_view option_name(SoftwareOptions option);

// One refused gate. The gated name is the entry whose gate failed: a JSON field name, or
// the packet name for packet gates.
struct FeatureGateFailure {
    struct FieldMissing {
        std::string gated;
        std::string_view required;
        std::string_view required_by = "unknown";
    };
    struct FieldIncompatible {
        std::string gated;
        std::string_view incompatible;
        std::string_view used_with = "unknown";
    };
    struct VersionTooLow {
        std::string gated;
        std::uint8_t minimum;
    };
    struct OptionMissing {
        std::string gated;
        SoftwareOptions option;
    };
    std::variant<FieldMissing, FieldIncompatible, VersionTooLow, OptionMissing> v;

    // "ALIM: Requires major version 5 or higher" and the like; the driver's error wraps it.
    std::string text() const;
};

// The facts a gate is checked against.
struct GateContext {
    std::uint8_t major_version = 0;              // as the controller reported it at connect
    std::span<const SoftwareOptions> options;    // configured; order and repeats do not matter
    std::span<const std::string_view> names;     // the packet's top-level keys, then its name
};

// One requirement of a gated name.
struct FeatureGates {
    struct MinMajorVersion {
        std::uint8_t minimum;
    };
    struct RequiredOption {
        SoftwareOptions option;
    };
    struct RequiredField {
        std::string_view field;
    };
    struct IncompatibleField {
        std::string_view field;
    };
    std::variant<MinMajorVersion, RequiredOption, RequiredField, IncompatibleField> v;

    // Nothing when the gate passes; else the failure, which takes over `gated_name`.
    std::expected<void, FeatureGateFailure> validate(std::string gated_name, const GateContext& ctx) const;
};

// One gated name with its requirements, checked in order.
struct FeatureLockEntry {
    std::string_view name;
    std::span<const FeatureGates> gates;
};

// One gate table: "ALL" holds field names for every packet, "PACKET" packet names.
struct FeatureLockTable {
    std::string_view key;
    std::span<const FeatureLockEntry> entries;
};

// The constant process-wide registry, in its fixed order.
std::span<const FeatureLockTable> feature_gate_registry();

// Checks every gate that applies to a packet: a table keyed by the packet name first (the
// registry has none), then "ALL", then "PACKET", entries and gates in table order; the first
// failure is returned and nothing after it is looked at. Names compare byte for byte.
std::expected<void, FeatureGateFailure> validate_feature_gates(std::string_view packet_name,
                                                               std::span<const std::string_view> names,
                                                               std::uint8_t major_version,
                                                               std::span<const SoftwareOptions> options);

// The same for a request's JSON object as it will be sent: the names are its top-level
// keys in order followed by its packet name, the text under its family key.
std::expected<void, FeatureGateFailure> validate_feature_gates(const json::Value& packet_object,
                                                               std::uint8_t major_version,
                                                               std::span<const SoftwareOptions> options);

}  // namespace kelvane::rmi

namespace kelvane::fields {

template <>
struct Enum<rmi::SoftwareOptions> {
    static constexpr std::string_view name = "SoftwareOptions";
    static constexpr std::array members = {
        EnumMember<rmi::SoftwareOptions>{rmi::SoftwareOptions::R921, "R921", "", 921},
        EnumMember<rmi::SoftwareOptions>{rmi::SoftwareOptions::R792, "R792", "", 792},
        EnumMember<rmi::SoftwareOptions>{rmi::SoftwareOptions::R640, "R640", "", 640},
        EnumMember<rmi::SoftwareOptions>{rmi::SoftwareOptions::R904, "R904", "", 904},
        EnumMember<rmi::SoftwareOptions>{rmi::SoftwareOptions::R806, "R806", "", 806},
    };
};

}  // namespace kelvane::fields
