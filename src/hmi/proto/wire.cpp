// Encoding, decoding, framing and debug rendering of HMI messages.
#include "hmi/proto/wire.hpp"

#include <algorithm>
#include <cstdio>

#include "common/logging.hpp"

namespace kelvane::hmi {

namespace {

constexpr std::string_view kTarget = "kelvane::hmi::proto::wire";

// Tells whether a raw wire code equals the value of one of the listed members. The *_from
// converters use it so that any other code becomes the catch-all member instead of an unnamed enum
// value.
template <class E>
bool is_listed(uint64_t code, std::initializer_list<E> members) {
    return std::ranges::any_of(members, [&](E m) { return static_cast<uint64_t>(m) == code; });
}

// Upper-case hex with a 0x prefix, so 255 gives "0xFF". The 24-byte buffer holds the longest
// 64-bit value: 18 characters plus the terminator.
std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

void put_u8(Bytes& out, uint8_t v) {
    out.push_back(v);
}
// Low byte first, so 0x1234 is written as 0x34 then 0x12.
void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
template <size_t N>
void put_arr(Bytes& out, const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

// Reads little-endian fields in order and tells, at the end, how many bytes were missing.
class Reader {
  public:
    // Holds a view, not a copy, so the bytes must outlive every read.
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    // False once the bytes run out; the position still moves on, so that the shortfall at the end
    // counts every byte the whole structure needs.
    bool need(size_t n) {
        // Once one read has come up short, every later read fails too, even one that would fit.
        // The reader never resumes past a gap.
        if (short_ || pos_ + n > b_.size()) {
            short_ = true;
            pos_ += n;
            return false;
        }
        return true;
    }
    // A failed read yields 0, a zeroed array or an empty vector instead of an error. Callers must
    // check missing() before trusting any value read.
    uint8_t u8() {
        if (!need(1)) return 0;
        return b_[pos_++];
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        const uint16_t v = static_cast<uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return v;
    }
    template <size_t N>
    std::array<uint8_t, N> arr() {
        std::array<uint8_t, N> a{};
        if (!need(N)) return a;
        std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), N, a.begin());
        pos_ += N;
        return a;
    }
    Bytes bytes(size_t n) {
        if (!need(n)) return {};
        Bytes v(b_.begin() + static_cast<ptrdiff_t>(pos_), b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
        pos_ += n;
        return v;
    }
    // Example: a 42-byte header read from 40 bytes fails at pkt_num, moving to 41, then at
    // total_pkt_num, moving to 42, so this gives 2.
    std::optional<size_t> missing() const {
        return short_ ? std::optional<size_t>(pos_ - b_.size()) : std::nullopt;
    }

  private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
    bool short_ = false;
};

// Decimal bytes in brackets, such as "[1, 0, 255]", used by the debug renderers.
std::string bytes_text(std::span<const uint8_t> b) {
    std::string s = "[";
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(b[i]);
    }
    return s + "]";
}

}  // namespace

PktType pkt_type_from(uint16_t c) {
    using P = PktType;
    // Any other code becomes Unknown, so a decoded header never holds an unnamed packet type.
    return is_listed(c, {P::InitTx, P::InitRx, P::Transmit, P::Receive}) ? P(c) : P::Unknown;
}
OperationType operation_type_from(uint32_t c) {
    using O = OperationType;
    return is_listed(c, {O::Init, O::InitFinish, O::Writing, O::Reading}) ? O(c) : O::Invalid;
}
MsgTyp msg_typ_from(uint8_t c) {
    using M = MsgTyp;
    return is_listed(c, {M::Init, M::ExtReq, M::ExtResp, M::Req, M::Error, M::Resp}) ? M(c) : M::Invalid;
}
// Relies on name_of returning an empty name for a value that matches none of its cases. Every code
// outside the named members thus maps to Unknown without a second list to keep in step.
ServiceRequestCode service_request_code_from(uint8_t c) {
    return name_of(ServiceRequestCode(c)).empty() ? ServiceRequestCode::Unknown : ServiceRequestCode(c);
}
SegmentSelector segment_selector_from(uint8_t c) {
    return name_of(SegmentSelector(c)).empty() ? SegmentSelector::Unknown : SegmentSelector(c);
}

std::string_view name_of(PktType v) {
    switch (v) {
        case PktType::InitTx: return "InitTx";
        case PktType::InitRx: return "InitRx";
        case PktType::Transmit: return "Transmit";
        case PktType::Receive: return "Receive";
        case PktType::Unknown: return "Unknown";
    }
    // Reached only for a value outside the enum's members, as produced by casting a raw code. The
    // *_from converters test for this empty result.
    return {};
}
std::string_view name_of(OperationType v) {
    switch (v) {
        case OperationType::Init: return "Init";
        case OperationType::InitFinish: return "InitFinish";
        case OperationType::Writing: return "Writing";
        case OperationType::Reading: return "Reading";
        case OperationType::Invalid: return "Invalid";
    }
    return {};
}
std::string_view name_of(MsgTyp v) {
    switch (v) {
        case MsgTyp::Init: return "Init";
        case MsgTyp::ExtReq: return "ExtReq";
        case MsgTyp::ExtResp: return "ExtResp";
        case MsgTyp::Req: return "Req";
        case MsgTyp::Error: return "Error";
        case MsgTyp::Resp: return "Resp";
        case MsgTyp::Invalid: return "Invalid";
    }
    return {};
}
std::string_view name_of(ServiceRequestCode v) {
    using S = ServiceRequestCode;
    switch (v) {
        case S::PLCStatus: return "PLCStatus";
        case S::ReturnProgName: return "ReturnProgName";
        case S::ReadSysMemory: return "ReadSysMemory";
        case S::ReadTaskMemory: return "ReadTaskMemory";
        case S::ReadProgMemory: return "ReadProgMemory";
        case S::WriteSysMemory: return "WriteSysMemory";
        case S::WriteTaskMemory: return "WriteTaskMemory";
        case S::WriteProgMemory: return "WriteProgMemory";
        case S::ProgLogon: return "ProgLogon";
        case S::ChangePriv: return "ChangePriv";
        case S::SetCpuId: return "SetCpuId";
        case S::SetPlcRun: return "SetPlcRun";
        case S::SetPlcTime: return "SetPlcTime";
        case S::ReturnDateTime: return "ReturnDateTime";
        case S::GetFault: return "GetFault";
        case S::ClearFault: return "ClearFault";
        case S::ReturnControllerType: return "ReturnControllerType";
        case S::Magic: return "Magic";
        case S::Unknown: return "Unknown";
    }
    return {};
}
std::string_view name_of(SegmentSelector v) {
    using S = SegmentSelector;
    switch (v) {
        case S::Init: return "Init";
        case S::Magic: return "Magic";
        case S::ProgramBlockData: return "ProgramBlockData";
        case S::Registers: return "Registers";
        case S::AnalogInput: return "AnalogInput";
        case S::AnalogOutput: return "AnalogOutput";
        case S::InputByte: return "InputByte";
        case S::OutputByte: return "OutputByte";
        case S::TimerByte: return "TimerByte";
        case S::FlagByte: return "FlagByte";
        case S::SAByte: return "SAByte";
        case S::SBByte: return "SBByte";
        case S::SCByte: return "SCByte";
        case S::SByte: return "SByte";
        case S::GlobalByte: return "GlobalByte";
        case S::InputBit: return "InputBit";
        case S::OutputBit: return "OutputBit";
        case S::TimerBit: return "TimerBit";
        case S::FlagBit: return "FlagBit";
        case S::SABit: return "SABit";
        case S::SBBit: return "SBBit";
        case S::SCBit: return "SCBit";
        case S::SBit: return "SBit";
        case S::GlobalBit: return "GlobalBit";
        case S::Unknown: return "Unknown";
    }
    return {};
}

// Joins the names of the set flags with " | ", then adds the PLC state field by number, then any
// leftover bits in hex. With no bits at all it gives "(empty)".
std::string PlcStatusFlags::debug_text() const {
    static constexpr std::pair<uint16_t, std::string_view> kNamed[] = {
        {OVERSWEEP, "OVERSWEEP"},
        {CONSTANT_SWEEP_MODE, "CONSTANT_SWEEP_MODE"},
        {PLC_FAULT_ENTRY_SINCE_LAST_READ, "PLC_FAULT_ENTRY_SINCE_LAST_READ"},
        {IO_FAULT_ENTRY_SINCE_LAST_READ, "IO_FAULT_ENTRY_SINCE_LAST_READ"},
        {PLC_FAULT_ENTRY_PRESENT, "PLC_FAULT_ENTRY_PRESENT"},
        {IO_FAULT_ENTRY_PRESENT, "IO_FAULT_ENTRY_PRESENT"},
        {PROGRAMMER_ATTACHMENT_FOUND, "PROGRAMMER_ATTACHMENT_FOUND"},
        {OUTPUTS_DISABLED, "OUTPUTS_DISABLED"},
        {RUN_MODE, "RUN_MODE"},
        {OEM_PROTECTION_IN_EFFECT, "OEM_PROTECTION_IN_EFFECT"},
    };
    std::string s;
    auto add = [&](std::string_view part) {
        if (!s.empty()) s += " | ";
        s += part;
    };
    // rest keeps only the bits no name has claimed, so unnamed bits are shown once, in hex,
    // instead of being dropped.
    uint16_t rest = bits;
    for (const auto& [mask, name] : kNamed) {
        if (bits & mask) {
            add(name);
            rest = static_cast<uint16_t>(rest & ~mask);
        }
    }
    if (plc_state() != 0) add("PLC_STATE_MASK(" + std::to_string(plc_state()) + ")");
    // The state bits are cleared from the remainder whether or not the state was printed, so a
    // state of 0 adds nothing.
    rest = static_cast<uint16_t>(rest & ~PLC_STATE_MASK);
    if (rest) add(hex(rest));
    return s.empty() ? "(empty)" : s;
}

// The fixed bodies hold a 6-byte array and the extended bodies a vector. The span points into this
// message and is valid only while the message lives and its body is not replaced.
std::span<const uint8_t> Message::payload() const {
    return std::visit(
        [](const auto& b) -> std::span<const uint8_t> { return {b.payload.data(), b.payload.size()}; }, body);
}

// Builds a single-packet read. Both sequence copies carry seq, both operation fields say Reading,
// and the body asks ReadSysMemory for size units at index, with a zeroed inline payload.
Message Message::new_read_req(uint8_t seq, SegmentSelector segment, uint16_t index, uint16_t size) {
    Message m;
    Header& h = m.header;
    h.pkt_type = PktType::Transmit;
    h.seq1 = seq;
    h.seq2 = seq;
    h.operation1 = OperationType::Reading;
    h.operation2 = OperationType::Reading;
    h.msg_type = MsgTyp::Req;
    h.mbox_dst = 0x0E10;
    h.pkt_num = 1;
    h.total_pkt_num = 1;
    m.body = ReqBody{ServiceRequestCode::ReadSysMemory, segment, index, size, {}, 0};
    return m;
}

Message Message::new_write_req(uint8_t seq, std::string_view port, SegmentSelector segment, uint16_t index,
                               uint16_t count, std::string_view values_text, std::span<const uint8_t> image) {
    // A write reuses the read header and only flips both operation fields; the body is replaced
    // below.
    Message m = new_read_req(seq, segment, index, count);
    m.header.operation1 = OperationType::Writing;
    m.header.operation2 = OperationType::Writing;
    // Up to 6 bytes fit the fixed body's inline array; for example, three bits at address 13 pack
    // into one byte, and the rest of the array stays zero. Longer images, such as 10 words making
    // 20 bytes, go into an extended body.
    if (image.size() <= 6) {
        KV_LOG(log::Level::Trace, kTarget, "Packing write request into inline payload", {"port", port},
               {"index", index}, {"count", count}, {"data", values_text});
        ReqBody body{ServiceRequestCode::WriteSysMemory, segment, index, count, {}, 0};
        std::ranges::copy(image, body.payload.begin());
        m.body = body;
        return m;
    }
    KV_LOG(log::Level::Trace, kTarget, "Packing write request into extended payload", {"port", port},
           {"index", index}, {"count", count}, {"data", values_text});
    KV_LOG(log::Level::Debug, kTarget, "Extended write payload", {"len", image.size()});
    // A payload longer than text_len can say is cut, so the header never lies about the bytes behind it.
    const size_t len = std::min<size_t>(image.size(), UINT16_MAX);
    // An extended request is told apart by msg_type. text_len records the payload length, which
    // decode_message later reads back to size the payload.
    m.header.msg_type = MsgTyp::ExtReq;
    m.header.text_len = static_cast<uint16_t>(len);
    ExtReqBody body;
    body.pkt_num = 1;
    body.total_pkt_num = 1;
    body.service_request = ServiceRequestCode::WriteSysMemory;
    body.segment = segment;
    body.target_index = index;
    body.target_size = count;
    body.payload.assign(image.begin(), image.begin() + static_cast<ptrdiff_t>(len));
    m.body = std::move(body);
    return m;
}

// NotEnough reports how many more bytes the decoder would need, as counted by Reader::missing().
std::string DecodeError::description() const {
    if (auto* n = std::get_if<NotEnough>(&what)) {
        return "not enough bytes: " + std::to_string(n->missing) + " more needed";
    }
    const auto& u = std::get<UnexpectedVariant>(what);
    return "unexpected variant of " + std::string(u.type_name) + ": expected one of 0xC0, 0xD4, 0x80, 0x94, found " +
           hex(u.found);
}

// Appends to out without clearing it. The header goes first, in the exact order read_header reads
// it (42 bytes), then the body chosen by the variant. The fixed bodies take 14 bytes each, and the
// extended ones a 14-byte prefix followed by the variable payload.
void encode_into(Bytes& out, const Message& m) {
    const Header& h = m.header;
    put_u16(out, static_cast<uint16_t>(h.pkt_type));
    // seq1 takes two bytes on the wire, while seq2 further down takes one.
    put_u16(out, h.seq1);
    put_u16(out, h.text_len);
    put_u16(out, h.unk1);
    put_u32(out, static_cast<uint32_t>(h.operation1));
    put_u32(out, h.unk2);
    put_u32(out, static_cast<uint32_t>(h.operation2));
    put_u32(out, h.unk3);
    put_u16(out, h.unk4);
    put_arr(out, h.time);
    put_u8(out, h.unk5);
    put_u8(out, h.seq2);
    put_u8(out, static_cast<uint8_t>(h.msg_type));
    put_u32(out, h.mbox_src);
    put_u32(out, h.mbox_dst);
    put_u8(out, h.pkt_num);
    put_u8(out, h.total_pkt_num);
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, ReqBody>) {
                put_u8(out, static_cast<uint8_t>(b.service_request));
                put_u8(out, static_cast<uint8_t>(b.segment));
                put_u16(out, b.target_index);
                put_u16(out, b.target_size);
                put_arr(out, b.payload);
                put_u16(out, b.unk);
            } else if constexpr (std::is_same_v<B, RespBody>) {
                put_u16(out, b.unk1);
                put_arr(out, b.payload);
                put_u8(out, b.plc_status.ctrl_prog_num);
                put_u8(out, b.plc_status.priv_lvl);
                put_u16(out, b.plc_status.last_sweep);
                put_u16(out, b.plc_status.status_flags.bits);
            } else {
                put_arr(out, b.unk);
                put_u8(out, b.pkt_num);
                put_u8(out, b.total_pkt_num);
                put_u8(out, static_cast<uint8_t>(b.service_request));
                put_u8(out, static_cast<uint8_t>(b.segment));
                if constexpr (std::is_same_v<B, ExtReqBody>) {
                    put_u16(out, b.target_index);
                    put_u16(out, b.target_size);
                } else {
                    put_u16(out, b.unk2);
                    put_u16(out, b.plc_flags.bits);
                }
                // text_len is not set here; new_write_req sets it to the payload length for the
                // extended messages it builds.
                out.insert(out.end(), b.payload.begin(), b.payload.end());
            }
        },
        m.body);
}

Bytes encode(const Message& m) {
    Bytes out;
    out.reserve(kFixedLen + m.payload().size());
    encode_into(out, m);
    return out;
}

namespace {

// Reads the header fields in wire order. Enum fields go through the *_from converters, so unknown
// codes become Unknown or Invalid rather than failing. On short input it still returns a header
// with partly zero fields, which callers discard after checking missing().
Header read_header(Reader& r) {
    Header h;
    h.pkt_type = pkt_type_from(r.u16());
    h.seq1 = r.u16();
    h.text_len = r.u16();
    h.unk1 = r.u16();
    h.operation1 = operation_type_from(r.u32());
    h.unk2 = r.u32();
    h.operation2 = operation_type_from(r.u32());
    h.unk3 = r.u32();
    h.unk4 = r.u16();
    h.time = r.arr<3>();
    h.unk5 = r.u8();
    h.seq2 = r.u8();
    h.msg_type = msg_typ_from(r.u8());
    h.mbox_src = r.u32();
    h.mbox_dst = r.u32();
    h.pkt_num = r.u8();
    h.total_pkt_num = r.u8();
    return h;
}

std::unexpected<DecodeError> not_enough(size_t missing) {
    return std::unexpected(DecodeError{DecodeError::NotEnough{missing}});
}

template <class B>
void read_ext_common(Reader& r, B& b) {
    b.unk = r.arr<6>();
    b.pkt_num = r.u8();
    b.total_pkt_num = r.u8();
    b.service_request = service_request_code_from(r.u8());
    b.segment = segment_selector_from(r.u8());
}

}  // namespace

// Fails with NotEnough when fewer than the 42 header bytes are given; any bytes after the header
// are ignored.
std::expected<Header, DecodeError> decode_header(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    Header h = read_header(r);
    if (auto m = r.missing()) return not_enough(*m);
    return h;
}

// Decodes the header, then a body whose form is chosen by the raw message-type byte. A body too
// short for its form, including an extended payload shorter than text_len, yields NotEnough with
// the exact shortfall.
std::expected<Message, DecodeError> decode_message(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    Message m;
    m.header = read_header(r);
    if (auto miss = r.missing()) return not_enough(*miss);
    // The raw code decides the form; catch-all members (Invalid, Error) have none.
    const uint8_t code = bytes[31];
    switch (code) {
        case static_cast<uint8_t>(MsgTyp::Init):
            // An Init message has no body bytes to read: it gets a default body and returns before
            // the final length check.
            m.body = ReqBody{};
            return m;
        case static_cast<uint8_t>(MsgTyp::Req): {
            ReqBody b;
            b.service_request = service_request_code_from(r.u8());
            b.segment = segment_selector_from(r.u8());
            b.target_index = r.u16();
            b.target_size = r.u16();
            b.payload = r.arr<6>();
            b.unk = r.u16();
            m.body = b;
            break;
        }
        case static_cast<uint8_t>(MsgTyp::Resp): {
            RespBody b;
            b.unk1 = r.u16();
            b.payload = r.arr<6>();
            b.plc_status.ctrl_prog_num = r.u8();
            b.plc_status.priv_lvl = r.u8();
            b.plc_status.last_sweep = r.u16();
            b.plc_status.status_flags.bits = r.u16();
            m.body = b;
            break;
        }
        case static_cast<uint8_t>(MsgTyp::ExtReq): {
            ExtReqBody b;
            read_ext_common(r, b);
            b.target_index = r.u16();
            b.target_size = r.u16();
            // The extended payload length comes from the header, so a header claiming more bytes
            // than arrived makes the final check report NotEnough.
            b.payload = r.bytes(m.header.text_len);
            m.body = std::move(b);
            break;
        }
        case static_cast<uint8_t>(MsgTyp::ExtResp): {
            ExtRespBody b;
            read_ext_common(r, b);
            b.unk2 = r.u16();
            b.plc_flags.bits = r.u16();
            b.payload = r.bytes(m.header.text_len);
            m.body = std::move(b);
            break;
        }
        // Error and any unlisted code land here. MessageFramer splits off Error frames before it
        // calls this function.
        default:
            return std::unexpected(DecodeError{DecodeError::UnexpectedVariant{"Message", code}});
    }
    if (auto miss = r.missing()) return not_enough(*miss);
    return m;
}

// Renders every header field in wire order, with enums by name and the time bytes as a decimal
// list.
std::string debug_text(const Header& h) {
    auto code = [](auto v) { return std::string(name_of(v)); };
    std::string s = "Header { ";
    s += "pkt_type: " + code(h.pkt_type);
    s += ", seq1: " + std::to_string(h.seq1);
    s += ", text_len: " + std::to_string(h.text_len);
    s += ", unk1: " + std::to_string(h.unk1);
    s += ", operation1: " + code(h.operation1);
    s += ", unk2: " + std::to_string(h.unk2);
    s += ", operation2: " + code(h.operation2);
    s += ", unk3: " + std::to_string(h.unk3);
    s += ", unk4: " + std::to_string(h.unk4);
    s += ", time: " + bytes_text(h.time);
    s += ", unk5: " + std::to_string(h.unk5);
    s += ", seq2: " + std::to_string(h.seq2);
    s += ", msg_type: " + code(h.msg_type);
    s += ", mbox_src: " + std::to_string(h.mbox_src);
    s += ", mbox_dst: " + std::to_string(h.mbox_dst);
    s += ", pkt_num: " + std::to_string(h.pkt_num);
    s += ", total_pkt_num: " + std::to_string(h.total_pkt_num);
    return s + " }";
}

std::string debug_text(const Message& m) {
    std::string body = std::visit(
        [](const auto& b) -> std::string {
            using B = std::decay_t<decltype(b)>;
            auto code = [](auto v) { return std::string(name_of(v)); };
            if constexpr (std::is_same_v<B, ReqBody>) {
                return "Req { service_request: " + code(b.service_request) + ", segment: " + code(b.segment) +
                       ", target_index: " + std::to_string(b.target_index) +
                       ", target_size: " + std::to_string(b.target_size) + ", payload: " + bytes_text(b.payload) +
                       ", unk: " + std::to_string(b.unk) + " }";
            } else if constexpr (std::is_same_v<B, RespBody>) {
                const PlcStatus& p = b.plc_status;
                return "Resp { unk1: " + std::to_string(b.unk1) + ", payload: " + bytes_text(b.payload) +
                       ", plc_status: PlcStatus { ctrl_prog_num: " + std::to_string(p.ctrl_prog_num) +
                       ", priv_lvl: " + std::to_string(p.priv_lvl) + ", last_sweep: " + std::to_string(p.last_sweep) +
                       ", status_flags: " + p.status_flags.debug_text() + " } }";
            } else {
                // Both extended bodies share one rendering and differ only in the fields after
                // segment.
                constexpr bool req = std::is_same_v<B, ExtReqBody>;
                std::string s = req ? "ExtReq { " : "ExtResp { ";
                s += "unk: " + bytes_text(b.unk) + ", pkt_num: " + std::to_string(b.pkt_num) +
                     ", total_pkt_num: " + std::to_string(b.total_pkt_num) +
                     ", service_request: " + code(b.service_request) + ", segment: " + code(b.segment);
                if constexpr (req) {
                    s += ", target_index: " + std::to_string(b.target_index) +
                         ", target_size: " + std::to_string(b.target_size);
                } else {
                    s += ", unk2: " + std::to_string(b.unk2) + ", plc_flags: " + b.plc_flags.debug_text();
                }
                return s + ", payload: " + bytes_text(b.payload) + " }";
            }
        },
        m.body);
    return "Message { header: " + debug_text(m.header) + ", body: " + body + " }";
}

// Renders the first two body bytes as upper-case hex pairs, so 5 and 171 give "0x05 0xAB".
std::string ErrorReply::status_text() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < 2; ++i) {
        if (i) s += ' ';
        s += "0x";
        s += kHex[body[i] >> 4];
        s += kHex[body[i] & 0xF];
    }
    return s;
}

// Returns an empty optional, consuming nothing, while the buffer holds less than a header or less
// than the frame length the header announces; the caller can append bytes and call again. A
// complete frame is consumed and returned as an ErrorReply or a decoded Message. On a decode error
// nothing is consumed.
std::expected<std::optional<Frame>, DecodeError> MessageFramer::next_frame() {
    const std::span<const uint8_t> avail(buf_.data() + start_, buf_.size() - start_);
    if (avail.size() < kHeaderLen) return std::optional<Frame>{};
    auto header = decode_header(avail);
    if (!header) return std::unexpected(header.error());
    const size_t len = framed_len(*header);
    if (avail.size() < len) return std::optional<Frame>{};
    // Error frames are split off by their raw byte before decode_message, which has no form for
    // the Error code and would reject it. Only the fixed body bytes after the header are kept.
    if (avail[31] == static_cast<uint8_t>(MsgTyp::Error)) {
        ErrorReply refused{*header, {}};
        std::copy_n(avail.begin() + kHeaderLen, kBodyLen, refused.body.begin());
        consume(len);
        return std::optional<Frame>(std::move(refused));
    }
    // Decoding is limited to this frame's bytes, so bytes of the next frame are never read into
    // this one.
    auto msg = decode_message(avail.first(len));
    if (!msg) return std::unexpected(msg.error());
    consume(len);
    return std::optional<Frame>(std::move(*msg));
}

// Turns an error reply into a decode failure carrying the Error message-type code. The frame is
// already consumed, so the next call moves on to the following frame.
std::expected<std::optional<Message>, DecodeError> MessageFramer::next() {
    auto frame = next_frame();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::optional<Message>{};
    if (auto* refused = std::get_if<ErrorReply>(&**frame)) {
        const auto code = static_cast<uint8_t>(refused->header.msg_type);
        return std::unexpected(DecodeError{DecodeError::UnexpectedVariant{"Message", code}});
    }
    return std::optional<Message>(std::move(std::get<Message>(**frame)));
}

// start_ marks the first unread byte; bytes before it stay in buf_ until one of the conditions
// below releases them.
void MessageFramer::consume(size_t len) {
    start_ += len;
    // Drop consumed bytes once they dominate, so the buffer neither grows without end nor shifts per message.
    if (start_ == buf_.size()) {
        // Everything has been read, so clearing the buffer needs no byte moves.
        buf_.clear();
        start_ = 0;
    } else if (start_ >= kInitialCapacity && start_ * 2 >= buf_.size()) {
        // Erasing shifts the unread tail to the front and resets start_, so spans taken into buf_
        // before this call no longer point at the same bytes.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
}

}  // namespace kelvane::hmi
