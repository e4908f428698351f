// Process-wide log pipeline: level filter, line formatter, one write(2) per line to stderr.
#include "common/logging.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kelvane::log {

namespace detail {
// The cell the per-event check reads without a lock. It holds the filter's code, and enabled()
// passes a level when its code minus one is below it: with Warn (2) stored, Error (0 < 2) and Warn
// (1 < 2) pass and Info (2 < 2) does not. It is written only under g_cell_mutex, in install,
// set_log_level and reset_for_test.
std::atomic<uint8_t> g_max_level{0};
}  // namespace detail

namespace {

// The level cell and the install state. The cell lives for the whole process, so the
// "pipeline gone" case of a dropped subscriber cannot arise here.
std::mutex g_setup_mutex;
// Set last, with release, so a reader that loads true with acquire also sees the filter and colour
// stored before it.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_colour{true};
// Guards g_cell: current_level reads it under a shared lock, and the writers take it exclusively
// so the cell and g_max_level change together.
std::shared_mutex g_cell_mutex;
Level g_cell = Level::Off;

constexpr uint8_t code(Level l) {
    return static_cast<uint8_t>(l);
}

// The cell and the fast-path code are stored under one lock and the colour next. The installed
// flag comes last because its release store is what publishes both.
void install(Level filter, bool colour) {
    {
        std::unique_lock lock(g_cell_mutex);
        g_cell = filter;
        detail::g_max_level.store(code(filter), std::memory_order_relaxed);
    }
    g_colour.store(colour, std::memory_order_relaxed);
    g_installed.store(true, std::memory_order_release);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// a valid sequence (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp) {
    // The first byte picks the length and the allowed range of the second byte. Starting at 0xC2
    // rejects the overlong C0 and C1 forms. E0 needs A0..BF, ED stops at 9F to keep out the
    // surrogates, F0 needs 90 and F4 stops at 8F so nothing passes U+10FFFF. Example: C3 A9 gives
    // cp = (0x03 << 6) | 0x29 = 0xE9 and length 2.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. Callers keep i below s.size(), so the
    // subtraction cannot wrap.
    if (s.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// Digits go into buf lowest first and are copied out in reverse after the zero padding. 24 bytes
// hold the 20 digits of any uint64_t. Example: v = 7, width 2 gives "07". Width 1 adds no padding.
void append_padded(std::string& out, uint64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int k = n; k < width; ++k) out += '0';
    while (n > 0) out += buf[--n];
}

// RFC 3339 UTC with microseconds; years past 9999 get a plus sign, negative years five
// characters at least.
void append_time(std::string& out, const detail::LineTime& t) {
    // Division truncates toward zero, so a negative time needs a borrow. Example: secs = -1 gives
    // days 0 and sod -1, which becomes day -1 and sod 86399, so 1969-12-31T23:59:59.
    int64_t days = t.secs / 86400;
    int64_t sod = t.secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar.
    const int64_t z = days + 719468;
    // Floors the division for negative z, so dates before 0000-03-01 fall in era -1 and not era 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Years here start on 1 March, so the leap day ends the year. Example: days = 0 gives z =
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1 and year 369 + 1600 + 1 =
    // 1970.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    if (year > 9999) {
        out += '+';
        append_padded(out, static_cast<uint64_t>(year), 1);
    } else if (year < 0) {
        out += '-';
        append_padded(out, static_cast<uint64_t>(-year), 4);
    } else {
        append_padded(out, static_cast<uint64_t>(year), 4);
    }
    out += '-';
    append_padded(out, static_cast<uint64_t>(month), 2);
    out += '-';
    append_padded(out, static_cast<uint64_t>(day), 2);
    out += 'T';
    append_padded(out, static_cast<uint64_t>(sod / 3600), 2);
    out += ':';
    append_padded(out, static_cast<uint64_t>(sod / 60 % 60), 2);
    out += ':';
    append_padded(out, static_cast<uint64_t>(sod % 60), 2);
    out += '.';
    // Truncates the nanoseconds to microseconds, zero-padded to six digits.
    append_padded(out, t.nanos / 1000, 6);
    out += 'Z';
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Info and Warn carry a leading space so every level column is five characters wide.
std::string_view level_text(Level l) {
    switch (l) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            break;
    }
    return "  OFF";
}

// Off gets an empty style, which append_styled prints without any escape codes.
std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
        case Level::Off:
            break;
    }
    return {};
}

void append_styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
    if (colour && !style.empty()) {
        out += style;
        out += text;
        out += kReset;
    } else {
        out += text;
    }
}

// Only the message and the field values go through escaping. The target and the field names are
// appended as they are.
void append_line(std::string& out, std::optional<detail::LineTime> time, bool colour, Level level,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (colour) out += kDim;
    if (time) {
        append_time(out, *time);
    } else {
        out += "<unknown time>";
    }
    if (colour) out += kReset;
    out += ' ';
    append_styled(out, colour, level_colour(level), level_text(level));
    out += ' ';
    append_styled(out, colour, kDim, target);
    append_styled(out, colour, kDim, ":");
    out += ' ';
    detail::escape_into(out, message);
    for (const Field& f : fields) {
        out += ' ';
        append_styled(out, colour, kItalic, f.name);
        append_styled(out, colour, kDim, "=");
        detail::escape_into(out, f.value);
    }
    out += '\n';
}

std::optional<detail::LineTime> now() {
    timespec ts{};
    // When the realtime clock cannot be read, the line still goes out, with "<unknown time>" in
    // place of the time.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
    return detail::LineTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// Writes everything, continuing after a partial write; false with errno set on failure.
bool write_all(int fd, const char* p, size_t n) {
    // EINTR is retried. A write of zero bytes is reported as EIO so the loop cannot spin forever.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Stands in for a line that could not be formatted or written; never allocates.
void write_diagnostic(const char* what, int err) {
    // snprintf returns the length it wanted to write, so a long `what` is clamped to what the
    // buffer holds. That drops the trailing line feed.
    char buf[160];
    int n = err != 0 ? std::snprintf(buf, sizeof buf, "kelvane: a log line was dropped: %s (os error %d)\n",
                                     what, err)
                     : std::snprintf(buf, sizeof buf, "kelvane: a log line was dropped: %s\n", what);
    if (n <= 0) return;
    if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
    (void)write_all(2, buf, static_cast<size_t>(n));
}

}  // namespace

void setup_from_env() {
    // The flag is checked under the set-up lock, so two first calls that race install once and the
    // loser returns.
    std::lock_guard lock(g_setup_mutex);
    if (g_installed.load(std::memory_order_acquire)) return;
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string_view(v);
    };
    install(detail::parse_level(env("KELVANE_LOG")), detail::colour_from_no_color(env("NO_COLOR")));
}

Level set_log_level(Level requested) {
    // Nothing is stored before set-up; the first setup_from_env later still installs from the
    // environment.
    if (!g_installed.load(std::memory_order_acquire)) return requested;
    // Compare and store under one exclusive lock so two concurrent callers cannot lower it.
    std::unique_lock lock(g_cell_mutex);
    // Example: with Warn (2) stored, a request for Debug (4) gives Debug, Error (1) keeps Warn,
    // and Off never exceeds the current code. A code above Trace, from an out-of-range cast, is
    // refused.
    const Level next =
        code(requested) > code(g_cell) && code(requested) <= code(Level::Trace) ? requested : g_cell;
    g_cell = next;
    detail::g_max_level.store(code(next), std::memory_order_relaxed);
    return next;
}

Level current_level() {
    if (!g_installed.load(std::memory_order_acquire)) return Level::Off;
    std::shared_lock lock(g_cell_mutex);
    return g_cell;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    // Checked again because emit can be called directly, without the macro's check.
    if (!enabled(level)) return;
    // Each thread reuses its own buffer, so steady logging needs neither a lock nor a fresh
    // allocation per line.
    thread_local std::string line;
    // Catches a throw while the line is built, such as a failed allocation. The half-built line is
    // dropped and the diagnostic is written in its place.
    try {
        line.clear();
        append_line(line, now(), g_colour.load(std::memory_order_relaxed), level, target, message, fields);
    } catch (...) {
        write_diagnostic("formatting failed", 0);
        return;
    }
    // errno is read right after the failed write, before anything else can change it.
    if (!write_all(2, line.data(), line.size())) write_diagnostic("writing to standard error failed", errno);
    // One huge line should not pin its buffer for the life of the thread.
    if (line.capacity() > (1u << 16)) {
        line.clear();
        line.shrink_to_fit();
    }
}

// The text's own size is a lower bound for the result, since escaping only ever lengthens it.
std::string peer_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    detail::escape_text(out, text, true);
    return out;
}

namespace detail {

Level parse_level(std::optional<std::string_view> raw) {
    // Unset, not UTF-8, or any unknown word all mean the Warn default.
    if (!raw) return Level::Warn;
    const std::string_view s = *raw;
    struct Cp {
        size_t pos, len;
        char32_t cp;
    };
    std::vector<Cp> cps;
    // The whole value is decoded first, so trimming works on code points. Example: U+00A0 (C2 A0)
    // at either end is removed whole.
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t len = utf8_decode(s, i, cp);
        if (len == 0) return Level::Warn;
        cps.push_back({i, len, cp});
        i += len;
    }
    size_t first = 0, last = cps.size();
    while (first < last && is_unicode_space(cps[first].cp)) ++first;
    while (last > first && is_unicode_space(cps[last - 1].cp)) --last;
    std::string word;
    for (size_t k = first; k < last; ++k) word.append(s.substr(cps[k].pos, cps[k].len));
    // Lowercases ASCII only, so " Debug " matches. A word with other letters stays as it is and
    // falls through to Warn.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "off") return Level::Off;
    if (word == "error") return Level::Error;
    if (word == "warn") return Level::Warn;
    if (word == "info") return Level::Info;
    if (word == "debug") return Level::Debug;
    if (word == "trace") return Level::Trace;
    return Level::Warn;
}

bool colour_from_no_color(std::optional<std::string_view> raw) {
    // NO_COLOR turns colour off only when it is non-empty, valid UTF-8.
    if (!raw || raw->empty()) return true;
    for (size_t i = 0; i < raw->size();) {
        char32_t cp = 0;
        const size_t len = utf8_decode(*raw, i, cp);
        if (len == 0) return true;  // not valid Unicode counts as unset
        i += len;
    }
    return false;
}

void escape_into(std::string& out, std::string_view text) { escape_text(out, text, false); }

void escape_text(std::string& out, std::string_view text, bool all_controls) {
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t len = utf8_decode(text, i, cp);
        if (len == 0) {
            // Not UTF-8 (it may come from a peer): show the byte rather than pass it on raw.
            append_hex_byte(out, static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        // These are tested before the generic control branch, so a line feed reads "\n" and not
        // "\x0a".
        if (all_controls && cp == '\n') {
            out += "\\n";
        } else if (all_controls && cp == '\r') {
            out += "\\r";
        } else if (cp == 0x07 || cp == 0x08 || cp == 0x0C || cp == 0x1B || cp == 0x7F ||
                   (all_controls && cp < 0x20 && cp != '\t')) {
            // Every code point reaching here is below 0x80, so it fits in one byte.
            append_hex_byte(out, static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u{";
            out += kHex[cp >> 4];
            out += kHex[cp & 0x0F];
            out += '}';
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
}

// Builds the same text as emit, but with the time and colour given by the caller.
std::string format_line(std::optional<LineTime> time, bool colour, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
    std::string out;
    append_line(out, time, colour, level, target, message, fields);
    return out;
}

void reset_for_test(std::optional<Level> level, bool colour) {
    std::lock_guard lock(g_setup_mutex);
    if (level) {
        install(*level, colour);
        return;
    }
    // The flag is cleared first, so set_log_level and current_level act as before set-up while the
    // cell is reset.
    g_installed.store(false, std::memory_order_release);
    std::unique_lock cell_lock(g_cell_mutex);
    g_cell = Level::Off;
    // Code 0 makes enabled() false for every level.
    g_max_level.store(0, std::memory_order_relaxed);
    g_colour.store(true, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace kelvane::log
