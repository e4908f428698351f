// Communication packets: names, error numbers, JSON members, the family reader and the
// handshake reply reader with positioned errors.
#include "rmi/proto/communication.hpp"

#include "common/record_json.hpp"
#include "rmi/proto/packet_family.hpp"
#include "rmi/proto/packet_reader.hpp"

namespace kelvane::rmi {

namespace {

constexpr std::string_view kFamilyKey = "Communication";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a streaming reader stands after a repeated key: past the key and the whitespace
// after it, at the colon. The value's span starts after the colon and its whitespace.
std::size_t colon_offset(std::string_view text, const json::Value& value) {
    std::size_t i = std::min(value.begin(), text.size());
    while (i > 0 && is_space(text[i - 1])) --i;
    return i > 0 ? i - 1 : 0;
}

}  // namespace

std::string_view Communication::packet_name() const { return family::packet_name(v); }

void Communication::write_members(json::Value& obj) const { family::write_members(v, kFamilyKey, obj); }

std::string_view CommunicationResponse::packet_name() const { return family::packet_name(v); }

uint32_t CommunicationResponse::error_id() const {
    if (const auto* r = std::get_if<FrcConnectResponse>(&v)) return r->error_id;
    if (const auto* r = std::get_if<FrcDisconnectResponse>(&v)) return r->error_id;
    return 0;
}

void CommunicationResponse::write_members(json::Value& obj) const {
    family::write_members(v, kFamilyKey, obj);
}

// Only objects tagged by name: controllers send no other form, and nothing depends on one.
std::expected<CommunicationResponse, json::Error> CommunicationResponse::from_json(const json::Value& v) {
    return family::read<CommunicationResponse>(v, kFamilyKey);
}

json::Value connect_json() {
    json::Value obj = json::Value::object();
    Communication{FrcConnect{}}.write_members(obj);
    return obj;
}

// The record is read member by member so that each error carries the position where a
// streaming reader would have stopped: after a bad value, at the colon of a repeated key,
// after the closing brace for a missing one.
std::expected<FrcConnectResponse, json::Error> FrcConnectResponse::from_json_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json::Value& v = parsed->value;
    if (!v.is_object()) {
        return std::unexpected(
            json::locate(json::invalid_type(v, "struct FrcConnectResponse"), text, json::stop_offset(v)));
    }
    static const auto kFields = record_json::detail::struct_fields<FrcConnectResponse>();
    json::ObjectReader reader(kFields);
    FrcConnectResponse out;
    for (const auto& [key, value] : v.get_object()) {
        auto index = reader.take(key);
        if (!index)
            return std::unexpected(json::locate(std::move(index.error()), text, colon_offset(text, value)));
        if (*index == json::ObjectReader::npos) continue;
        if (auto ok = record_json::detail::read_index(out, *index, value); !ok)
            return std::unexpected(json::locate(std::move(ok.error()), text, json::stop_offset(value)));
    }
    if (auto done = reader.finish(); !done)
        return std::unexpected(json::locate(std::move(done.error()), text, v.end()));
    if (auto end = json::expect_end(text, parsed->end); !end) return std::unexpected(std::move(end.error()));
    return out;
}

}  // namespace kelvane::rmi
