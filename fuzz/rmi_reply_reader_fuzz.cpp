// libFuzzer target for the RMI reply readers, which the runner and the handshake apply to
// bytes from the network: any line must give a reply or an error, and a reply must write.
// The line reader, which reads plain replies without a JSON tree, must give exactly what the
// tree reader gives: the same reply or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rmi/driver.hpp"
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
    const auto tree = kelvane::rmi::ResponsePacket::from_json_tree(line);
    if (reply.has_value() != tree.has_value())
        fail("line reader and tree reader", reply ? "only the line reader accepts" : "only the tree reader accepts");
    if (reply && (reply->v.index() != tree->v.index() || !(reply->to_json() == tree->to_json()))) {
        fail("line reader and tree reader",
             kelvane::json::write_compact(reply->to_json()) + " | " + kelvane::json::write_compact(tree->to_json()));
    }
    if (!reply && !(reply.error() == tree.error()))
        fail("line reader and tree reader", reply.error().text() + " | " + tree.error().text());
    if (const auto direct = kelvane::rmi::ResponsePacket::from_json_direct(line)) {
        if (!tree || !(direct->to_json() == tree->to_json()))
            fail("direct reader", "a reply the tree reader does not give");
    }
    if (reply) {
        if (reply->packet_name().empty()) fail("reply", "no packet name");
        (void)reply->error_id();
        const std::string wire = kelvane::json::write_compact(reply->to_json());
        if (!kelvane::json::parse_complete(wire)) fail("reply", "written reply is no JSON: " + wire);
        (void)reply->to_json_pretty();
    } else if (reply.error().message.empty() || reply.error().column > size) {
        fail("reply error", reply.error().text());
    }

    // What the runner makes of the line: the same reply, or for a line that does not read, what it still names.
    auto decoded = kelvane::rmi::RmiPackets::decode_reply(line);
    if (decoded.has_value() != reply.has_value()) fail("runner's reader", "disagrees with the line reader");
    if (decoded && !(decoded->to_json() == reply->to_json())) fail("runner's reader", "another reply");

    auto handshake = kelvane::rmi::FrcConnectResponse::from_json_text(line);
    if (!handshake) {
        const auto& e = handshake.error();
        if (e.message.empty() || e.line == 0 || e.column > size) fail("handshake error", e.text());
    }
    return 0;
}
