#include "app/fatal.hpp"

#include <cstdlib>
#include <iostream>

#include "util/time.hpp"

namespace lw::app {

void fatal(std::string_view message) {
    std::cout.flush();
    std::cerr << local_log_stamp() << ' ' << message << std::endl;
    std::exit(1);
}

}  // namespace lw::app
