#pragma once
// The client of the outside mail-sending service: one POST per mail, JSON or form encoded.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lw::net {

struct MailService {
    std::string url;      // MAIL_URL
    std::string api_key;  // MAIL_API_KEY, sent as Api-Key
    std::chrono::seconds timeout{30};
};

// The four fields the service turns into a reset mail.
struct ResetMail {
    std::string first_name;
    std::string subject;
    std::string to;
    std::string url;
};

// MAIL_TIMEOUT: whole seconds above zero (at most a day), else 30.
std::chrono::seconds mail_timeout(std::string_view setting);

// The bodies of the two formats: a JSON object with the members in field order, or an
// application/x-www-form-urlencoded form.
std::string mail_json(const ResetMail& mail);
std::string mail_form(const ResetMail& mail);

// `format` must be exactly "json" or "form". Gives "success" when the service answers 200;
// any other status is "bad response status code: N", and a transport failure curl's text.
Result<std::string> SendMailForgotPassword(const MailService& service, std::string_view format,
                                           const ResetMail& mail);

// Told of every mail handed to the service and whether it was accepted (the metrics count
// them); none unless set at start-up.
using MailHook = void (*)(bool sent);
void set_mail_hook(MailHook hook);

}  // namespace lw::net
