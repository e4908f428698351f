// Process-wide log pipeline: level filter, line formatter, one write(2) per line to stderr.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::log {

// Codes equal the Python LogLevel codes; a higher code is more verbose.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field of an event, carried as its display text.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
};

namespace detail {
// Most verbose level code that passes the filter; 0 while nothing passes (also before set-up).
extern std::atomic<uint8_t> g_max_level;
}  // namespace detail

// The per-event check: one relaxed load and one compare. Off is never an event level and is
// never enabled.
inline bool enabled(Level level) {
    return static_cast<unsigned>(level) - 1u < detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs the pipeline from KELVANE_LOG and NO_COLOR. Only the first call in the process
// does anything; a second module initialisation keeps the first level and colour choice.
void setup_from_env();

// Raises verbosity only: the result is the more verbose of the current filter and `requested`
// (Off never changes anything). Before set-up nothing is stored and `requested` is returned.
Level set_log_level(Level requested);

// The current filter; Off before set-up.
Level current_level();

// A field value made of a peer's bytes (a reply line): every control character but the tab is
// escaped, so a line feed from the network can never forge a log line of its own.
std::string peer_text(std::string_view text);

// Formats one line and writes it to fd 2 when `level` passes the filter.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

namespace detail {

// Level filter from the raw bytes of the level variable (nullopt when unset).
Level parse_level(std::optional<std::string_view> raw);
// Colour choice from the raw bytes of NO_COLOR (nullopt when unset).
bool colour_from_no_color(std::optional<std::string_view> raw);

// Appends `text` with the terminal-unsafe characters escaped.
void escape_into(std::string& out, std::string_view text);
// With `all_controls`, every C0 control but the tab is escaped too (\n, \r, \x00 ...).
void escape_text(std::string& out, std::string_view text, bool all_controls);

// Wall-clock time of a line; nullopt stands for a clock that could not be read.
struct LineTime {
    int64_t secs = 0;  // since the Unix epoch, may be negative
    uint32_t nanos = 0;
};

// The exact text of one line (line feed included), with the time and colour given.
std::string format_line(std::optional<LineTime> time, bool colour, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields = {});

// Test only: forget any set-up, so the next setup_from_env installs again. With a level,
// install directly with that filter and colour choice instead of reading the environment.
void reset_for_test(std::optional<Level> install = std::nullopt, bool colour = false);

}  // namespace detail

}  // namespace kelvane::log

// Logs an event; the message and fields are evaluated only when the level is enabled.
// Fields are brace pairs: KV_LOG(Level::Error, "kelvane::py", "text", {"error", e.display()});
#define KV_LOG(level, target, message, ...)                                                \
    do {                                                                                   \
        if (::kelvane::log::enabled(level))                                                \
            ::kelvane::log::emit((level), (target), (message)__VA_OPT__(, {__VA_ARGS__})); \
    } while (0)
