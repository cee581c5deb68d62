#include "net/mail.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "net/http_client.hpp"
#include "util/percent_encoding.hpp"

namespace lw::net {

namespace {

// Form rules: every byte but the unreserved ones escaped, a blank written as "+". A "+" in
// the value itself goes out as %2B, so the service reads it back as "+".
std::string form_escape(std::string_view text) {
    std::string escaped = lw::percent_encode(text);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

struct Encoded {
    std::string content_type;
    std::string body;
};

Result<Encoded> encode(std::string_view format, const ResetMail& mail) {
    if (format == "json") return Encoded{"application/json", mail_json(mail)};
    if (format == "form") return Encoded{"application/x-www-form-urlencoded", mail_form(mail)};
    return fail("unsupported format: " + std::string(format));
}

}  // namespace

std::chrono::seconds mail_timeout(std::string_view setting) {
    return config::parse_seconds_setting(setting, std::chrono::seconds(30));
}

std::string mail_json(const ResetMail& mail) {
    json::Writer w;
    w.begin_object()
        .key("first_name")
        .string(mail.first_name)
        .key("subject")
        .string(mail.subject)
        .key("to")
        .string(mail.to)
        .key("url")
        .string(mail.url)
        .end_object();
    return w.take();
}

std::string mail_form(const ResetMail& mail) {
    return "first_name=" + form_escape(mail.first_name) + "&subject=" + form_escape(mail.subject) +
           "&to=" + form_escape(mail.to) + "&url=" + form_escape(mail.url);
}

namespace {

std::atomic<MailHook> mail_hook{nullptr};

Result<std::string> post_mail(const MailService& service, std::string_view format,
                              const ResetMail& mail) {
    auto encoded = encode(format, mail);
    if (!encoded) return Error{encoded.error()};
    // The body carries the reset link: it is never logged, and curl is never verbose.
    OutgoingRequest request;
    request.method = "POST";
    request.url = service.url;
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    std::string key_header =
        service.api_key.empty() ? std::string("Api-Key;") : "Api-Key: " + service.api_key;
    request.headers = {key_header, "Content-Type: " + encoded->content_type};
    request.body = encoded->body;
    request.timeout = service.timeout;
    request.connect_timeout =
        std::min<std::chrono::milliseconds>(request.connect_timeout, service.timeout);
    request.keep_body = false;
    auto response = perform(request);
    if (!response) return Error{response.error()};
    if (response->status != 200)
        return fail("bad response status code: " + std::to_string(response->status));
    return std::string("success");
}

}  // namespace

Result<std::string> SendMailForgotPassword(const MailService& service, std::string_view format,
                                           const ResetMail& mail) {
    auto sent = post_mail(service, format, mail);
    if (auto hook = mail_hook.load(std::memory_order_relaxed)) hook(sent.ok());
    return sent;
}

void set_mail_hook(MailHook hook) {
    mail_hook = hook;
}

}  // namespace lw::net
