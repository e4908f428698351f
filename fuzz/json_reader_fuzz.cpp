// libFuzzer target for the JSON reader: arbitrary bytes must give a value or a
// positioned error, and every value must survive both writers and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace {

using kelvane::json::Value;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "json fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check_round_trip(const Value& value, const std::string& text, const char* form) {
    auto again = kelvane::json::parse_complete(text);
    if (!again) fail(form, "written text does not read back: " + again.error().text() + " in " + text);
    if (!(*again == value)) fail(form, "value changed on the round trip: " + text);
    std::string rewritten = std::string(form) == "pretty" ? kelvane::json::write_pretty(*again)
                                                          : kelvane::json::write_compact(*again);
    if (rewritten != text) fail(form, "second write differs: " + text + " / " + rewritten);
}

// Typed reads of any value must give a value or an error, never crash.
void exercise_extraction(const Value& v) {
    (void)kelvane::json::describe(v);
    (void)kelvane::json::as_u8(v);
    (void)kelvane::json::as_i16(v);
    (void)kelvane::json::as_u64(v);
    (void)kelvane::json::as_i64(v);
    (void)kelvane::json::as_f32(v);
    (void)kelvane::json::as_string(v);
    static constexpr kelvane::json::StructField fields[] = {{"a"}, {"b", true}};
    (void)kelvane::json::read_struct(v, "Probe", fields,
                                     [](std::size_t, const Value& e) -> std::expected<void, kelvane::json::Error> {
                                         if (auto n = kelvane::json::as_u32(e); !n) return std::unexpected(n.error());
                                         return {};
                                     });
}

// The saturating reader reads what the strict one reads, and fails as it fails, except where the strict
// one meets a number beyond range first.
void check_saturating(std::string_view text) {
    auto strict = kelvane::json::parse_complete(text);
    auto saturating = kelvane::json::parse_complete_saturating(text);
    if (strict) {
        if (!saturating || !(*saturating == *strict)) fail("saturating", "differs where the strict reader reads");
    } else if (strict.error().message != "number out of range") {
        if (saturating || !(saturating.error() == strict.error())) fail("saturating", strict.error().text());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_saturating(text);
    auto parsed = kelvane::json::parse(text);
    if (!parsed) {
        const auto& e = parsed.error();
        if (e.line == 0 || e.column > size || e.message.empty()) fail("error", e.text());
        return 0;
    }
    if (parsed->end > size || parsed->value.end() != parsed->end) fail("offsets", std::to_string(parsed->end));
    auto end = kelvane::json::expect_end(text, parsed->end);
    if (!end && end.error().line == 0) fail("trailing", end.error().text());

    const Value& value = parsed->value;
    check_round_trip(value, kelvane::json::write_compact(value), "compact");
    check_round_trip(value, kelvane::json::write_pretty(value), "pretty");
    exercise_extraction(value);
    if (value.is_object())
        for (const auto& [key, member] : value.get_object()) exercise_extraction(member);
    if (value.is_array())
        for (const auto& element : value.get_array()) exercise_extraction(element);
    return 0;
}
