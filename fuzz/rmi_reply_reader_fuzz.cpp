// libFuzzer target for the RMI reply readers, which the runner and the handshake apply to
// bytes from the network: any line must give a reply or an error, and a reply must write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rmi/packets.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "rmi reply fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    auto reply = kelvane::rmi::ResponsePacket::from_json(line);
    if (reply) {
        if (reply->packet_name().empty()) fail("reply", "no packet name");
        (void)reply->error_id();
        const std::string wire = kelvane::json::write_compact(reply->to_json());
        if (!kelvane::json::parse_complete(wire)) fail("reply", "written reply is no JSON: " + wire);
        (void)reply->to_json_pretty();
    } else if (reply.error().message.empty() || reply.error().column > size) {
        fail("reply error", reply.error().text());
    }

    auto handshake = kelvane::rmi::FrcConnectResponse::from_json_text(line);
    if (!handshake) {
        const auto& e = handshake.error();
        if (e.message.empty() || e.line == 0 || e.column > size) fail("handshake error", e.text());
    }
    return 0;
}
