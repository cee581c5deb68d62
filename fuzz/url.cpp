// Percent-decoding, query strings and request targets. Input: a name, a '\n', then a value;
// the whole input is also decoded, parsed as a query and set as a request target.
#include <optional>

#include "http/message.hpp"
#include "http/url.hpp"
#include "support.hpp"

namespace {

using namespace lw;
using fuzz::expect;

// Both letter cases count as digits, so 'b' and 'B' each give 11. An empty result marks a
// character that is no hex digit, which keeps it apart from the digit '0', whose value is zero.
std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// The reference decoder: every '%' starts two hex digits.
std::optional<std::string> reference_decode(std::string_view text, bool plus_is_space) {
    // With plus_is_space, "%4a+" decodes to "J ": 4 * 16 + 10 is 74, the code of 'J', and the lone
    // '+' becomes a space. One bad escape anywhere gives up the whole text, not just that escape.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape needs three characters counting the '%'. Since i is below the size, the
            // subtraction cannot wrap; for "%4" it gives 2 and the text is refused before text[i +
            // 2] is read.
            if (text.size() - i < 3) return std::nullopt;
            auto high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (!high || !low) return std::nullopt;
            out += static_cast<char>(*high * 16 + *low);
            i += 2;
        } else {
            out += text[i] == '+' && plus_is_space ? ' ' : text[i];
        }
    }
    return out;
}

// Text that request handling may refuse on purpose: it cannot travel safely in a header
// line or a file name.
bool holds_line_break_or_nul(std::string_view text) {
    // The length 3 is given because the set starts with a NUL. Built from the bare literal, the
    // view would end there, be empty and match nothing.
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Agrees with the reference, except that a decoder may refuse NUL, CR and LF.
void check_decoded(const std::optional<std::string>& decoded, std::string_view text, bool plus) {
    auto reference = reference_decode(text, plus);
    if (decoded) {
        expect(reference.has_value(), "percent_decode refuses a bad escape");
        expect(*decoded == *reference, "percent_decode decodes as the reference");
    } else {
        // A refusal passes in two cases: the reference refuses too, or its result holds one of the
        // three characters. So "%0A" may be refused, but "%41" may not.
        expect(!reference || holds_line_break_or_nul(*reference),
               "percent_decode accepts good escapes");
    }
}

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Looks at the form of the escaped text first and then at its meaning. The digit test is stricter
// than hex_digit: "%2f" would decode well but fails here, because only upper-case digits are
// accepted.
void check_escape(std::string_view text) {
    std::string escaped = http::query_escape(text);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c == '%') {
            expect(i + 2 < escaped.size(), "an escape has two digits");
            for (char digit : {escaped[i + 1], escaped[i + 2]}) {
                expect((digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F'),
                       "escapes use upper-case hex digits");
            }
            i += 2;
        } else {
            expect(unreserved(c) || c == '+', "query_escape leaves only unreserved characters");
        }
    }
    // '+' has to be read as a space here, since the loop above lets query_escape write one. It
    // follows that a real plus in the text must come out as an escape; left bare, it would read
    // back as a space and fail the comparison.
    auto decoded = http::percent_decode(escaped, true);
    if (decoded)
        expect(*decoded == text, "query_escape then percent_decode gives the text back");
    else
        expect(holds_line_break_or_nul(text), "an escaped text decodes");
}

// The reference parser: '&'-separated pairs; empty pieces, ';' and bad escapes are dropped.
http::Values reference_query(std::string_view query) {
    http::Values values;
    std::size_t start = 0;
    // The bound is inclusive so that a last empty piece is still visited, and start = end + 1 then
    // steps past the size and ends the loop. For "a=1&" the pieces are "a=1" and "", with start
    // going 0, 4, 5.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto end = amp == std::string_view::npos ? query.size() : amp;
        std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Only the first '=' splits, so "a=b=c" is the name "a" with the value "b=c". Without any
        // '=', substr(0, npos) takes the whole piece as the name and the value is empty.
        auto eq = pair.find('=');
        auto name = reference_decode(pair.substr(0, eq), true);
        auto value =
            reference_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (name && value) values.add(std::move(*name), std::move(*value));
    }
    return values;
}

// Walks the reference pairs with k pointing at the next unmatched pair of `got`. A reference pair
// may be absent from `got` only if its name or value holds NUL, CR or LF. If the reference has a,
// "b\n", c and `got` has a, c, then k ends at 2 and they agree.
bool same_pairs_but_refusals(const http::Values& got, const http::Values& reference) {
    std::size_t k = 0;
    for (const auto& pair : reference.pairs()) {
        if (k < got.pairs().size() && got.pairs()[k] == pair) {
            ++k;
        } else if (!holds_line_break_or_nul(pair.first) && !holds_line_break_or_nul(pair.second)) {
            return false;
        }
    }
    // Pairs left over in `got` were invented or came in another order, so k must have reached its
    // end.
    return k == got.pairs().size();
}

std::string encode(const http::Values& values) {
    std::string out;
    for (const auto& [name, value] : values.pairs()) {
        // Each pair adds at least a '=', so `out` is empty only before the first pair, even when
        // names and values are empty.
        if (!out.empty()) out += '&';
        out += http::query_escape(name) + "=" + http::query_escape(value);
    }
    return out;
}

void check_query(std::string_view text) {
    http::Values values = http::parse_query(text);
    expect(same_pairs_but_refusals(values, reference_query(text)),
           "parse_query reads the pairs the reference reads");
    // No refusals are allowed for here: these pairs already came through parse_query once, so it
    // has to take them again unchanged.
    expect(http::parse_query(encode(values)).pairs() == values.pairs(),
           "parsed pairs, escaped again, parse to the same pairs");
}

// The pair that was sent serves as its own reference, so no second parser is involved. Separators
// such as '&', '=' and ';' inside the name or value have to survive the trip.
void check_pair_round_trip(std::string_view name, std::string_view value) {
    http::Values sent;
    sent.add(std::string(name), std::string(value));
    expect(same_pairs_but_refusals(http::parse_query(encode(sent)), sent),
           "an escaped name and value read back as sent");
}

void check_target(std::string_view text) {
    http::Request request;
    // One request gets two targets, and its query is read in between, so that anything kept from
    // the first target would show in the last check of this function.
    expect(request.set_target("/before?a=1"), "the first target is valid");
    expect(request.query().has("a"), "the first query is read");
    bool valid = request.set_target(std::string(text));
    // This and the two raw checks hold whether or not the target was accepted. Only the decoded
    // path depends on `valid`.
    expect(request.target == text, "the target is kept as received");
    auto question = text.find('?');
    expect(request.raw_path == text.substr(0, question), "the raw path ends at the first '?'");
    expect(
        request.raw_query == (question == std::string_view::npos ? "" : text.substr(question + 1)),
        "the raw query follows the first '?'");
    // A '+' in a path stays a plus; it stands for a space only in a query.
    auto reference = reference_decode(request.raw_path, false);
    if (valid) {
        expect(reference && request.path == *reference, "the path is the decoded raw path");
    } else {
        expect(!reference || holds_line_break_or_nul(*reference), "a good path is accepted");
    }
    expect(request.query().pairs() == http::parse_query(request.raw_query).pairs(),
           "the query is read from the new target, not the old one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    // Both meanings of '+' are tried on every input, since paths are decoded with one and queries
    // with the other.
    for (bool plus : {false, true}) check_decoded(http::percent_decode(text, plus), text, plus);
    check_escape(text);
    check_query(text);
    auto [name, value] = fuzz::split_line(text);
    check_pair_round_trip(name, value);
    check_target(text);
    return 0;
}
