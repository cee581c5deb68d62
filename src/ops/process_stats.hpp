#pragma once
// What the kernel says about this process, read at scrape time from /proc, getrusage and
// getrlimit. A figure that cannot be read is left out rather than shown as zero.
#include <optional>

namespace lw::ops {

struct ProcessStats {
    std::optional<double> cpu_seconds;     // user + system
    std::optional<double> resident_bytes;  // resident set size
    std::optional<double> virtual_bytes;   // virtual memory size
    std::optional<double> open_fds;        // entries of /proc/self/fd
    std::optional<double> max_fds;         // RLIMIT_NOFILE soft limit
};

ProcessStats read_process_stats();

// The process's start time in seconds since the Unix epoch, to the kernel's clock tick: the
// boot time of /proc/stat plus the start of /proc/self/stat. None without /proc.
std::optional<double> read_process_start_time();

}  // namespace lw::ops
