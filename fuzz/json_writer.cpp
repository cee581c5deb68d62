// The JSON writer, driven by a byte program: each byte picks the next call, and texts and
// numbers follow it in the input. The output is read back with nlohmann's SAX parser and
// must give exactly the values written.
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "support.hpp"

namespace {

using namespace lw;
using fuzz::expect;

// Both sides of the comparison are lists of these events: Run appends one for each call it makes
// on the writer, and Recorder appends one for each SAX callback as the output is parsed. The entry
// point turns input bytes into calls until the Program is empty, closes what is still open, then
// compares the lists index by index, so a writer call and its callback must each add exactly one
// event. Keys are events of their own, which puts member order, nesting and duplicate keys under
// the same check.
struct Event {
    enum Kind {
        kBeginObject,
        kEndObject,
        kBeginArray,
        kEndArray,
        kKey,
        kText,
        kInteger,
        kReal,
        kTrue,
        kFalse,
        kNull
    } kind;
    std::string text;  // keys, texts, and integers in decimal
    // Run leaves this 0 for integers; Recorder fills it for them too, because a written real may
    // come back as an integer.
    double real = 0;   // any number, as a double
};

bool matches(const Event& written, const Event& read) {
    // The tolerance goes one way. If 5.0 is printed as 5, the parser reports an integer event
    // whose real is 5.0, and that matches; a written integer that comes back as a real does not.
    if (written.kind == Event::kReal) {  // its shortest text may read back as an integer
        return (read.kind == Event::kReal || read.kind == Event::kInteger) &&
               read.real == written.real;
    }
    // Integers are compared by their decimal text because a double cannot tell 9007199254740993
    // from 9007199254740992.
    return read.kind == written.kind && read.text == written.text;
}

class Recorder : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::vector<Event> events;

    bool null() override { return add({Event::kNull, {}}); }
    bool boolean(bool value) override { return add({value ? Event::kTrue : Event::kFalse, {}}); }
    // nlohmann reports negative integers here and the others through number_unsigned. Both give
    // the same kind, so a signed 5 that was written matches the unsigned 5 that is read.
    bool number_integer(number_integer_t value) override {
        return add({Event::kInteger, std::to_string(value), static_cast<double>(value)});
    }
    bool number_unsigned(number_unsigned_t value) override {
        return add({Event::kInteger, std::to_string(value), static_cast<double>(value)});
    }
    bool number_float(number_float_t value, const string_t&) override {
        return add({Event::kReal, {}, value});
    }
    bool string(string_t& value) override { return add({Event::kText, value}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return add({Event::kBeginObject, {}}); }
    bool key(string_t& value) override { return add({Event::kKey, value}); }
    bool end_object() override { return add({Event::kEndObject, {}}); }
    bool start_array(std::size_t) override { return add({Event::kBeginArray, {}}); }
    bool end_array() override { return add({Event::kEndArray, {}}); }
    // Returning false makes sax_parse return false, so a syntax error surfaces at the entry
    // point's first expectation.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool add(Event event) {
        events.push_back(std::move(event));
        return true;
    }
};

class Program {
  public:
    explicit Program(std::string_view input) : input_(input) {}
    bool done() const { return input_.empty(); }
    // Gives 0 once the input is used up, so a value that has been started can be completed however
    // short the input is.
    std::uint8_t byte() {
        if (input_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(input_.front());
        input_.remove_prefix(1);
        return b;
    }
    // A length byte, then that many bytes (fewer at the end of the input).
    std::string_view text() {
        std::size_t length = std::min<std::size_t>(byte(), input_.size());
        std::string_view out = input_.substr(0, length);
        input_.remove_prefix(length);
        return out;
    }
    template <class T>
    T raw() {
        unsigned char bytes[sizeof(T)] = {};
        // Bytes missing at the end of the input stay 0. The value follows the host's byte order:
        // on a little-endian machine a lone 05 gives the integer 5.
        for (auto& b : bytes) b = byte();
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

  private:
    std::string_view input_;
};

// The text a JSON reader should see: the valid UTF-8 sequences as they are, and U+FFFD for
// each byte that does not start one.
std::string expected_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // Only a guess from the lead byte: stray continuation bytes and impossible leads also get
        // a length here, and valid_utf8 then refuses them.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length <= text.size() && fuzz::valid_utf8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by the guessed length, so a broken sequence cannot swallow
            // what follows. For E2 82 41, E2 and 82 each become U+FFFD and 41 is kept as A.
            ++i;
        }
    }
    return out;
}

class Run {
  public:
    json::Writer writer;
    std::vector<Event> expected;
    // True for an object, false for an array; it decides whether a value needs a key first and
    // which end call closes the container.
    std::vector<bool> in_object;  // per open container

    void text(std::string_view value, bool as_key) {
        as_key ? writer.key(value) : writer.string(value);
        std::string seen = expected_text(value);
        // This tests expected_text itself against valid_utf8; the writer's own output is checked
        // later through the event.
        if (fuzz::valid_utf8(value)) expect(seen == value, "valid UTF-8 is kept as it is");
        expected.push_back({as_key ? Event::kKey : Event::kText, std::move(seen)});
    }

    void value(std::uint8_t op, Program& program) {
        // Inside an object the key comes first, both in the writer's calls and in the input, where
        // its bytes precede those of the value.
        if (!in_object.empty() && in_object.back()) text(program.text(), true);
        switch (op) {
            case 0:
            case 1:
                op == 0 ? writer.begin_array() : writer.begin_object();
                expected.push_back({op == 0 ? Event::kBeginArray : Event::kBeginObject, {}});
                in_object.push_back(op == 1);
                break;
            case 2:
                text(program.text(), false);
                break;
            case 3: {
                auto v = program.raw<std::int64_t>();
                writer.number(v);
                expected.push_back({Event::kInteger, std::to_string(v)});
                break;
            }
            case 4: {
                auto v = program.raw<std::uint64_t>();
                writer.number(v);
                expected.push_back({Event::kInteger, std::to_string(v)});
                break;
            }
            case 5: {
                auto v = program.raw<double>();
                writer.number(v);
                if (std::isfinite(v))
                    expected.push_back({Event::kReal, {}, v});
                else
                    expected.push_back({Event::kNull, {}});  // JSON has no NaN or infinity
                break;
            }
            case 6: {
                bool v = program.byte() & 1;
                writer.boolean(v);
                expected.push_back({v ? Event::kTrue : Event::kFalse, {}});
                break;
            }
            case 7:
                writer.null();
                expected.push_back({Event::kNull, {}});
                break;
            // Only op 8 gets here, since the caller handles 9 itself.
            default: {
                // Any raw value names an instant of the years 1-9999, the texts' range.
                const auto span = (kLastInstant - kFirstInstant).count() + 1;
                const auto raw = program.raw<std::int64_t>();
                // In C++ % keeps the sign of the left side, so the remainder is shifted by span
                // and reduced again: a raw -1 becomes span - 1, the far end of the range, not an
                // instant before kFirstInstant.
                Instant t = kFirstInstant + std::chrono::microseconds{(raw % span + span) % span};
                writer.time(t);
                std::string formatted = format_rfc3339(t);
                expect(parse_timestamp(formatted) == t, "a written time reads back");
                expected.push_back({Event::kText, formatted});
            }
        }
    }

    // Needs an open container, as back() and pop_back() on an empty vector are undefined; both
    // callers check first.
    void close() {
        bool object = in_object.back();
        object ? writer.end_object() : writer.end_array();
        expected.push_back({object ? Event::kEndObject : Event::kEndArray, {}});
        in_object.pop_back();
    }
};

// Safe inside an HTML page: no markup characters and no raw line separators.
void check_html_safe(const std::string& out) {
    expect(out.find_first_of("<>&") == std::string::npos, "no raw <, > or &");
    expect(out.find("\xE2\x80\xA8") == std::string::npos &&
               out.find("\xE2\x80\xA9") == std::string::npos,
           "no raw U+2028 or U+2029");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Program program(fuzz::as_text(data, size));
    Run run;
    run.value(0, program);  // an array at the root
    while (!program.done()) {
        // Values 0 to 8 are ops for Run::value and 9 closes a container, so byte 19 closes and
        // byte 12 writes a text.
        std::uint8_t op = program.byte() % 10;
        if (op == 9) {
            // The root array stays open until the input ends; closing it earlier would leave later
            // values outside the single root that JSON allows.
            if (run.in_object.size() > 1) run.close();
        } else if (op > 1 || run.in_object.size() < 64) {
            run.value(op, program);
        }
    }
    while (!run.in_object.empty()) run.close();

    const std::string& out = run.writer.text();
    Recorder recorder;
    expect(nlohmann::json::sax_parse(out, &recorder), "the writer's output parses");
    // Must come before the loop, which indexes the recorded events by the expected count.
    expect(recorder.events.size() == run.expected.size(), "one value read for each written");
    for (std::size_t i = 0; i < run.expected.size(); ++i) {
        expect(matches(run.expected[i], recorder.events[i]), "values read back as written");
    }
    check_html_safe(out);
    return 0;
}
