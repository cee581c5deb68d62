#pragma once
// One row of the service's route table: what the router registers and what the API
// document describes.
#include "http/router.hpp"

namespace lw::ops {

enum class Guard {
    kNone,
    kToken,        // a valid access token
    kLoginRecord,  // a valid access token whose login record still exists
};

struct RouteRow {
    const char* method;
    const char* path;
    Guard guard;
    http::Handler handler;
    const char* name;
    // Where the handler runs. A route that takes a file runs on the outgoing pool whatever
    // this says: its upload may go to a bucket.
    http::Work work = http::Work::kDatabase;
};

}  // namespace lw::ops
