/*
 * Reads the process's own resource figures from /proc, getrusage, sysconf and getrlimit and
 * returns them as doubles. Text from /proc is read whole, cut into fields at blanks, and a field
 * is then picked by its proc(5) number and parsed strictly. A failure at one of these steps
 * becomes an empty optional, so one unreadable source leaves the figures from the others in place.
 * Nothing is cached between calls.
 */
#include "ops/process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace lw::ops {

namespace {

// A whole /proc file (they report a size of 0, so it is read until the end).
std::optional<std::string> read_proc_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    while (true) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A failed read discards what was gathered so far, so a caller does not parse half a file.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The whole text must be one number in range: "12" gives 12, while "", "12 ", "-1" and a value too
// large for the type give none.
std::optional<unsigned long long> to_number(std::string_view text) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// spaces and parentheses itself: index 0 is field 3 (state) of proc(5).
std::vector<std::string_view> stat_fields(std::string_view stat) {
    std::vector<std::string_view> fields;
    // The last parenthesis ends the name: "7 (a) b) S 1" yields S and 1. Stopping at the first one
    // would shift the index of each later field.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return fields;
    stat.remove_prefix(close + 1);
    while (!stat.empty()) {
        auto start = stat.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        auto end = stat.find_first_of(" \n", start);
        // The views point into the caller's text, which must outlive them. With no blank after the
        // last field, substr clamps the huge length to what is left.
        fields.push_back(stat.substr(start, end - start));
        if (end == std::string_view::npos) break;
        stat.remove_prefix(end);
    }
    return fields;
}

// proc(5) numbers the fields from 1; stat_fields starts at field 3.
std::optional<unsigned long long> stat_field(const std::vector<std::string_view>& fields,
                                             std::size_t number) {
    // Field 22 sits at index 19. The test for less than 3 comes first because the unsigned
    // subtraction would otherwise wrap.
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return to_number(fields[number - 3]);
}

constexpr std::size_t kStartTimeField = 22;    // clock ticks after boot
constexpr std::size_t kVirtualSizeField = 23;  // bytes
constexpr std::size_t kResidentField = 24;     // pages

std::optional<double> count_open_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..". The descriptor that opendir itself holds is among the entries
        // counted.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

std::optional<double> boot_time() {
    auto stat = read_proc_file("/proc/stat");
    if (!stat) return std::nullopt;
    std::string_view text = *stat;
    // The leading newline ties the match to the start of a line.
    constexpr std::string_view kKey = "\nbtime ";
    auto at = text.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + kKey.size());
    auto value = to_number(text.substr(0, text.find('\n')));
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

}  // namespace

ProcessStats read_process_stats() {
    ProcessStats stats;
    if (rusage usage{}; ::getrusage(RUSAGE_SELF, &usage) == 0) {
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        stats.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    if (auto stat = read_proc_file("/proc/self/stat")) {
        auto fields = stat_fields(*stat);
        if (auto bytes = stat_field(fields, kVirtualSizeField))
            stats.virtual_bytes = double(*bytes);
        long page = ::sysconf(_SC_PAGESIZE);
        // The kernel counts pages here: 1000 pages of 4096 bytes give 4096000.
        if (auto pages = stat_field(fields, kResidentField); pages && page > 0)
            stats.resident_bytes = double(*pages) * double(page);
    }
    stats.open_fds = count_open_fds();
    // Unlimited (RLIM_INFINITY) shows as the largest value the kernel can hold.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        stats.max_fds = double(limit.rlim_cur);
    return stats;
}

std::optional<double> read_process_start_time() {
    auto stat = read_proc_file("/proc/self/stat");
    auto booted = boot_time();
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // The tick rate is a divisor, so zero or the -1 of a failed sysconf ends here.
    if (!stat || !booted || ticks_per_second <= 0) return std::nullopt;
    auto ticks = stat_field(stat_fields(*stat), kStartTimeField);
    if (!ticks) return std::nullopt;
    // Booted at 1000 and started 250 ticks later at 100 ticks a second gives 1002.5.
    return *booted + double(*ticks) / double(ticks_per_second);
}

}  // namespace lw::ops
