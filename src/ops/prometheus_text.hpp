#pragma once
// Writers for the Prometheus text exposition format 0.0.4.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::ops {

using Labels = std::vector<std::pair<std::string, std::string>>;

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// A sample value: integers without a fraction, others with full precision, +Inf, NaN.
std::string sample_value(double value);

// The HELP and TYPE lines that open a metric family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help);

// One sample line: name{labels} value.
void sample(std::string& out, std::string_view name, const Labels& labels, double value);

// The _bucket (cumulative, ending at +Inf), _sum and _count lines of one histogram;
// `buckets` holds one count per bound and a last one above all bounds.
void histogram(std::string& out, std::string_view name, const Labels& labels,
               std::span<const double> bounds, std::span<const std::uint64_t> buckets, double sum);

}  // namespace lw::ops
