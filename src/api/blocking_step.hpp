#pragma once
// A step of an awaited handler that may block, run where that is allowed.
#include <functional>
#include <optional>

#include "http/context.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace lw::api {

// Runs `step`, which may block (a hash, the storage back end, a hook's statements), where
// that is allowed (on the pool for `kind` of work when given); nothing when it could not run,
// the request then answered busy.
Awaitable<std::optional<Status>> co_blocking_step(http::Context& ctx, std::function<Status()> step,
                                                  std::optional<http::Work> kind = std::nullopt);

}  // namespace lw::api
