// The Stream Motion datagram codec: fixed big-endian layouts behind an 8-byte header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "stmo/errors.hpp"
#include "stmo/packets.hpp"

namespace kelvane::stmo {

inline constexpr size_t kSendAreaSize = 1024;
inline constexpr size_t kReceiveAreaSize = 2048;
inline constexpr uint32_t kFixedHeaderVersion = 3;  // start and version number request

// The header version the send path uses for `packet`: 3 for start and version number request,
// the negotiated version for everything else.
uint32_t header_version_for(const TxPackets& packet, uint32_t protocol_version);

// Writes `packet` into `out` with `header_version` in its header; a motion command goes in double
// precision (type 5) only when `protocol_version` >= 2 and it holds joint angles. Gives the bytes
// written (8, 16, 64 or 104), or EncodingError when `out` is too small.
std::expected<size_t, StreamMotionError> encode_into(const TxPackets& packet, uint32_t header_version,
                                                     uint32_t protocol_version, std::span<uint8_t> out);

// Decodes one datagram; nothing for one too short, of an unknown type, or shorter than its layout.
// Bytes after a layout are ignored with a warning.
std::optional<RxPackets> decode_from(std::span<const uint8_t> data);

// "RobotStatus(RobotStatusPacket { seq: 1, ... })": the form received packets are logged in.
std::string log_text(const RxPackets& packet);

}  // namespace kelvane::stmo
