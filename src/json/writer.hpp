#pragma once
// Compact JSON output with HTML-safe escapes, written straight into a text buffer.
// Commas are placed automatically; callers only say what comes next.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace lw::json {

// Appends `text` as a JSON string literal: <, >, & and U+2028/U+2029 escaped, invalid UTF-8
// replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view text);

// Shortest text that reads back as the same double ("1e+21" style past 1e21).
std::string format_number(double value);

class Writer {
  public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& number(std::int64_t value);
    Writer& number(std::uint64_t value);
    Writer& number(int value) { return number(std::int64_t{value}); }
    Writer& number(double value);
    Writer& boolean(bool value);
    Writer& null();
    Writer& time(Instant t);
    // Inserts already-encoded JSON.
    Writer& raw(std::string_view json);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
};

}  // namespace lw::json
