// RMI line framing: one compact JSON object per line, each ended by CR LF.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmi/errors.hpp"

namespace kelvane::rmi {

// The compact JSON text of one object followed by "\r\n": the line that goes on the wire.
std::string rmi_string_writer(std::string_view compact_json);

// The lines found in one piece of received text.
struct VariadicString {
    enum class Kind { None, Single, Multiple };

    std::vector<std::string> lines;  // in arrival order, none of them empty

    Kind kind() const {
        return lines.empty() ? Kind::None : lines.size() == 1 ? Kind::Single : Kind::Multiple;
    }
    // "None", Single("line") or Multiple(["a", "b"]), lines quoted with escapes; used in messages.
    std::string debug_text() const;
};

// The first bad UTF-8 sequence in `bytes`, with the index counted from the start of `bytes`; none when
// all of it is valid. The returned error holds a copy of `bytes`.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// `bytes` as an RmiError::Utf8 failure when they are not valid UTF-8.
std::expected<void, RmiError> check_utf8(std::string_view bytes);

// Checks the whole of `bytes` as UTF-8, then splits at every "\r\n", dropping empty pieces; a last piece
// without "\r\n" counts as a line. For the handshake, which reads its reply in one receive.
std::expected<VariadicString, RmiError> rmi_string_reader(std::string_view bytes);

// `bytes` with every bad UTF-8 sequence replaced by U+FFFD (one for a sequence cut short by the end), so a
// reply line whose text values hold another encoding still reads and names its request.
std::string replace_invalid_utf8(std::string_view bytes);

// How much of a line that ends the connection its error and log lines show, in characters.
inline constexpr std::size_t kLineExcerptChars = 200;

// The start of a (valid UTF-8) line as users are shown it: at most `max_chars` characters, "..." after a
// line that was cut, control characters escaped.
std::string line_excerpt(std::string_view line, std::size_t max_chars);
// The same for received bytes that may not be UTF-8: bad sequences show as U+FFFD. Looks at no more of
// `bytes` than the excerpt can show.
std::string raw_line_excerpt(std::string_view bytes, std::size_t max_chars);

// True when the (valid UTF-8) line holds nothing but Unicode white space.
bool is_blank_line(std::string_view line);

// Push framer for the data connection: fed whatever one read returned, it hands out every line completed
// so far and keeps an unterminated tail for the next read, so a reply split across reads, or a CR LF split
// between two reads, still gives one line. A line may hold at most kMaxLineBytes; a longer one, complete or
// still growing, is a framing failure after which the stream is out of step: the failure (which shows the
// line's start) is sticky and the caller is expected to end the connection.
class LineFramer {
  public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

    // Appends the lines completed by `bytes` (raw bytes, CR LF removed, empty ones dropped) to `lines`.
    // On failure, lines completed before the oversized one have still been appended.
    std::expected<void, RmiError> push(std::string_view bytes, std::vector<std::string>& lines);
    // The same, each line a view into the framer's own text, valid until the next push: no copy per line.
    std::expected<void, RmiError> push_views(std::string_view bytes, std::vector<std::string_view>& lines);

    // Bytes kept for the next push.
    std::size_t pending() const { return tail_.size() - consumed_; }
    bool failed() const { return failure_.has_value(); }

  private:
    // `start`: where the oversized line begins in `tail_`.
    std::expected<void, RmiError> fail(std::size_t start);

    std::string tail_;
    std::size_t consumed_ = 0;  // bytes at the front of `tail_` already handed out as lines
    std::optional<RmiError> failure_;
};

}  // namespace kelvane::rmi
