// A list request's two statements (count, then a page of 10 of 10,000 m_roles rows) through
// the store with 8 threads, for a fixed time. Prints requests per second.
//   store_list_bench HOST PORT USER DB SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "store/model.hpp"
#include "store/query.hpp"

using namespace lw::store;

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER DB SECONDS\n", argv[0]);
        return 2;
    }
    auto db = Initialize("postgres", argv[3], "", argv[2], argv[1], argv[4], false);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    const int seconds = std::atoi(argv[5]);
    const int threads = 8;
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    auto page = Query("m_roles")
                    .select("m_roles.id, m_roles.nama, m_roles.ket, m_roles.aktif")
                    .order("m_roles.id desc")
                    .limit(10)
                    .offset(20);
    // Sent together, as the frame's lists send them.
    const std::vector<Sql> list{page.count_sql(), page.select_sql(Dialect::kPostgres)};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                auto results = (*db)->run_together(list);
                if (!results[0] || !results[1]) {
                    std::fprintf(stderr, "statement failed\n");
                    std::exit(1);
                }
                ++done;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& w : workers) w.join();
    std::printf("%.1f\n", static_cast<double>(done) / seconds);
    return 0;
}
