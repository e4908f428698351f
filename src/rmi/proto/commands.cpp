// Command unions: packet names, error numbers, JSON objects and the strict reply reader,
// all driven by the records' field tables.
#include "rmi/proto/commands.hpp"

#include "rmi/proto/packet_family.hpp"
#include "rmi/proto/packet_reader.hpp"

namespace kelvane::rmi {

namespace {

using json::Error;
using json::Value;
using ReplyVariant = decltype(CommandResponse::v);

// One key serves both directions: write_members puts the packet name under it, and kReplyForm
// makes the reply reader look for it.
constexpr std::string_view kFamilyKey = "Command";

// A reply object that lacks "Command" fails with a missing-field error naming that key.
constexpr family::InternallyTagged kReplyForm{kFamilyKey, "CommandResponse",
                                              [] { return json::missing_field(kFamilyKey); }};

}  // namespace

// Taken from the reply variant, so entry i is the packet name of alternative i of
// CommandResponse::v.
const std::array<std::string_view, kCommandKinds> kReplyPacketNames = family::kPacketNames<ReplyVariant>;

std::string_view Command::packet_name() const {
    return family::packet_name(v);
}

void Command::write_members(Value& obj) const {
    family::write_members(v, kFamilyKey, obj);
}

Value Command::to_json() const {
    return family::object_of(*this);
}

std::string_view CommandResponse::packet_name() const {
    return family::packet_name(v);
}

uint32_t CommandResponse::error_id() const {
    return std::visit(
        [](const auto& r) -> uint32_t {
            // FrcReadErrorResponse keeps its "ErrorID" in `error`, so only it is answered with 0;
            // every other alternative needs an error_id member for this to compile.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, FrcReadErrorResponse>)
                return 0;
            else
                return r.error_id;
        },
        v);
}

void CommandResponse::write_members(Value& obj) const {
    family::write_members(v, kFamilyKey, obj);
}

Value CommandResponse::to_json() const {
    return family::object_of(*this);
}

std::expected<CommandResponse, Error> CommandResponse::from_json(const Value& v) {
    return family::read_internally_tagged<CommandResponse>(v, kReplyForm);
}

}  // namespace kelvane::rmi
