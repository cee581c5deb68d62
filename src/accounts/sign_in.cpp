#include "accounts/sign_in.hpp"

#include "accounts/access_levels.hpp"
#include "accounts/google_id_token.hpp"
#include "accounts/guards.hpp"
#include "accounts/login_records.hpp"
#include "accounts/passwords.hpp"
#include "accounts/sign_in_throttle.hpp"
#include "accounts/user_store.hpp"
#include "accounts/users.hpp"
#include "api/binding.hpp"
#include "config/settings.hpp"
#include "http/envelope.hpp"

namespace lw::accounts {

namespace msg = api::msg;

// Named, not anonymous: the handlers' coroutine frames hold these, and a frame may not hold a
// type private to this file.
namespace sign_in_steps {

struct Issued {
    std::string token;
    std::int64_t expires_in = 0;
};

// Whether the e-mail a new account gets counts as verified.
enum class EmailProof { kVerified, kUnproven };

}  // namespace sign_in_steps

using sign_in_steps::EmailProof;
using sign_in_steps::Issued;

namespace {

constexpr std::int64_t kGoogleAccessLevel = 3;

void refuse(http::Context& ctx) {
    http::ErrorResponses(ctx, 401, msg::kError, kUnauthorized, false);
}

// Signs a login record; answers the failure itself.
std::optional<Issued> sign(http::Context& ctx, const Result<Auth>& login) {
    if (!login) {
        http::answer_error(ctx, login.error());
        return std::nullopt;
    }
    auto token = Authorize().SignIn({login->auth_uuid, login->user_id});
    if (!token) {
        http::answer_error(ctx, kTryLater);
        return std::nullopt;
    }
    return Issued{std::move(*token), login->expires_in};
}

void write_token(json::Writer& w, const Issued& issued) {
    w.key("access_token").string(issued.token);
    w.key("token_type").string("Bearer");
    w.key("expires_in").number(issued.expires_in);
}

void answer_signed_in(http::Context& ctx, const Issued& issued, std::string_view user,
                      std::string_view access_level) {
    json::Writer w;
    w.begin_object();
    write_token(w, issued);
    w.key("user").raw(user).key("akses_level").raw(access_level).end_object();
    http::SuccesResponses(ctx, 200, msg::kSuccess, "Login Success", false, http::kNull, w.text());
}

bool google_input_complete(const SignInWithGoogleInput& in) {
    return !in.google_uid.empty() && !in.name.empty() && !in.photo.empty() && !in.email.empty();
}

// With GOOGLE_CLIENT_ID set, the body must prove the account with an ID token, and the
// e-mail is the one the token names: a body naming another address is refused like a bad
// token. Answers a refusal itself.
std::optional<EmailProof> google_proof_accepted(http::Context& ctx, SignInWithGoogleInput& input) {
    const std::string& client_id = config::settings().google_client_id;
    if (client_id.empty()) return EmailProof::kVerified;
    if (input.id_token.empty()) {
        http::answer_error(ctx, msg::kInvalidFormat);
        return std::nullopt;
    }
    IdTokenCheck check =
        verify_google_id_token(input.id_token, client_id, input.google_uid, google_keys());
    if (check.verdict == IdTokenVerdict::kKeysUnavailable) {
        http::answer_error(ctx, check.reason);
        return std::nullopt;
    }
    if (check.verdict == IdTokenVerdict::kRefused ||
        (check.email && !http::iequals(*check.email, input.email))) {
        refuse(ctx);
        return std::nullopt;
    }
    if (!check.email || !check.email_verified) return EmailProof::kUnproven;
    input.email = *check.email;
    return EmailProof::kVerified;
}

// Without a policy the account gets access level 3; under one, a level of the policy's
// registration role, made with it.
store::UserTables new_google_user(const SignInWithGoogleInput& input, EmailProof proof,
                                  bool under_policy) {
    store::UserTables user;
    user.email = input.email;
    user.nama = input.name;
    user.photo = input.photo;
    user.google_uid = input.google_uid;
    user.email_verified = proof == EmailProof::kVerified ? 1 : 0;
    user.akses_level_id = under_policy ? 0 : kGoogleAccessLevel;
    user.created_at = user.updated_at = now();
    return user;
}

// The members write_token writes.
api::RecordShape token_shape(std::string name) {
    using store::ColumnType;
    return {std::move(name),
            {{.key = "access_token", .form_key = "", .type = ColumnType::kText},
             {.key = "token_type",
              .form_key = "",
              .type = ColumnType::kStr,
              .description = "Always \"Bearer\"."},
             {.key = "expires_in",
              .form_key = "",
              .type = ColumnType::kInt,
              .description = "When the token stops being accepted: an absolute Unix time in "
                             "seconds, not a duration."}}};
}

// answer_signed_in: the token, the user, and the user's access level with its role (null for
// a Google sign-in).
api::RecordShape signed_in_shape(std::string name, api::EmbedShape user,
                                 api::EmbedShape access_level) {
    api::RecordShape shape = token_shape(std::move(name));
    shape.embeds = {{"user", api::Serves::kBoth, std::move(user)},
                    {"akses_level", api::Serves::kBoth, std::move(access_level)}};
    return shape;
}

}  // namespace

const api::OperationShape kLoginShape = {
    .body = api::describing(
        api::requiring(api::record_shape<LoginInput>("login_body"), {"email", "password"}), "email",
        "E-mail address or mobile number."),
    // The look-up form of the user: `google_uid` is text, never null.
    .answer = signed_in_shape(
        "signed_in",
        {api::EmbedKind::kRecord,
         std::make_shared<const api::RecordShape>(api::record_shape<GetUser>("users_look_up")),
         false},
        access_level_with_role_shape()),
    .description =
        "Signs in with the e-mail address or mobile number and the password. One login "
        "per user: signing in ends the user's earlier logins, so a token from an "
        "earlier sign-in is refused from then on (401), also on other devices.",
    .summary = "Sign in with a password",
    .errors = {msg::kInvalidFormat, msg::kNotFound, "password is incorrect"},
    .throttled = true,
};

const api::OperationShape kLoginWithGoogleShape = {
    .body = api::describing(
        api::requiring(api::record_shape<SignInWithGoogleInput>("google_sign_in_body"),
                       {"google_uid", "name", "photo", "email"}),
        "id_token", "A Google ID token for the account; required when GOOGLE_CLIENT_ID is set."),
    .answer = signed_in_shape("google_signed_in",
                              api::record_embed<store::UserTables>(api::EmbedKind::kRecord, false),
                              {api::EmbedKind::kNull, nullptr, true}),
    .description =
        "Signs in the account with this Google identifier, creating it when there is none "
        "(access level 3; under an access policy the registration role, and only with an "
        "id_token, since GOOGLE_CLIENT_ID must then be set). Like the password sign-in it "
        "ends the user's earlier logins.",
    .summary = "Sign in with a Google account",
    .errors = {msg::kInvalidFormat, msg::kCreateFailed},
};

const api::OperationShape kCheckTokenShape = {
    .body = std::nullopt,
    .description =
        "Whether the presented token's login still stands (not ended by a logout, a "
        "refresh or a later sign-in).",
    .summary = "Check a token",
};

const api::OperationShape kRefreshTokenShape = {
    .body = std::nullopt,
    .answer = token_shape("refreshed_token"),
    .description = "A new token for the same user; the presented one stops being accepted.",
    .summary = "Exchange a token for a new one",
};

const api::OperationShape kLogOutShape = {
    .body = std::nullopt,
    .description = "Ends the presented token's login.",
    .summary = "Sign out",
};

Awaitable<void> Login(http::Context& ctx) {
    http::forbid_storing(ctx);
    LoginInput input;
    if (!api::bind_request(input, ctx.request))
        co_return http::answer_error(ctx, msg::kInvalidFormat);
    SignInAttempt attempt(sign_in_throttle(), ctx.request.remote_address);
    if (!co_await attempt.co_enter_address(ctx)) co_return;
    auto user = co_await co_get_user_by_email_or_phone(input.email, ctx.request.id);
    if (!user) {
        // An identifier that finds nobody spends only the address's budget; a database
        // failure spends nothing.
        if (user.error() == msg::kNotFound) attempt.failed();
        co_return http::answer_error(ctx, user.error());
    }
    // Keyed by the account found: every spelling the look-up accepts (case, accents the
    // collation folds, the phone number) shares one budget.
    if (!co_await attempt.co_enter_account(ctx, user->id)) co_return;
    std::function<Status()> verify = [&] { return VerifyPassword(user->password, input.password); };
    auto verified = co_await api::co_blocking_step(ctx, std::move(verify), http::Work::kCpu);
    if (!verified) co_return;
    if (!*verified) {
        attempt.failed();
        co_return http::answer_error(ctx, verified->error());
    }
    attempt.succeeded();
    // Signing comes before the access-level reads: a service that cannot sign says so
    // even to a user without a role.
    auto login = co_await co_create_auth(user->id, ctx.request.id);
    auto issued = sign(ctx, login);
    if (!issued) co_return;
    auto access_level = co_await co_access_level_with_role(user->akses_level_id, ctx.request.id);
    if (!access_level) co_return http::answer_error(ctx, access_level.error());
    answer_signed_in(ctx, *issued, store::to_json(*user), *access_level);
}

namespace {

Awaitable<void> sign_in_with_google(http::Context& ctx, std::optional<RegisteredAccess> access) {
    http::forbid_storing(ctx);
    SignInWithGoogleInput input;
    if (!api::bind_request(input, ctx.request) || !google_input_complete(input))
        co_return http::answer_error(ctx, msg::kInvalidFormat);
    // Under a policy only a verified ID token proves the account: the identifier alone is
    // no secret.
    if (access && config::settings().google_client_id.empty()) co_return refuse(ctx);
    // Checked before any database access; checking a token may fetch Google's keys.
    std::optional<EmailProof> proof;
    std::function<Status()> check = [&] {
        proof = google_proof_accepted(ctx, input);
        return Status{};
    };
    if (config::settings().google_client_id.empty()) {
        (void)check();
    } else if (!co_await api::co_blocking_step(ctx, std::move(check), http::Work::kOutgoing)) {
        co_return;
    }
    if (!proof) co_return;
    auto found = co_await co_get_user_by_google_uid(input.google_uid, ctx.request.id);
    if (!found) co_return http::answer_error(ctx, found.error());
    store::UserTables user;
    if (found->has_value()) {
        user = std::move(**found);
    } else {
        store::UserTables fresh = new_google_user(input, *proof, access.has_value());
        // Two statements, not one conditional expression: g++ 12 mishandles co_await in the
        // arms of ?: and frees a temporary twice.
        Result<store::UserTables> inserted = fail(msg::kCreateFailed);
        if (access) {
            inserted = co_await co_create_with_access(std::move(fresh), *access, ctx.request.id);
        } else {
            inserted = co_await co_insert_user(std::move(fresh), ctx.request.id);
        }
        if (!inserted) co_return http::answer_error(ctx, msg::kCreateFailed);
        user = std::move(*inserted);
    }
    auto login = co_await co_create_auth(user.id, ctx.request.id);
    auto issued = sign(ctx, login);
    if (!issued) co_return;
    answer_signed_in(ctx, *issued, store::to_json(user), http::kNull);
}

}  // namespace

Awaitable<void> LoginWithGoogle(http::Context& ctx) {
    return sign_in_with_google(ctx, std::nullopt);
}

http::Handler login_with_google(RegisteredAccess access) {
    return http::AwaitingStep{
        [access](http::Context& ctx) { return sign_in_with_google(ctx, access); }};
}

Awaitable<void> CheckToken(http::Context& ctx) {
    auto details = ExtractTokenAuth(ctx.request);
    if (!details) co_return refuse(ctx);
    auto presented = co_await co_fetch_auth(*details, ctx.request.id);
    if (!presented) co_return refuse_unverified(ctx, presented.error());
    http::SuccesResponses(ctx, 200, msg::kSuccess, "Valid Token", false);
}

Awaitable<void> RefreshToken(http::Context& ctx) {
    http::forbid_storing(ctx);
    auto details = ExtractTokenAuth(ctx.request);
    if (!details) co_return refuse(ctx);
    auto presented = co_await co_fetch_auth(*details, ctx.request.id);
    if (!presented) co_return refuse_unverified(ctx, presented.error());
    auto replacement = co_await co_create_refresh_auth(presented->user_id, ctx.request.id);
    auto issued = sign(ctx, replacement);
    if (!issued) co_return;
    // Only the presented login ends; the user's other sign-ins stay. When a concurrent
    // refresh or logout ended it first, this one is refused and its new login undone, so one
    // token never turns into two.
    auto ended = co_await co_delete_auth(*details, ctx.request.id);
    if (!ended) {
        (void)co_await co_delete_auth_by_id(replacement->id, ctx.request.id);
        co_return refuse(ctx);
    }
    json::Writer w;
    w.begin_object();
    write_token(w, *issued);
    w.end_object();
    http::SuccesResponses(ctx, 200, msg::kSuccess, "Refresh token success", false, http::kNull,
                          w.text());
}

Awaitable<void> LogOut(http::Context& ctx) {
    auto details = ExtractTokenAuth(ctx.request);
    if (!details) co_return refuse(ctx);
    auto ended = co_await co_delete_auth(*details, ctx.request.id);
    if (!ended) co_return refuse(ctx);
    http::SuccesResponses(ctx, 200, msg::kSuccess, "Logout Success", false);
}

}  // namespace lw::accounts
