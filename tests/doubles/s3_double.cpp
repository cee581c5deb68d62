/*
 * Accepts uploads over HTTP and keeps them in a map that tests can query. A PUT goes through
 * put_object(), which finds the bucket in the Host header, has verify_sigv4() check the signature,
 * then checks the bucket and stores the object. Server threads and the test share the map, the
 * last request and the clock offset under one mutex.
 */
#include "doubles/s3_double.hpp"

#include "doubles/sigv4.hpp"
#include "http/context.hpp"

namespace lw::doubles {

namespace {

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

void answer_error(http::Response& response, const S3Refusal& refusal) {
    response.text(refusal.status, "application/xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + refusal.code +
                      "</Code><Message>" + xml_escape(refusal.message) +
                      "</Message><RequestId>lw-double</RequestId></Error>");
}

// "bucket.localhost:1234" gives "bucket"; a host without a bucket label gives nothing.
std::string bucket_of(std::string_view host) {
    std::size_t dot = host.find('.');
    // A host such as ".localhost" also counts as having no bucket and is answered with 400.
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(host.substr(0, dot));
}

}  // namespace

S3Double::S3Double(S3DoubleOptions options) : options_(std::move(options)) {
    http::Router router;
    router.add("PUT", "/*key", {[this](http::Context& ctx) { put_object(ctx); }}, "s3 put");
    server_ = std::make_unique<RunningServer>(std::move(router));
}

void S3Double::put_object(http::Context& ctx) {
    const http::Request& request = ctx.request;
    SigV4Expectations expect;
    {
        std::lock_guard lock(mutex_);
        // Saved ahead of the checks, so a refused request can be inspected too.
        if (options_.keep_bodies) last_request_ = request;
        // With an offset of 20 minutes, a request signed just now looks 20 minutes old and falls
        // outside the 15-minute window.
        expect.now = std::chrono::system_clock::now() + clock_offset_;
    }
    expect.secrets = {{options_.access_key, options_.secret_key}};
    expect.region = options_.region;

    std::string bucket = bucket_of(request.header("Host").value_or(""));
    if (bucket.empty()) {
        return answer_error(ctx.response, {400, "InvalidRequest",
                                           "Only virtual-hosted-style requests are accepted"});
    }
    // The signature is checked before the bucket, so a badly signed request for an unknown bucket
    // gets the signature error, not the 404.
    if (auto refusal = verify_sigv4(request, expect)) return answer_error(ctx.response, *refusal);
    if (!options_.buckets.count(bucket)) {
        return answer_error(ctx.response,
                            {404, "NoSuchBucket", "The specified bucket does not exist"});
    }
    // Drops the leading slash: "/a/b.txt" is stored under the key "a/b.txt".
    std::string key = request.path.substr(1);
    S3Object object;
    object.size = request.body.size();
    object.sha256_hex = hex(sha256(request.body));
    // The ETag is the first 32 hex digits of the SHA-256 in quotes, so it is not the body's MD5.
    std::string etag = object.sha256_hex.substr(0, 32);
    etag.insert(etag.begin(), '"');
    etag.push_back('"');
    if (options_.keep_bodies) object.body = request.body;
    object.content_type = std::string(request.header("Content-Type").value_or(""));
    object.content_disposition = std::string(request.header("Content-Disposition").value_or(""));
    object.acl = std::string(request.header("x-amz-acl").value_or(""));
    {
        std::lock_guard lock(mutex_);
        // A second upload to the same key replaces the first, and object_count() stays the same.
        objects_[bucket + "/" + key] = std::move(object);
    }
    ctx.response.set_header("ETag", etag);
    ctx.response.status = 200;
}

std::optional<S3Object> S3Double::object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(bucket + "/" + key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> S3Double::keys(const std::string& bucket) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, object] : objects_) {
        // The slash in the prefix keeps bucket "lodge" from matching "lodgeway/a". Keys come out
        // in the map's sorted order.
        if (name.starts_with(bucket + "/")) out.push_back(name.substr(bucket.size() + 1));
    }
    return out;
}

std::size_t S3Double::object_count() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

http::Request S3Double::last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
}

void S3Double::set_clock_offset(std::chrono::seconds offset) {
    std::lock_guard lock(mutex_);
    clock_offset_ = offset;
}

}  // namespace lw::doubles
