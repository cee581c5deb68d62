// The helper of bench/sign_in.sh: the cost of one password check, alone on one thread.
//   password_time hash PASSWORD
//       prints a bcrypt hash of PASSWORD, as a registration would store it
//   password_time verify PASSWORD COUNT
//       checks PASSWORD against its hash COUNT times, one after another; prints the median
//       time of one check in seconds (min, max and the CPU time go to stderr)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/passwords.hpp"

namespace {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int print_hash(const std::string& password) {
    auto hash = lw::accounts::HashPassword(password);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
}

int time_verify(const std::string& password, int count) {
    auto hash = lw::accounts::HashPassword(password);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return 1;
    }
    std::vector<double> seconds;
    const double cpu_start = thread_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto verified = lw::accounts::VerifyPassword(*hash, password);
        const auto end = std::chrono::steady_clock::now();
        if (!verified) {
            std::fprintf(stderr, "%s\n", verified.error().c_str());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(end - start).count());
    }
    const double cpu = (thread_cpu_seconds() - cpu_start) / count;
    std::sort(seconds.begin(), seconds.end());
    std::fprintf(stderr, "VerifyPassword x%d: min %.4f s, max %.4f s, CPU %.4f s each\n", count,
                 seconds.front(), seconds.back(), cpu);
    std::printf("%.6f\n", seconds[seconds.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hash" && argc == 3) return print_hash(argv[2]);
    if (command == "verify" && argc == 4 && std::atoi(argv[3]) > 0)
        return time_verify(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s hash PASSWORD | verify PASSWORD COUNT\n", argv[0]);
    return 2;
}
