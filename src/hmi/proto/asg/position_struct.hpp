// The 100-byte position record of ASG variables: its parts, configuration codes, wire codec and text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/proto/asg/value.hpp"

namespace kelvane::hmi::asg {

// Values are the 16-bit codes stored in the record's configuration fields; the decoder accepts
// only 0 and 1.
enum class FlipState : uint16_t { Unflipped = 0, Flipped = 1 };
enum class LeftRight : uint16_t { Right = 0, Left = 1 };
enum class UpDown : uint16_t { Down = 0, Up = 1 };
enum class FrontBack : uint16_t { Back = 0, Front = 1 };

std::string_view member_name(FlipState v);
std::string_view member_name(LeftRight v);
std::string_view member_name(UpDown v);
std::string_view member_name(FrontBack v);

// Fields follow record order: floats x to r, floats e1 to e3, four configuration codes, three turn
// counts and the validity flag.
struct CartesianData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, e1 = 0, e2 = 0, e3 = 0;
    FlipState flip = FlipState::Unflipped;
    LeftRight lr = LeftRight::Right;
    UpDown ud = UpDown::Down;
    FrontBack fb = FrontBack::Back;
    int16_t turn4 = 0, turn5 = 0, turn6 = 0;
    bool is_valid = false;
    friend bool operator==(const CartesianData&, const CartesianData&) = default;
};

struct JointData {
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;
    bool is_valid = false;
    // j1 to j9 in order, for the codec.
    std::array<float*, 9> joints() { return {&j1, &j2, &j3, &j4, &j5, &j6, &j7, &j8, &j9}; }
    // Copies j1 to j9 in order for const readers such as the encoder and the text form.
    std::array<float, 9> values() const { return {j1, j2, j3, j4, j5, j6, j7, j8, j9}; }
    friend bool operator==(const JointData&, const JointData&) = default;
};

// The reserved words are kept so a decoded frame encodes back with them unchanged.
struct FrameData {
    int16_t uf = 0, ut = 0;
    std::array<uint16_t, 3> reserved{};
    friend bool operator==(const FrameData&, const FrameData&) = default;
};

// Record layout: cartesian part 52 bytes, joint part 38, frame part 10, together kPositionLen.
struct PositionData {
    CartesianData cartesian;
    JointData joint;
    FrameData frame;
    friend bool operator==(const PositionData&, const PositionData&) = default;
};

inline constexpr size_t kPositionLen = 100;

// Needs at least 100 bytes; on success it reports 100 consumed, otherwise a malformed-response
// error.
Decoded<PositionData> unpack_position(ByteView bytes);
// Exactly 100 bytes: pads 0, validity bytes 1 or 0.
std::vector<uint8_t> encode_position(const PositionData& pos);

// Text forms shown by str() of the Python objects.
std::string position_text(const PositionData& pos);
std::string cartesian_text(const CartesianData& c);
std::string joint_text(const JointData& j);
std::string frame_text(const FrameData& f);

// Hooks the position record into the generic Wireable decoding; unpack forwards to
// unpack_position.
template <>
struct Wireable<PositionData> {
    static Decoded<PositionData> unpack(ByteView b) { return unpack_position(b); }
    static constexpr size_t kPartialBound = kImageLen;
};

}  // namespace kelvane::hmi::asg
