#include "http/context.hpp"

namespace lw::http {

std::string_view Context::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return {};
}

void Context::next() {
    while (index_ < chain_.size()) {
        const Handler& handler = chain_[index_++];
        handler(*this);
    }
}

void Context::run(std::span<const Handler> chain) {
    chain_ = chain;
    index_ = 0;
    next();
}

}  // namespace lw::http
