/*
 * Answers a request for a password-reset mail. The handler draws a random code, wraps it with an
 * expiry into a base64 token, stores the bare code in the user's row and mails a link that carries
 * the token. Encode and Decode are inverse steps over one text form, the code, a bar and the
 * expiry in decimal seconds. Both exist with an explicit time and with the system clock.
 * Throttling sits around the user look-up, ahead of the write and the mail, and the first step
 * that fails ends the request.
 */
#include "accounts/password_reset.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "accounts/attempt_throttle.hpp"
#include "accounts/user_store.hpp"
#include "api/binding.hpp"
#include "api/messages.hpp"
#include "api/resource.hpp"
#include "api/resource_description.hpp"
#include "config/settings.hpp"
#include "http/body.hpp"
#include "http/envelope.hpp"
#include "net/mail.hpp"
#include "store/tables.hpp"
#include "util/base64.hpp"

namespace lw::accounts {

namespace {

constexpr std::string_view kCodeAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The largest multiple of 62 that fits in a byte: bytes from here on would favour the
// first eight characters.
constexpr unsigned kAcceptedBelow = 248;
// 248 is 4 * 62, so each character is reached by exactly four byte values; changing the alphabet's
// length breaks the build until the limit fits again.
static_assert(kCodeAlphabet.size() == 62 && kAcceptedBelow % 62 == 0);

// Wall-clock time, because the expiry travels inside the token and must mean the same moment in a
// later process; a steady clock has no such fixed epoch.
std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The decimal number after the last "|", if that is all that follows it.
std::optional<std::int64_t> expiry_of(std::string_view text) {
    std::size_t bar = text.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(bar + 1);
    // from_chars alone would accept a leading minus sign, so anything but digits is refused first.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An all-digit text can still overflow 64 bits, which from_chars reports through `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

Status random_bytes(std::span<unsigned char> out) {
    // RAND_bytes takes its length as an int and returns 1 only on success, so a larger span is
    // refused before the cast could change its size.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return fail("could not read random bytes for the reset code");
    return {};
}

// The form field `format` of a URL-encoded or multipart body; a JSON body has none.
std::string mail_format(const http::Request& request) {
    std::string media = request.media_type();
    http::Values fields;
    if (media == "application/x-www-form-urlencoded") {
        fields = http::parse_query(request.body);
    } else if (media == "multipart/form-data") {
        // A multipart body that cannot be read leaves `fields` empty, so the format falls back to
        // json instead of failing the request.
        if (auto form = http::read_multipart(request)) fields = std::move(form->values);
    }
    return std::string(fields.first("format").value_or("json"));
}

net::MailService mail_service() {
    const config::Settings& s = config::settings();
    return {s.mail_url, s.mail_api_key, net::mail_timeout(s.mail_timeout)};
}

}  // namespace

Result<std::string> reset_code_from(const ByteSource& source) {
    std::string code;
    std::vector<unsigned char> bytes;
    while (code.size() < kResetCodeLength) {
        // Asks only for what is missing: if one of the first 20 bytes is 250, it is dropped and
        // the next round draws a single byte. The code therefore never grows past its length.
        bytes.assign(kResetCodeLength - code.size(), 0);
        if (Status drawn = source(bytes); !drawn) return Error{drawn.error()};
        for (unsigned char b : bytes) {
            // For example, byte 247 gives 247 % 62 = 61, the last character "Z".
            if (b < kAcceptedBelow) code += kCodeAlphabet[b % kCodeAlphabet.size()];
        }
    }
    return code;
}

Result<std::string> new_reset_code() {
    return reset_code_from(random_bytes);
}

std::string Encode(std::string_view text, std::int64_t unix_now) {
    std::string plain(text);
    plain += '|';
    // With `unix_now` 1000 the expiry is 87400, so the text "abc" becomes "abc|87400" before
    // encoding.
    plain += std::to_string(unix_now + kResetTokenLifetime);
    return base64_encode(plain);
}

std::string Encode(std::string_view text) {
    return Encode(text, unix_seconds());
}

Result<std::string> Decode(std::string_view token, std::int64_t unix_now) {
    auto decoded = base64_decode(token);
    if (!decoded) return decoded;
    auto expiry = expiry_of(*decoded);
    if (!expiry) return fail("invalid token");
    // The expiry second itself still counts: 87400 passes at 87400 and fails at 87401.
    if (*expiry < unix_now) return fail("Token expired");
    return decoded;
}

Result<std::string> Decode(std::string_view token) {
    return Decode(token, unix_seconds());
}

const api::OperationShape kForgotPasswordShape = {
    .body = api::RecordShape{"forgot_password_body",
                             {{.key = "email",
                               .form_key = "email",
                               .type = store::ColumnType::kStr,
                               .required = true},
                              {.key = "format",
                               .form_key = "format",
                               .type = store::ColumnType::kStr,
                               .description = "URL-encoded and multipart bodies only: the mail's "
                                              "format for the mail service (default json)."}}},
    .description = "Mails the user a link to reset the password.",
    .summary = "Ask for a password-reset mail",
    .errors = {api::msg::kNotFound},
    .throttled = true,
};

Awaitable<void> SendForgotPasswordEmail(http::Context& ctx) {
    auto code = new_reset_code();
    if (!code) co_return http::answer_error(ctx, code.error());
    std::string token = Encode(*code);
    auto decoded = Decode(token);
    if (!decoded) co_return http::answer_error(ctx, decoded.error());
    // The alphabet has no bar, so the first one ends the code; the row gets the code without its
    // expiry.
    std::string reset_code = decoded->substr(0, decoded->find('|'));

    store::UserTables input;
    if (Status bound = api::bind_request(input, ctx.request); !bound)
        co_return http::answer_error(ctx, bound.error());
    // Every request may send a mail and replaces the stored code, so each one counts: for the
    // address, then for the account found (every spelling the look-up accepts is one account).
    if (auto wait = reset_mail_throttle().spend_address(ctx.request.remote_address))
        co_return answer_too_many(ctx, *wait);
    auto user = co_await co_find_user_by_email(input.email, ctx.request.id);
    if (!user) co_return http::answer_error(ctx, user.error());
    // Has to follow the look-up, which supplies the id, and precede the update, so that a
    // throttled request leaves the stored code as it was.
    if (auto wait = reset_mail_throttle().spend_account(user->id))
        co_return answer_too_many(ctx, *wait);
    // Stored before mailing, so the link's code is already in the row when the mail arrives; if
    // sending then fails, the new code stays there.
    auto stored = co_await co_update_token_reset_password(input.email, reset_code, ctx.request.id);
    if (!stored) co_return http::answer_error(ctx, stored.error());

    // The token goes in as made: its "+", "/" and "=" are the client application's to read.
    std::string link = config::settings().client_origin + "/reset_password/" + token;
    net::ResetMail mail{user->nama, "Reset Password", input.email, std::move(link)};
    const std::string format = mail_format(ctx.request);
    // Captures by reference: `format` and `mail` live in this coroutine's frame, which lasts until
    // the awaited step below has finished.
    std::function<Status()> send = [&]() -> Status {
        auto sent = net::SendMailForgotPassword(mail_service(), format, mail);
        if (!sent) return Error{sent.error()};
        return {};
    };
    // Two layers of result: an empty outer one ends the handler with nothing more to answer here,
    // while the inner one carries the mail service's error.
    auto sent = co_await api::co_blocking_step(ctx, std::move(send), http::Work::kOutgoing);
    if (!sent) co_return;
    if (!*sent) co_return http::answer_error(ctx, sent->error());
    http::SuccesResponses(ctx, 200, api::msg::kSuccess,
                          "Reset password berhasil, Silahkan cek email anda", true);
}

}  // namespace lw::accounts
