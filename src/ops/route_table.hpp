#pragma once
// One row of the service's route table: what the router registers and what the API
// document describes.
#include "http/context.hpp"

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
    bool blocking = true;  // false: answered on the I/O thread, never waits
};

}  // namespace lw::ops
