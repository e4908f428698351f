// Communication packets: the connect and disconnect requests, the controller's replies and
// notices, their families, the handshake request object and the handshake reply reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "common/fields.hpp"
#include "common/json.hpp"

namespace kelvane::rmi {

struct FrcConnect {};
struct FrcDisconnect {};

struct FrcConnectResponse {
    uint32_t error_id = 0;
    uint16_t port_number = 0;
    uint16_t major_version = 0;
    uint16_t minor_version = 0;

    // Reads the handshake reply line. Only the four members count: "Communication" is
    // neither required nor checked. Errors read "{message} at line {l} column {c}".
    static std::expected<FrcConnectResponse, json::Error> from_json_text(std::string_view text);
};

struct FrcDisconnectResponse {
    uint32_t error_id = 0;
};

// Notices the controller sends on its own.
struct FrcTerminateResponse {};
struct FrcSystemFaultResponse {
    uint32_t sequence_id = 0;
};

struct Communication {
    std::variant<FrcConnect, FrcDisconnect> v;

    std::string_view packet_name() const;
    // Appends "Communication" with the packet name.
    void write_members(json::Value& obj) const;
};

struct CommunicationResponse {
    std::variant<FrcConnectResponse, FrcDisconnectResponse, FrcTerminateResponse, FrcSystemFaultResponse> v;

    std::string_view packet_name() const;
    // The reply's "ErrorID"; 0 for the two notices, which carry none.
    uint32_t error_id() const;
    // Appends "Communication" with the packet name, then the reply's members.
    void write_members(json::Value& obj) const;
    // Reads one reply line's parsed value; the error text is for diagnosis only.
    static std::expected<CommunicationResponse, json::Error> from_json(const json::Value& v);
};

// The handshake request: {"Communication":"FRC_Connect"}.
json::Value connect_json();

}  // namespace kelvane::rmi

namespace kelvane::fields {

template <>
struct Record<rmi::FrcConnect> {
    static constexpr std::string_view name = "FrcConnect";
    static constexpr std::string_view packet = "FRC_Connect";
    using counterpart = rmi::FrcConnectResponse;
    static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<rmi::FrcDisconnect> {
    static constexpr std::string_view name = "FrcDisconnect";
    static constexpr std::string_view packet = "FRC_Disconnect";
    using counterpart = rmi::FrcDisconnectResponse;
    static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<rmi::FrcConnectResponse> {
    static constexpr std::string_view name = "FrcConnectResponse";
    static constexpr std::string_view packet = "FRC_Connect";
    using counterpart = rmi::FrcConnect;
    using R = rmi::FrcConnectResponse;
    static constexpr auto fields = std::make_tuple(
        field("error_id", "ErrorID", &R::error_id, kReadOnly),
        field("port_number", "PortNumber", &R::port_number, kReadOnly),
        field("major_version", "MajorVersion", &R::major_version, kReadOnly),
        field("minor_version", "MinorVersion", &R::minor_version, kReadOnly));
};

template <>
struct Record<rmi::FrcDisconnectResponse> {
    static constexpr std::string_view name = "FrcDisconnectResponse";
    static constexpr std::string_view packet = "FRC_Disconnect";
    using counterpart = rmi::FrcDisconnect;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcDisconnectResponse::error_id, kReadOnly));
};

template <>
struct Record<rmi::FrcTerminateResponse> {
    static constexpr std::string_view name = "FrcTerminateResponse";
    static constexpr std::string_view packet = "FRC_Terminate";
    static constexpr bool closed = true;
    static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<rmi::FrcSystemFaultResponse> {
    static constexpr std::string_view name = "FrcSystemFaultResponse";
    static constexpr std::string_view packet = "FRC_SystemFault";
    static constexpr auto fields =
        std::make_tuple(field("sequence_id", "SequenceID", &rmi::FrcSystemFaultResponse::sequence_id,
                              kReadOnly));
};

}  // namespace kelvane::fields
