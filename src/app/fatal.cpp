#include "app/fatal.hpp"

#include <cstdlib>
#include <iostream>

#include "util/time.hpp"

namespace lw::app {

void error_line(std::string_view message) {
    std::cout.flush();
    std::cerr << local_log_stamp() << ' ' << message << std::endl;
}

void fatal(std::string_view message) {
    error_line(message);
    std::exit(1);
}

}  // namespace lw::app
