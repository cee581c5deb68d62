#pragma once
// Shared by the fuzz targets: reading the input and failing loudly when a property breaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lw::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text before the first '\n' and the rest; without a '\n' the first part is empty.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
    auto eol = text.find('\n');
    if (eol == std::string_view::npos) return {{}, text};
    return {text.substr(0, eol), text.substr(eol + 1)};
}

// A broken property is a fault: report it and abort, so that libFuzzer keeps the input.
inline void expect(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

// A JSON text as nlohmann reads it, or nothing for a syntax error or a number out of range.
// Without exceptions: most fuzzed inputs are not JSON, and throwing is slow.
template <class Json>
std::optional<Json> parse_json(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The UTF-8 check nlohmann applies when parsing, without its exceptions.
bool valid_utf8(std::string_view text);

}  // namespace lw::fuzz
