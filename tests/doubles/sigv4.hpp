#pragma once
// AWS signature version 4 as S3 checks it, from the published algorithm.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace lw::doubles {

// An S3 error answer: status, <Code> and <Message>.
struct S3Refusal {
    int status = 400;
    std::string code;
    std::string message;
};

struct SigV4Expectations {
    std::map<std::string, std::string> secrets;  // access key -> secret key
    std::string region;
    std::chrono::system_clock::time_point now;
};

// Checks, in order: the Authorization form, the access key, the scope (date, region, s3),
// the signed headers (host, x-amz-date and x-amz-content-sha256 among them, each present),
// the date (within 15 minutes), the payload hash against the body, and the signature.
std::optional<S3Refusal> verify_sigv4(const http::Request& request,
                                      const SigV4Expectations& expect);

std::string hex(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace lw::doubles
