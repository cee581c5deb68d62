#pragma once
// Sign-in with a password or a Google account, and the token's check, refresh and logout.
#include <string>

#include "accounts/users.hpp"
#include "api/resource_description.hpp"
#include "http/context.hpp"
#include "store/tables.hpp"
#include "util/result.hpp"

namespace lw::accounts {

struct LoginInput {
    std::string email;  // or a mobile number
    std::string password;
};

struct SignInWithGoogleInput {
    std::string google_uid;
    std::string name;
    std::string photo;
    std::string email;
    std::string id_token;  // needed once GOOGLE_CLIENT_ID is set
};

inline constexpr const char* kTryLater = "Please try to login later";

Awaitable<void> Login(http::Context& ctx);
Awaitable<void> LoginWithGoogle(http::Context& ctx);
// Google sign-in under an access policy: new accounts get `access` (the policy's
// registration role), and without GOOGLE_CLIENT_ID every sign-in is refused.
http::Handler login_with_google(RegisteredAccess access);
Awaitable<void> CheckToken(http::Context& ctx);
Awaitable<void> RefreshToken(http::Context& ctx);
Awaitable<void> LogOut(http::Context& ctx);

// What each takes and answers, for the API document.
extern const api::OperationShape kLoginShape;
extern const api::OperationShape kLoginWithGoogleShape;
extern const api::OperationShape kCheckTokenShape;
extern const api::OperationShape kRefreshTokenShape;
extern const api::OperationShape kLogOutShape;

}  // namespace lw::accounts

namespace lw::store {

template <>
struct Table<accounts::LoginInput> {
    using R = accounts::LoginInput;
    static constexpr std::string_view name = "";
    static constexpr Field<R> fields[] = {
        {"email", ColumnType::kStr, &R::email},
        {"password", ColumnType::kStr, &R::password},
    };
};

template <>
struct Table<accounts::SignInWithGoogleInput> {
    using R = accounts::SignInWithGoogleInput;
    static constexpr std::string_view name = "";
    static constexpr Field<R> fields[] = {
        {"google_uid", ColumnType::kStr, &R::google_uid},
        {"name", ColumnType::kStr, &R::name},
        {"photo", ColumnType::kStr, &R::photo},
        {"email", ColumnType::kStr, &R::email, kOneLine},
        {"id_token", ColumnType::kText, &R::id_token},
    };
};

}  // namespace lw::store
