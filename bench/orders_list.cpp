// The orders list as the service answers it (count, a page of 50, the four names), through
// the store with 8 threads for a fixed time. Prints requests per second; with the word
// `once` it answers one page with the statement log on instead.
//   orders_list_bench HOST PORT USER DB SECONDS|once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "booking/orders.hpp"

using namespace lw;

namespace {

bool answer_page(const std::vector<api::Embed<store::OrdersTables>>& embeds) {
    api::Pagination paging;
    paging.Limit = 50;
    auto page = api::get_list<store::OrdersTables>({}, paging);
    if (!page || page->rows.size() != 50) return false;
    auto rows = api::rows_json(embeds, api::Serves::kList, page->rows, true);
    return rows.ok() && rows->find("\"room_number\":\"r") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER DB SECONDS|once\n", argv[0]);
        return 2;
    }
    const bool once = std::string(argv[5]) == "once";
    auto db = store::Initialize("postgres", argv[3], "", argv[2], argv[1], argv[4], once);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    store::set_model(*db);
    const auto embeds = booking::order_embeds();
    if (once) return answer_page(embeds) ? 0 : 1;

    const int seconds = std::atoi(argv[5]);
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                if (!answer_page(embeds)) {
                    std::fprintf(stderr, "the page failed\n");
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
