// The HMI binary message: header, the four body forms, their codes, encoding, decoding and a push framer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane::hmi {

using Bytes = std::vector<uint8_t>;

// Every code field is held as its code; decoding maps a code outside the list to the catch-all.
enum class PktType : uint16_t { InitTx = 0, InitRx = 1, Transmit = 2, Receive = 3, Unknown = 8 };
enum class OperationType : uint32_t {
    Init = 0,
    InitFinish = 1,
    Writing = 0x100,
    Reading = 0x200,
    Invalid = 0xFFFFFFFF,
};
enum class MsgTyp : uint8_t {
    Init = 0x00,
    ExtReq = 0x80,
    ExtResp = 0x94,
    Req = 0xC0,
    Error = 0xD1,
    Resp = 0xD4,
    Invalid = 0xFF,
};
enum class ServiceRequestCode : uint8_t {
    PLCStatus = 0x00,
    ReturnProgName = 0x03,
    ReadSysMemory = 0x04,
    ReadTaskMemory = 0x05,
    ReadProgMemory = 0x06,
    WriteSysMemory = 0x07,
    WriteTaskMemory = 0x08,
    WriteProgMemory = 0x09,
    ProgLogon = 0x20,
    ChangePriv = 0x21,
    SetCpuId = 0x22,
    SetPlcRun = 0x23,
    SetPlcTime = 0x24,
    ReturnDateTime = 0x25,
    GetFault = 0x38,
    ClearFault = 0x39,
    ReturnControllerType = 0x43,
    Magic = 0x4F,
    Unknown = 0xFF,
};
enum class SegmentSelector : uint8_t {
    Init = 0x00,
    Magic = 0x01,
    ProgramBlockData = 0x04,
    Registers = 0x08,
    AnalogInput = 0x0A,
    AnalogOutput = 0x0C,
    InputByte = 0x10,
    OutputByte = 0x12,
    TimerByte = 0x14,
    FlagByte = 0x16,
    SAByte = 0x18,
    SBByte = 0x1A,
    SCByte = 0x1C,
    SByte = 0x1E,
    GlobalByte = 0x38,
    InputBit = 0x46,
    OutputBit = 0x48,
    TimerBit = 0x4A,
    FlagBit = 0x4C,
    SABit = 0x4E,
    SBBit = 0x50,
    SCBit = 0x52,
    SBit = 0x54,
    GlobalBit = 0x56,
    Unknown = 0xFF,
};

PktType pkt_type_from(uint16_t code);
OperationType operation_type_from(uint32_t code);
MsgTyp msg_typ_from(uint8_t code);
ServiceRequestCode service_request_code_from(uint8_t code);
SegmentSelector segment_selector_from(uint8_t code);

std::string_view name_of(PktType v);
std::string_view name_of(OperationType v);
std::string_view name_of(MsgTyp v);
std::string_view name_of(ServiceRequestCode v);
std::string_view name_of(SegmentSelector v);

// A 16-bit flag set; every received bit is kept, named or not.
struct PlcStatusFlags {
    static constexpr uint16_t OVERSWEEP = 0x0001;
    static constexpr uint16_t CONSTANT_SWEEP_MODE = 0x0002;
    static constexpr uint16_t PLC_FAULT_ENTRY_SINCE_LAST_READ = 0x0004;
    static constexpr uint16_t IO_FAULT_ENTRY_SINCE_LAST_READ = 0x0008;
    static constexpr uint16_t PLC_FAULT_ENTRY_PRESENT = 0x0010;
    static constexpr uint16_t IO_FAULT_ENTRY_PRESENT = 0x0020;
    static constexpr uint16_t PROGRAMMER_ATTACHMENT_FOUND = 0x0040;
    static constexpr uint16_t OUTPUTS_DISABLED = 0x0080;
    static constexpr uint16_t RUN_MODE = 0x0100;
    static constexpr uint16_t OEM_PROTECTION_IN_EFFECT = 0x0200;
    static constexpr uint16_t PLC_STATE_MASK = 0xF000;  // a 4-bit field, not a flag

    uint16_t bits = 0;

    bool contains(uint16_t mask) const { return (bits & mask) == mask; }
    // The 4-bit value of the PLC state field.
    uint8_t plc_state() const { return static_cast<uint8_t>(bits >> 12); }
    // "OVERSWEEP | RUN_MODE | 0x400"; the state field as "PLC_STATE_MASK(1)"; "(empty)" for none.
    std::string debug_text() const;
    friend bool operator==(const PlcStatusFlags&, const PlcStatusFlags&) = default;
};

struct PlcStatus {
    uint8_t ctrl_prog_num = 0;
    uint8_t priv_lvl = 0;
    uint16_t last_sweep = 0;
    PlcStatusFlags status_flags;
    friend bool operator==(const PlcStatus&, const PlcStatus&) = default;
};

inline constexpr size_t kHeaderLen = 42;
inline constexpr size_t kBodyLen = 14;
inline constexpr size_t kFixedLen = kHeaderLen + kBodyLen;  // 56: every message, before its payload

struct Header {
    PktType pkt_type = PktType::InitTx;
    uint16_t seq1 = 0;
    uint16_t text_len = 0;
    uint16_t unk1 = 0;
    OperationType operation1 = OperationType::Init;
    uint32_t unk2 = 0;
    OperationType operation2 = OperationType::Init;
    uint32_t unk3 = 0;
    uint16_t unk4 = 0;
    std::array<uint8_t, 3> time{};
    uint8_t unk5 = 0;
    uint8_t seq2 = 0;
    MsgTyp msg_type = MsgTyp::Init;
    uint32_t mbox_src = 0;
    uint32_t mbox_dst = 0;
    uint8_t pkt_num = 0;
    uint8_t total_pkt_num = 0;
    friend bool operator==(const Header&, const Header&) = default;
};

struct ReqBody {
    ServiceRequestCode service_request = ServiceRequestCode::PLCStatus;
    SegmentSelector segment = SegmentSelector::Init;
    uint16_t target_index = 0;
    uint16_t target_size = 0;
    std::array<uint8_t, 6> payload{};
    uint16_t unk = 0;
    friend bool operator==(const ReqBody&, const ReqBody&) = default;
};

struct RespBody {
    uint16_t unk1 = 0;
    std::array<uint8_t, 6> payload{};
    PlcStatus plc_status;
    friend bool operator==(const RespBody&, const RespBody&) = default;
};

struct ExtReqBody {
    std::array<uint8_t, 6> unk{};
    uint8_t pkt_num = 0;
    uint8_t total_pkt_num = 0;
    ServiceRequestCode service_request = ServiceRequestCode::PLCStatus;
    SegmentSelector segment = SegmentSelector::Init;
    uint16_t target_index = 0;
    uint16_t target_size = 0;
    Bytes payload;
    friend bool operator==(const ExtReqBody&, const ExtReqBody&) = default;
};

struct ExtRespBody {
    std::array<uint8_t, 6> unk{};
    uint8_t pkt_num = 0;
    uint8_t total_pkt_num = 0;
    ServiceRequestCode service_request = ServiceRequestCode::PLCStatus;
    SegmentSelector segment = SegmentSelector::Init;
    uint16_t unk2 = 0;
    PlcStatusFlags plc_flags;
    Bytes payload;
    friend bool operator==(const ExtRespBody&, const ExtRespBody&) = default;
};

using Body = std::variant<ReqBody, RespBody, ExtReqBody, ExtRespBody>;

struct Message {
    Header header;
    Body body;

    // The data bytes of the body: the inline six of Req and Resp, or the extended payload.
    std::span<const uint8_t> payload() const;
    // The reply-matching key: the low byte of seq1.
    uint8_t seq_byte() const { return static_cast<uint8_t>(header.seq1 & 0xFF); }

    // A read of `size` units from `index` of `segment`, sequence value `seq`.
    static Message new_read_req(uint8_t seq, SegmentSelector segment, uint16_t index, uint16_t size);
    // A write of the packed `image` of `count` units from `index`: inline up to 6 bytes, extended
    // beyond. `port` and `values_text` only feed the trace log.
    static Message new_write_req(uint8_t seq, std::string_view port, SegmentSelector segment, uint16_t index,
                                 uint16_t count, std::string_view values_text, std::span<const uint8_t> image);

    friend bool operator==(const Message&, const Message&) = default;
};

// Why bytes did not decode.
struct DecodeError {
    struct NotEnough {
        size_t missing = 0;
    };
    struct UnexpectedVariant {
        std::string_view type_name;
        uint8_t found = 0;
    };
    std::variant<NotEnough, UnexpectedVariant> what;

    // "not enough bytes: 3 more needed" or
    // "unexpected variant of Message: expected one of 0xC0, 0xD4, 0x80, 0x94, found 0xD1".
    std::string description() const;
};

// 56 bytes, plus the payload for the extended forms. text_len is written as it stands.
Bytes encode(const Message& message);
void encode_into(Bytes& out, const Message& message);

// The header from the first 42 bytes.
std::expected<Header, DecodeError> decode_header(std::span<const uint8_t> bytes);
// One message from its bytes (56 + text_len); bytes past what the body form reads are ignored.
std::expected<Message, DecodeError> decode_message(std::span<const uint8_t> bytes);

// The controller's answer to a request it cannot serve: an Error message (msg_type 0xD1) bearing the
// request's sequence numbers. It has no body form; the first two bytes of its body are the controller's
// status.
struct ErrorReply {
    Header header;
    std::array<uint8_t, kBodyLen> body{};

    uint8_t seq_byte() const { return static_cast<uint8_t>(header.seq1 & 0xFF); }
    // "0x05 0x2A"
    std::string status_text() const;
    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

// One framed unit of the reply stream: a message, or the controller's refusal of a request.
using Frame = std::variant<Message, ErrorReply>;

// Bytes a whole message with this header takes on the stream: 56 + text_len, whatever its type.
inline size_t framed_len(const Header& h) {
    return kFixedLen + h.text_len;
}

// Structured rendering for trace logs: Message { header: Header { ... }, body: Req { ... } }.
std::string debug_text(const Header& header);
std::string debug_text(const Message& message);

// Cuts a byte stream into messages. Bytes are pushed as they arrive; next() gives each complete
// message in order. A decode failure is final: the stream cannot be resynchronised.
class MessageFramer {
  public:
    static constexpr size_t kInitialCapacity = 2048;
    MessageFramer() { buf_.reserve(kInitialCapacity); }

    void push(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    // The next complete message, none while one is incomplete, or the decode failure (an Error message
    // included).
    std::expected<std::optional<Message>, DecodeError> next();
    // The same, except that an Error message is handed out as an ErrorReply: it answers one request and
    // leaves the stream in step.
    std::expected<std::optional<Frame>, DecodeError> next_frame();
    size_t buffered() const { return buf_.size() - start_; }

  private:
    void consume(size_t len);

    Bytes buf_;
    size_t start_ = 0;  // consumed bytes at the front, dropped lazily
};

}  // namespace kelvane::hmi
