// RMI line framing: the line writer, the one-shot reader of the handshake, and the push framer of the runner.
#include "rmi/framing.hpp"

#include <cstdint>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace kelvane::rmi {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Decodes the code point at `i` of text already known to be valid UTF-8 and moves `i` past it.
char32_t decode_valid(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const int width = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t cp = b0 & (0x7F >> width);
    for (int k = 1; k < width; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += width;
    return cp;
}

bool in(char32_t c, char32_t lo, char32_t hi) {
    return c >= lo && c <= hi;
}

// Characters that the debug text writes as \u{..}: controls, format characters, separators other than the
// blank, private-use characters and noncharacters.
bool is_printable(char32_t c) {
    if (c < 0x20 || in(c, 0x7F, 0x9F)) return false;
    if (c < 0x7F) return true;
    if (c == 0xA0 || c == 0xAD || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x8E2 || c == 0x1680 ||
        c == 0x180E || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF || c == 0x110BD ||
        c == 0x110CD || c == 0xE0001)
        return false;
    if (in(c, 0x600, 0x605) || in(c, 0x2000, 0x200F) || in(c, 0x2028, 0x202E) || in(c, 0x2060, 0x206F) ||
        in(c, 0xFFF9, 0xFFFB) || in(c, 0x13430, 0x1343F) || in(c, 0x1BCA0, 0x1BCA3) ||
        in(c, 0x1D173, 0x1D17A) || in(c, 0xE0020, 0xE007F))
        return false;
    if (in(c, 0xE000, 0xF8FF) || c >= 0xF0000) return false;            // private use
    if (in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;  // noncharacters
    return true;
}

void append_hex(std::string& out, char32_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kDigits[c & 0xF];
        c >>= 4;
    } while (c != 0);
    while (n > 0) out += buf[--n];
}

void append_quoted(std::string& out, std::string_view line) {
    out += '"';
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t start = i;
        const char32_t c = decode_valid(line, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_printable(c)) {
                    out.append(line.substr(start, i - start));
                } else {
                    out += "\\u{";
                    append_hex(out, c);
                    out += '}';
                }
        }
    }
    out += '"';
}

bool is_white_space(char32_t c) {
    return in(c, 0x09, 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string rmi_string_writer(std::string_view compact_json) {
    std::string line;
    line.reserve(compact_json.size() + kLineEnd.size());
    line.append(compact_json);
    line.append(kLineEnd);
    return line;
}

std::string VariadicString::debug_text() const {
    std::string out;
    switch (kind()) {
        case Kind::None:
            return "None";
        case Kind::Single:
            out = "Single(";
            append_quoted(out, lines.front());
            out += ')';
            return out;
        case Kind::Multiple:
            out = "Multiple([";
            for (std::size_t k = 0; k < lines.size(); ++k) {
                if (k > 0) out += ", ";
                append_quoted(out, lines[k]);
            }
            out += "])";
            return out;
    }
    return out;
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
    auto fault = find_utf8_fault(bytes);
    if (!fault) return std::nullopt;
    return Utf8Error{fault->valid_up_to, fault->error_len, std::string(bytes)};
}

std::expected<void, RmiError> check_utf8(std::string_view bytes) {
    if (auto err = find_utf8_error(bytes)) return std::unexpected(RmiError::utf8(std::move(*err)));
    return {};
}

std::expected<VariadicString, RmiError> rmi_string_reader(std::string_view bytes) {
    if (auto ok = check_utf8(bytes); !ok) return std::unexpected(std::move(ok.error()));
    VariadicString out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find(kLineEnd, start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) out.lines.emplace_back(bytes.substr(start, end - start));
        start = end + kLineEnd.size();
    }
    return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        const auto fault = find_utf8_fault(bytes);
        if (!fault) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, fault->valid_up_to));
        out.append("\xEF\xBF\xBD");
        const std::size_t bad = fault->error_len ? *fault->error_len : bytes.size() - fault->valid_up_to;
        bytes.remove_prefix(fault->valid_up_to + bad);
    }
    return out;
}

std::string line_excerpt(std::string_view line, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < line.size() && chars < max_chars; ++chars) decode_valid(line, end);
    std::string out = log::peer_text(line.substr(0, end));
    if (end < line.size()) out += "...";
    return out;
}

std::string raw_line_excerpt(std::string_view bytes, std::size_t max_chars) {
    // A character takes at most 4 bytes, and a bad sequence shows as one: the first `max_chars` characters
    // lie within these bytes, and one byte more tells whether the line goes on.
    const std::size_t enough = max_chars > (SIZE_MAX - 1) / 4 ? SIZE_MAX : max_chars * 4 + 1;
    return line_excerpt(replace_invalid_utf8(bytes.substr(0, enough)), max_chars);
}

bool is_blank_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        if (!is_white_space(decode_valid(line, i))) return false;
    }
    return true;
}

std::expected<void, RmiError> LineFramer::fail(std::size_t start) {
    if (!failure_) {
        failure_ = RmiError::line_too_long(
            kMaxLineBytes, raw_line_excerpt(std::string_view(tail_).substr(start), kLineExcerptChars));
        // The lines handed out by this push still point into the text: it is released by the next push.
        consumed_ = tail_.size();
    }
    return std::unexpected(*failure_);
}

std::expected<void, RmiError> LineFramer::push(std::string_view bytes, std::vector<std::string>& lines) {
    std::vector<std::string_view> views;
    auto framed = push_views(bytes, views);
    for (std::string_view v : views) lines.emplace_back(v);
    return framed;
}

std::expected<void, RmiError> LineFramer::push_views(std::string_view bytes, std::vector<std::string_view>& lines) {
    if (failure_) {
        std::string().swap(tail_);
        consumed_ = 0;
        return std::unexpected(*failure_);
    }
    // The lines of the last push were views into the text: only now is it dropped.
    if (consumed_ > 0) {
        tail_.erase(0, consumed_);
        consumed_ = 0;
    }
    // A CR kept at the end of the tail may pair with an LF at the start of these bytes.
    std::size_t search = tail_.empty() ? 0 : tail_.size() - 1;
    tail_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = tail_.find(kLineEnd, search);
        if (end == std::string::npos) break;
        if (end - start > kMaxLineBytes) return fail(start);
        if (end > start) lines.emplace_back(tail_.data() + start, end - start);
        start = end + kLineEnd.size();
        search = start;
    }
    consumed_ = start;
    // A trailing CR may still turn out to be half of the line end, so it does not count towards the line.
    const std::size_t open = tail_.size() - start - (tail_.size() > start && tail_.back() == '\r' ? 1 : 0);
    if (open > kMaxLineBytes) return fail(start);
    return {};
}

}  // namespace kelvane::rmi
