/*
 * Appends metric text to a string the caller owns, so a whole page can be built in one buffer. A
 * family's opening lines come first, then its samples; histogram writes its lines through sample,
 * which formats the number and escapes the label values. Metric names, label names and help text
 * are written as given.
 */
#include "ops/prometheus_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lw::ops {

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string sample_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    // Whole numbers below 1e15 are exact in a double and print in full, so 100000 does not become
    // 1e+05. Others gain digits until they read back equal: 0.1 stops at one digit, and 17 are
    // enough for any double.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        // The shortest text that reads back as the same number.
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(text, sizeof text, "%.*g", digits, value);
            if (std::strtod(text, nullptr) == value) break;
        }
    }
    return text;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, const Labels& labels, double value) {
    out.append(name);
    if (!labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) out += ',';
            out.append(labels[i].first).append("=\"");
            out.append(escape_label_value(labels[i].second)).append("\"");
        }
        out += '}';
    }
    out.append(" ").append(sample_value(value)).append("\n");
}

void histogram(std::string& out, std::string_view name, const Labels& labels,
               std::span<const double> bounds, std::span<const std::uint64_t> buckets, double sum) {
    const std::string bucket_name = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
        // Counts 2, 3, 1 come out as 2, 5, 6. The last total is also the _count line, so the two
        // agree.
        cumulative += buckets[b];
        Labels with_bound = labels;
        // The bucket past the last bound has no number of its own and is labelled +Inf.
        with_bound.emplace_back("le", b < bounds.size() ? sample_value(bounds[b]) : "+Inf");
        sample(out, bucket_name, with_bound, static_cast<double>(cumulative));
    }
    sample(out, std::string(name) + "_sum", labels, sum);
    sample(out, std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace lw::ops
