/*
 * Turns a metrics text into samples and family types, or into the first rule it breaks.
 * parse_exposition goes line by line: TYPE lines fill the types map, which family_of consults to
 * place later samples, so a TYPE has to be read before the samples it governs. parse_labels and
 * parse_value take a sample line apart, and check_histograms runs once over the whole result after
 * the last line. Look at error before using value(), since a failed result still holds the samples
 * read up to that point.
 */
#pragma once
// A strict reader of the Prometheus text exposition format 0.0.4, for checking /metrics:
// comment lines, metric and label names, escapes, values, one TYPE per family given before
// its samples, families not interleaved, and histograms whose buckets rise to +Inf = _count.
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lw::test {

struct Sample {
    std::string name;
    // Values are held with their escapes resolved. The map sorts by name, so the order of labels
    // in the text does not matter when two sets are compared.
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct Exposition {
    std::vector<Sample> samples;
    std::map<std::string, std::string> types;  // family name -> type
    std::string error;                         // empty when the text follows the rules

    // The value of the sample with exactly these labels; NaN when there is none.
    double value(const std::string& name,
                 const std::map<std::string, std::string>& labels = {}) const {
        // Labels must match in full: asking for a name without labels does not find a sample that
        // has some. If the text repeats a sample, the first one is taken.
        for (const auto& s : samples)
            if (s.name == name && s.labels == labels) return s.value;
        return std::nan("");
    }
};

namespace exposition_detail {

inline bool parse_value(const std::string& text, double& value) {
    if (text == "+Inf") return value = INFINITY, true;
    if (text == "-Inf") return value = -INFINITY, true;
    if (text == "NaN") return value = NAN, true;
    // On an empty text strtod converts nothing and leaves end at the terminator, which the test at
    // the end would take for a valid number.
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed: for "12x" end stops at the x and the value is refused.
    return *end == '\0';
}

// The label set at the start of `rest` ("{a=\"b\",...}"); advances past it.
inline bool parse_labels(const std::string& line, std::size_t& pos,
                         std::map<std::string, std::string>& labels) {
    static const std::regex name_re("[a-zA-Z_][a-zA-Z0-9_]*");
    ++pos;  // '{'
    // Each round reads one name="value" pair and the comma after it. A comma right before the
    // brace also ends the loop, so {a="1",} is accepted, and so is {}.
    while (pos < line.size() && line[pos] != '}') {
        auto eq = line.find('=', pos);
        if (eq == std::string::npos) return false;
        std::string name = line.substr(pos, eq - pos);
        if (!std::regex_match(name, name_re) || labels.count(name)) return false;
        pos = eq + 1;
        if (pos >= line.size() || line[pos] != '"') return false;
        std::string value;
        for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
            if (line[pos] == '\\') {
                if (++pos >= line.size()) return false;
                char c = line[pos];
                if (c == 'n')
                    value += '\n';
                else if (c == '\\' || c == '"')
                    value += c;
                else
                    return false;
            } else {
                value += line[pos];
            }
        }
        if (pos >= line.size()) return false;
        ++pos;  // closing quote
        labels[name] = value;
        if (pos < line.size() && line[pos] == ',')
            ++pos;
        else if (pos >= line.size() || line[pos] != '}')
            return false;
    }
    if (pos >= line.size()) return false;
    ++pos;  // '}'
    return true;
}

// The family a sample belongs to: histogram suffixes belong to their base name.
inline std::string family_of(const std::string& name,
                             const std::map<std::string, std::string>& types) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            std::string base = name.substr(0, name.size() - s.size());
            auto it = types.find(base);
            // Only a declared histogram or summary claims the suffixed name: after TYPE h
            // histogram, h_count belongs to h, while a counter called jobs_count stays its own
            // family.
            if (it != types.end() && (it->second == "histogram" || it->second == "summary"))
                return base;
        }
    }
    return name;
}

inline std::string check_histograms(const Exposition& e) {
    // Per histogram series (labels without le): buckets in rising le, cumulative, +Inf last
    // and equal to _count.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : e.samples) {
        auto fam = family_of(s.name, e.types);
        // family_of returns a name other than the sample's own only after finding it in types, so
        // at() cannot throw here.
        if (fam == s.name || e.types.at(fam) != "histogram") continue;
        auto labels = s.labels;
        std::string key = fam;
        if (s.name == fam + "_bucket") {
            if (!labels.count("le")) return "bucket without le: " + s.name;
            double le = 0;
            if (!parse_value(labels["le"], le)) return "bad le " + labels["le"];
            // With le gone, all buckets of one series share a key: le="1" and le="5" of h_bucket
            // with path="/a" both go under h,path=/a, in text order.
            labels.erase("le");
            for (auto& [k, v] : labels) key += "," + k + "=" + v;
            buckets[key].push_back({le, s.value});
        }
    }
    for (const auto& [key, list] : buckets) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            // Written as a negation so that a NaN bound, for which the comparison is false, is
            // refused along with a repeated one. Equal counts in neighbouring buckets are allowed,
            // as a bucket may add nothing.
            if (!(list[i].first > list[i - 1].first)) return "le not rising in " + key;
            if (list[i].second < list[i - 1].second) return "buckets not cumulative in " + key;
        }
        if (list.empty() || !std::isinf(list.back().first)) return "no +Inf bucket in " + key;
    }
    for (const auto& s : e.samples) {
        auto fam = family_of(s.name, e.types);
        if (fam == s.name || s.name != fam + "_count") continue;
        std::string key = fam;
        for (auto& [k, v] : s.labels) key += "," + k + "=" + v;
        auto it = buckets.find(key);
        if (it == buckets.end() || it->second.back().second != s.value)
            return "_count differs from the +Inf bucket in " + key;
    }
    return "";
}

}  // namespace exposition_detail

inline Exposition parse_exposition(const std::string& text) {
    using namespace exposition_detail;
    static const std::regex metric_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
    Exposition e;
    std::set<std::string> finished;  // families whose samples have ended
    std::string current;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto failed = [&](const std::string& why) {
        e.error = "line " + std::to_string(number) + ": " + why + ": " + line;
        return e;
    };
    // Checked before the first line is read, so a text cut off in mid-line is refused whatever it
    // holds, and the message has no line number.
    if (!text.empty() && text.back() != '\n') {
        e.error = "the text does not end with a line feed";
        return e;
    }
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::istringstream words(line.substr(1));
            std::string keyword, name, rest;
            words >> keyword >> name;
            if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
            if (!std::regex_match(name, metric_re)) return failed("bad metric name");
            if (keyword == "TYPE") {
                // Takes the rest of the line rather than one word, so "counter x" is not in kTypes
                // and fails.
                std::getline(words >> std::ws, rest);
                if (!kTypes.count(rest)) return failed("unknown type");
                if (e.types.count(name)) return failed("second TYPE for a family");
                for (const auto& s : e.samples)
                    if (family_of(s.name, e.types) == name) return failed("TYPE after samples");
                e.types[name] = rest;
            }
            continue;
        }
        Sample s;
        std::size_t pos = 0;
        while (pos < line.size() && line[pos] != '{' && line[pos] != ' ') ++pos;
        s.name = line.substr(0, pos);
        if (!std::regex_match(s.name, metric_re)) return failed("bad metric name");
        if (pos < line.size() && line[pos] == '{' && !parse_labels(line, pos, s.labels))
            return failed("bad labels");
        if (pos >= line.size() || line[pos] != ' ') return failed("no value");
        std::istringstream fields(line.substr(pos + 1));
        std::string value_text, timestamp, extra;
        fields >> value_text >> timestamp >> extra;
        if (!parse_value(value_text, s.value)) return failed("bad value");
        if (!timestamp.empty() && timestamp.find_first_not_of("-0123456789") != std::string::npos)
            return failed("bad timestamp");
        if (!extra.empty()) return failed("text after the value");
        std::string fam = family_of(s.name, e.types);
        if (fam != current) {
            // For samples of families a, b, a, the step to b puts a in finished, so the third
            // sample fails here.
            if (finished.count(fam)) return failed("family interleaved");
            if (!current.empty()) finished.insert(current);
            current = fam;
        }
        e.samples.push_back(std::move(s));
    }
    if (std::string bad = check_histograms(e); !bad.empty()) e.error = bad;
    return e;
}

}  // namespace lw::test
