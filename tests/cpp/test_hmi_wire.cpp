// Tests of the HMI message codec: exact bytes of requests, decoding of replies, failures and the push framer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmi/driver.hpp"
#include "hmi/errors.hpp"
#include "hmi/proto/wire.hpp"
#include "log_capture.hpp"

namespace kelvane::hmi {
namespace {

// Reads hex digit pairs into bytes and skips spaces, so the expected wires below can be grouped by
// field; for example "0D41" gives {0x0D, 0x41}.
Bytes hexbytes(std::string_view text) {
    Bytes out;
    // Digits map by subtracting '0'; a letter is lowercased with | 0x20 first, so 'C' and 'c' both
    // give 12.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // The high digit is scaled by 16: "C0" gives 12 * 16 + 0 = 0xC0.
        out.push_back(static_cast<uint8_t>(nib(text[i]) * 16 + nib(text[i + 1])));
        i += 2;
    }
    return out;
}

// A 42-byte header with the given fields, the rest zero.
Bytes header_bytes(uint16_t pkt, uint16_t seq, uint16_t text_len, uint32_t op, uint8_t msg_type) {
    // Multi-byte fields are written low byte first, so seq 0x0105 puts 0x05 at offset 2 and 0x01
    // at offset 3.
    Bytes b(kHeaderLen, 0);
    b[0] = static_cast<uint8_t>(pkt);
    b[1] = static_cast<uint8_t>(pkt >> 8);
    b[2] = static_cast<uint8_t>(seq);
    b[3] = static_cast<uint8_t>(seq >> 8);
    b[4] = static_cast<uint8_t>(text_len);
    b[5] = static_cast<uint8_t>(text_len >> 8);
    // The operation code is written twice, at offsets 8 and 16, each little-endian; op 0x200 puts
    // 0x02 at offsets 9 and 17.
    for (int i = 0; i < 4; ++i) {
        b[8 + i] = static_cast<uint8_t>(op >> (8 * i));
        b[16 + i] = static_cast<uint8_t>(op >> (8 * i));
    }
    // Offset 30 keeps only seq's low byte, which the decoder reports as seq_byte: seq 0x0105
    // decodes with seq_byte 5.
    b[30] = static_cast<uint8_t>(seq);
    b[31] = msg_type;
    return b;
}

// Taking the first buffer by value leaves the caller's copy untouched, so the same pieces can be
// combined more than once.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HmiWireEncode, ReadRequestIsExactBytes) {
    const Message m = Message::new_read_req(7, SegmentSelector::Registers, 4, 3);
    // Sequence 7 sits at offset 2 and again as the single byte at offset 30, followed by type C0
    // at 31; in the body, 4 and 3 are at offsets 44 and 46, and zeros fill the rest to 56 bytes.
    const Bytes expected = hexbytes(
        "0200 0700 0000 0000 00020000 00000000 00020000 00000000 0000 000000 00 07 C0 00000000 100E0000 01 01"
        "04 08 0400 0300 000000000000 0000");
    EXPECT_EQ(encode(m), expected);
}

TEST(HmiWireEncode, HandshakeMessages) {
    // Sequence 1 sits at offsets 2 and 30, as in read requests, and the whole message is 56 bytes
    // with no extended part.
    EXPECT_EQ(encode(second_handshake_request()),
              hexbytes("0800 0100 0000 0000 00010000 00000000 00010000 00000000 0000 000000 00 01 C0 "
                       "00000000 100E0000 01 01 4F 01 0000 0000 000000000000 0000"));
    EXPECT_EQ(encode(init_request()), Bytes(56, 0));
    Bytes reply(56, 0);
    // The INIT reply differs from all-zero only at offsets 0 and 8, so its packet type and
    // operation are both 1; header_bytes(1, 0, 0, 1, 0x00) below decodes to InitRx and InitFinish.
    reply[0] = 1;
    reply[8] = 1;
    EXPECT_EQ(encode(expected_init_reply()), reply);
    // An INIT reply's body bytes are not read: any of them still matches.
    std::fill(reply.begin() + 42, reply.end(), 0xEE);
    EXPECT_EQ(decode_message(reply).value(), expected_init_reply());
}

TEST(HmiCommandTexts, JoinedWithCarriageReturns) {
    struct Case {
        std::vector<std::string> texts;
        Bytes joined;
    };
    // Texts are separated by 0x0D with none after the last; an empty text still adds its separator
    // ({"", "A"} gives 0D 41), and no texts give no bytes.
    const Case cases[] = {
        {{"CLRASG"}, hexbytes("434C52415347")},
        {{"AB", "CD"}, hexbytes("41420D4344")},
        {{"", "A"}, hexbytes("0D41")},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.size());
        EXPECT_EQ(join_command_texts(c.texts), c.joined);
    }
}

TEST(HmiWireEncode, WriteRequestsInlineUpToSixBytesExtendedBeyond) {
    struct Case {
        size_t values;
        MsgTyp type;
        uint16_t text_len;
        size_t total;
    };
    // Each value takes two image bytes. One or three values (2 or 6 bytes) fit the six inline
    // bytes of a 56-byte Req; four values need 8 bytes and go extended with text_len 8 and 56 + 8
    // = 64 bytes in all, ten values 20 and 76.
    const Case cases[] = {{1, MsgTyp::Req, 0, 56}, {3, MsgTyp::Req, 0, 56}, {4, MsgTyp::ExtReq, 8, 64},
                          {10, MsgTyp::ExtReq, 20, 76}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        Bytes image;
        for (size_t i = 0; i < c.values; ++i) {
            image.push_back(static_cast<uint8_t>(0x10 + i));
            image.push_back(static_cast<uint8_t>(0xA0 + i));
        }
        const Message m = Message::new_write_req(9, "Register", SegmentSelector::Registers, 5,
                                                 static_cast<uint16_t>(c.values), "[..]", image);
        const Bytes wire = encode(m);
        ASSERT_EQ(wire.size(), c.total);
        EXPECT_EQ(m.header.msg_type, c.type);
        EXPECT_EQ(m.header.text_len, c.text_len);
        // Offsets 8 to 11 hold the operation low byte first, so a write shows 0x00, 0x01 where the
        // read request above shows 0x00, 0x02.
        EXPECT_EQ(wire[8], 0x00);
        EXPECT_EQ(wire[9], 0x01);  // Writing
        EXPECT_EQ(wire[31], static_cast<uint8_t>(c.type));
        if (c.type == MsgTyp::Req) {
            // Inline form: 0x07 and 0x08 at offsets 42 and 43, start at 44, count at 46, and the
            // image in 48..53 padded with zeros; one value gives 10 A0 00 00 00 00.
            EXPECT_EQ(wire[42], 0x07);
            EXPECT_EQ(wire[43], 0x08);
            EXPECT_EQ(wire[44], 5);
            EXPECT_EQ(wire[46], c.values);
            Bytes payload(wire.begin() + 48, wire.begin() + 54);
            Bytes padded = image;
            padded.resize(6, 0);
            EXPECT_EQ(payload, padded);
        } else {
            // Extended form: the six inline bytes are zero, the 01 01 07 08 start count record
            // moves to offset 48, and the image follows the fixed 56 bytes.
            EXPECT_EQ(Bytes(wire.begin() + 42, wire.begin() + 48), Bytes(6, 0));
            EXPECT_EQ(wire[48], 1);
            EXPECT_EQ(wire[49], 1);
            EXPECT_EQ(wire[50], 0x07);
            EXPECT_EQ(wire[51], 0x08);
            EXPECT_EQ(wire[52], 5);
            EXPECT_EQ(wire[54], c.values);
            EXPECT_EQ(Bytes(wire.begin() + 56, wire.end()), image);
        }
        // Decoding the encoded bytes has to return a message equal to the one built, for both
        // forms.
        auto back = decode_message(wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
    }
}

TEST(HmiWireDecode, CodesOutsideTheirListsTakeTheCatchAllAndReencodeAsIt) {
    // Packet type 5, operation 7, service 0xAB and segment 0xCD are outside their lists, so each
    // decodes to its catch-all.
    Bytes b = concat(header_bytes(5, 3, 0, 7, 0xC0), hexbytes("AB CD 0000 0000 000000000000 0000"));
    auto m = decode_message(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.pkt_type, PktType::Unknown);
    EXPECT_EQ(m->header.operation1, OperationType::Invalid);
    const auto& body = std::get<ReqBody>(m->body);
    EXPECT_EQ(body.service_request, ServiceRequestCode::Unknown);
    EXPECT_EQ(body.segment, SegmentSelector::Unknown);
    const Bytes again = encode(*m);
    // Re-encoding writes the catch-all's own code, not the byte that was read: 8 for the packet
    // type, FFFFFFFF for the operation, 0xFF for service and segment.
    EXPECT_EQ(again[0], 8);
    EXPECT_EQ(Bytes(again.begin() + 8, again.begin() + 12), hexbytes("FFFFFFFF"));
    EXPECT_EQ(again[42], 0xFF);
    EXPECT_EQ(again[43], 0xFF);
}

TEST(HmiWireDecode, BodyFormsByMessageType) {
    // Init ignores its body bytes.
    auto init = decode_message(concat(header_bytes(1, 0, 0, 1, 0x00), Bytes(14, 0xEE)));
    ASSERT_TRUE(init);
    EXPECT_EQ(std::get<ReqBody>(init->body), ReqBody{});
    EXPECT_EQ(init->header.pkt_type, PktType::InitRx);
    EXPECT_EQ(init->header.operation1, OperationType::InitFinish);

    // Resp: unk1 first, then payload, then the status record; every flag bit kept.
    auto resp = decode_message(concat(header_bytes(3, 0x0105, 0, 0x200, 0xD4),
                                      hexbytes("3412 FFFF 0200 0000 09 02 3300 0114")));
    ASSERT_TRUE(resp);
    // Only the low byte of seq 0x0105 counts, so seq_byte is 5.
    EXPECT_EQ(resp->seq_byte(), 5);
    const auto& r = std::get<RespBody>(resp->body);
    EXPECT_EQ(r.unk1, 0x1234);
    EXPECT_EQ(r.payload, (std::array<uint8_t, 6>{0xFF, 0xFF, 2, 0, 0, 0}));
    EXPECT_EQ(r.plc_status, (PlcStatus{9, 2, 0x33, {0x1401}}));
    EXPECT_TRUE(r.plc_status.status_flags.contains(PlcStatusFlags::OVERSWEEP));
    EXPECT_EQ(r.plc_status.status_flags.plc_state(), 1);
    // A flag bit without a name is printed raw: of 0x1401, 0x400 shows as a hex term after the
    // named parts.
    EXPECT_EQ(r.plc_status.status_flags.debug_text(), "OVERSWEEP | PLC_STATE_MASK(1) | 0x400");
    // Re-encoding keeps every flag bit, so the flags come back as 01 14 at offsets 54 and 55.
    EXPECT_EQ(encode(*resp)[54], 0x01);
    EXPECT_EQ(encode(*resp)[55], 0x14);

    // ExtResp with a payload, and with none (56 bytes).
    auto ext = decode_message(concat(header_bytes(3, 2, 3, 0x200, 0x94),
                                     hexbytes("000000000000 01 01 04 08 0000 8000 AA BB CC")));
    ASSERT_TRUE(ext);
    const auto& e = std::get<ExtRespBody>(ext->body);
    EXPECT_EQ(e.payload, hexbytes("AABBCC"));
    EXPECT_EQ(e.plc_flags.bits, 0x0080);
    EXPECT_EQ(e.segment, SegmentSelector::Registers);
    auto empty = decode_message(concat(header_bytes(3, 2, 0, 0x200, 0x94), Bytes(14, 0)));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<ExtRespBody>(empty->body).payload.empty());
    // With text_len 0 nothing follows the body, and the message re-encodes to exactly 56 bytes.
    EXPECT_EQ(encode(*empty).size(), 56u);
}

TEST(HmiWireDecode, FailuresNameWhatIsWrong) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty", {}, "Wire Error: not enough bytes: 42 more needed"},
        {"short header", Bytes(40, 0), "Wire Error: not enough bytes: 2 more needed"},
        {"short Resp body", concat(header_bytes(3, 1, 0, 0x200, 0xD4), Bytes(10, 0)),
         "Wire Error: not enough bytes: 4 more needed"},
        {"ExtResp payload cut", concat(header_bytes(3, 1, 10, 0x200, 0x94), Bytes(16, 0)),
         "Wire Error: not enough bytes: 8 more needed"},
        {"controller Error reply", concat(header_bytes(3, 1, 0, 0x200, 0xD1), Bytes(14, 0)),
         "Wire Error: unexpected variant of Message: expected one of 0xC0, 0xD4, 0x80, 0x94, found 0xD1"},
        {"unlisted type", concat(header_bytes(3, 1, 0, 0x200, 0x42), Bytes(14, 0)),
         "Wire Error: unexpected variant of Message: expected one of 0xC0, 0xD4, 0x80, 0x94, found 0x42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = decode_message(c.bytes);
        ASSERT_FALSE(m);
        // Passing the wire error through HmiError::decode adds the "Wire Error: " prefix the
        // expected texts start with; decode_header's own description below lacks it.
        const HmiError e = HmiError::decode(m.error().description());
        EXPECT_EQ(e.kind(), HmiErrorKind::Decode);
        EXPECT_EQ(e.text(), c.error);
    }
    auto h = decode_header(Bytes(41, 0));
    ASSERT_FALSE(h);
    // decode_header alone needs the 42 header bytes, so 41 bytes leave 1 missing.
    EXPECT_EQ(h.error().description(), "not enough bytes: 1 more needed");
}

TEST(HmiWireDebug, RendersNamesFieldsAndFlags) {
    Message m;
    m.header.pkt_type = PktType::Receive;
    m.header.msg_type = MsgTyp::Resp;
    m.body = RespBody{0, {}, {0, 0, 0, {PlcStatusFlags::RUN_MODE}}};
    const std::string text = debug_text(m);
    EXPECT_NE(text.find("Message { header: Header { pkt_type: Receive"), std::string::npos) << text;
    EXPECT_NE(text.find("total_pkt_num: 0 }"), std::string::npos) << text;
    EXPECT_NE(text.find("body: Resp { unk1: 0"), std::string::npos) << text;
    EXPECT_NE(text.find("plc_status: PlcStatus {"), std::string::npos) << text;
    EXPECT_NE(text.find("status_flags: RUN_MODE"), std::string::npos) << text;
    // A flag set with no bits renders as "(empty)" rather than an empty string.
    EXPECT_EQ(PlcStatusFlags{}.debug_text(), "(empty)");
}

// Builds a Resp of 56 bytes plus text_len bytes of 0x5A, so a Resp that claims extra text occupies
// that much more of the stream.
Bytes resp_bytes(uint16_t seq, uint16_t text_len, uint8_t fill) {
    Bytes b = concat(header_bytes(3, seq, text_len, 0x200, 0xD4), Bytes(14, fill));
    b.resize(b.size() + text_len, 0x5A);
    return b;
}

TEST(HmiFramer, CutsAStreamPushedInAnyPieces) {
    // Two replies, the second claiming 10 bytes behind a Resp body: it still takes 66 bytes.
    const Bytes stream = concat(concat(resp_bytes(1, 0, 0x11), resp_bytes(2, 10, 0x22)), resp_bytes(3, 0, 0x33));
    ASSERT_EQ(stream.size(), 56u + 66u + 56u);
    // Piece sizes of 1, 7, 42 (the header alone), 56 (one whole reply) and the whole stream make
    // messages end at different points within a push.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{42}, size_t{56}, stream.size()}) {
        SCOPED_TRACE(piece);
        MessageFramer f;
        std::vector<uint16_t> seqs;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            f.push(std::span(stream).subspan(at, n));
            // next() is drained after every push until it reports nothing complete; an error there
            // stops the test.
            for (;;) {
                auto r = f.next();
                ASSERT_TRUE(r);
                if (!*r) break;
                seqs.push_back((*r)->header.seq1);
            }
        }
        EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 3}));
        // Nothing may stay buffered once the three messages are taken, so the extra 10 bytes were
        // consumed with the second one.
        EXPECT_EQ(f.buffered(), 0u);
    }
}

TEST(HmiFramer, HeaderAloneWaitsAndBadTypeFails) {
    MessageFramer f;
    const Bytes one = resp_bytes(4, 0, 0);
    // A header alone gives a successful result that holds no message: the framer waits for the
    // body.
    f.push(std::span(one).first(42));
    auto r = f.next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    f.push(std::span(one).subspan(42));
    r = f.next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->seq_byte(), 4);

    Bytes bad = resp_bytes(5, 0, 0);
    bad[31] = 0xD1;
    // Through next(), a message of type 0xD1 is an error, not a message to skip.
    f.push(bad);
    r = f.next();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().description().find("found 0xD1"), std::string::npos);
}

TEST(HmiFramer, ErrorMessagesAreFramedAsRefusalsAndKeepTheStreamInStep) {
    // An Error message with its status bytes, one claiming 4 bytes behind its body, then a reply.
    Bytes refused = concat(header_bytes(3, 7, 0, 0x200, 0xD1), Bytes{0x05, 0x2A});
    // The refusal's two status bytes come right after the header, and zeros pad it to 56.
    refused.resize(56, 0);
    Bytes padded = concat(header_bytes(3, 8, 4, 0x200, 0xD1), Bytes(14, 0xFF));
    // Its header claims 4 more bytes, so it spans 60; consuming them keeps the following reply for
    // 9 aligned.
    padded.resize(60, 0x5A);
    const Bytes stream = concat(concat(refused, padded), resp_bytes(9, 0, 0));
    for (size_t piece : {size_t{1}, size_t{13}, stream.size()}) {
        SCOPED_TRACE(piece);
        MessageFramer f;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            f.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            for (;;) {
                auto r = f.next_frame();
                ASSERT_TRUE(r);
                if (!*r) break;
                // next_frame yields either an ErrorReply for a refusal or a Message; status_text
                // prints the status bytes as hex, "0x05 0x2A".
                if (const auto* e = std::get_if<ErrorReply>(&**r))
                    got.push_back("refused " + std::to_string(e->seq_byte()) + " " + e->status_text());
                else
                    got.push_back("reply " + std::to_string(std::get<Message>(**r).seq_byte()));
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{"refused 7 0x05 0x2A", "refused 8 0xFF 0xFF", "reply 9"}));
        EXPECT_EQ(f.buffered(), 0u);
    }
    // Other message types without a body form still end the stream.
    MessageFramer f;
    Bytes bad = resp_bytes(5, 0, 0);
    bad[31] = 0x42;
    f.push(bad);
    // A type with no body form, such as 0x42, still makes next_frame fail.
    EXPECT_FALSE(f.next_frame());
}

TEST(HmiFramer, LargestExtendedReplyFrames) {
    // text_len 0xFFFF is the largest a 16-bit field holds, so the frame spans 56 + 65535 bytes.
    Bytes big = concat(header_bytes(3, 9, 0xFFFF, 0x200, 0x94), Bytes(14, 0));
    big.resize(56 + 0xFFFF, 0x7E);
    MessageFramer f;
    // One byte short of the end, the framer still reports nothing complete.
    f.push(std::span(big).first(big.size() - 1));
    auto r = f.next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    f.push(std::span(big).last(1));
    r = f.next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->payload().size(), 0xFFFFu);
}

TEST(HmiWireLog, WriteRequestTraceEvents) {
    // Log level Trace is set for this test so that the trace events can be captured.
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Trace);
    testing::StderrCapture cap;
    (void)Message::new_write_req(1, "Register", SegmentSelector::Registers, 1, 4, "[1, 2, 3, 4]", Bytes(8, 1));
    (void)Message::new_write_req(1, "Register", SegmentSelector::Registers, 1, 1, "[1]", Bytes(2, 1));
    const auto lines = cap.stop();
    // Four values (8 bytes) log two lines, the extended packing and its payload length 8; one
    // value logs only the inline packing line, three lines in all.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Packing write request into extended payload"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("port=Register"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Extended write payload"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("len=8"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Packing write request into inline payload"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace kelvane::hmi
