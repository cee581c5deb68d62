/*
 * Writes stamped error lines and ends the process on failures.
 */
#include "app/fatal.hpp"

#include <cstdlib>
#include <iostream>

#include "log/lines.hpp"
#include "util/time.hpp"

namespace lw::app {

void error_line(std::string_view message) {
    // Flushed first, so output already written comes before the error when both streams share a
    // terminal.
    std::cout.flush();
    std::cerr << log::error_line(local_log_stamp() + ' ' + std::string(message), message)
              << std::endl;
}

void fatal(std::string_view message) {
    error_line(message);
    std::exit(1);
}

}  // namespace lw::app
