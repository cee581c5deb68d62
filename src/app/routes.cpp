/*
 * Builds the API's route table and hands it to the router. fixed_rows lists the routes every
 * configuration has; register_routes installs the middleware, adds the metrics and document routes
 * the settings turn on, then makes a handler chain from each row, with the row's guard in front.
 * The finished table also feeds the OpenAPI document, so a row added to it is both served and
 * passed on for description. A row's name is more than a label: the policy guard is made with it,
 * and policy_route_names collects the names of the rows that get such a guard.
 */
#include "app/routes.hpp"

#include <iostream>
#include <mutex>

#include "accounts/access_levels.hpp"
#include "accounts/guards.hpp"
#include "accounts/password_reset.hpp"
#include "accounts/roles.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/tokens.hpp"
#include "accounts/users.hpp"
#include "app/static_routes.hpp"
#include "booking/complaints.hpp"
#include "booking/orders.hpp"
#include "booking/payment_methods.hpp"
#include "booking/payments.hpp"
#include "booking/room_moves.hpp"
#include "booking/room_services.hpp"
#include "catalog/catalog.hpp"
#include "config/allowed_origins.hpp"
#include "http/middleware.hpp"
#include "http/request_id.hpp"
#include "ops/docs_page.hpp"
#include "ops/health.hpp"
#include "ops/metrics.hpp"
#include "ops/openapi.hpp"
#include "ops/route_table.hpp"

namespace lw::app {

namespace {

// One write per batch: no start-up or shutdown line (log::write) lands inside a line.
void write_line(std::ostream& out, std::string_view line) {
    // One lock for both streams and all threads: request lines on standard output and crash lines
    // on standard error take turns even when both end up in the same place.
    static std::mutex mutex;
    // The whole line is put together before the lock is taken, so other threads wait only for the
    // write and the flush.
    std::string text(line);
    text += '\n';
    std::lock_guard lock(mutex);
    out << text;
    out.flush();
}

using ops::Guard;
using ops::RouteRow;

// Short names for the table's guard column. N puts nothing before the handler, T the token guard,
// and C the login-record guard or, when there is a policy, the policy's guard for that row.
constexpr Guard N = Guard::kNone, T = Guard::kToken, C = Guard::kLoginRecord;

// A handler with the declaration of its body and answer beside it.
http::Handler described(http::Handler handler, const api::OperationShape& shape) {
    // Only the shape's address is kept, so the shape must outlive every copy of the handler: pass
    // a constant of static lifetime, never a temporary, which this parameter would accept.
    return api::DescribedOperation{std::move(handler), &shape};
}

// The same for a handler that awaits what it waits for, on the I/O thread.
http::Handler described(Awaitable<void> (*handler)(http::Context&),
                        const api::OperationShape& shape) {
    // The AwaitingStep stays findable under the description: awaiting_form unwraps the handler
    // down to it when the route is registered.
    return described(http::AwaitingStep{handler}, shape);
}

// The rows every configuration has. Under a policy, registration takes the policy's role.
std::vector<RouteRow> fixed_rows(const accounts::AccessPolicy* policy) {
    // These handler sets last only as long as this call; the rows take copies of the handlers they
    // name.
    const auto users = accounts::user_handlers();
    const auto akses_level = accounts::access_level_handlers();
    const auto roles = accounts::roles_handlers();
    const auto role_utama = accounts::role_utama_handlers();
    const auto prop = catalog::properties_handlers();
    const auto rooms = catalog::rooms_handlers();
    const auto pricing = catalog::pricing_handlers();
    const auto gambars = catalog::gambar_handlers();
    const auto orders = booking::orders_handlers();
    const auto payment_method = booking::payment_method_handlers();
    const auto complain = booking::complaint_handlers();
    const auto room_services = booking::room_service_handlers();
    const auto payments = booking::payment_handlers();
    const auto room_moves = booking::room_move_handlers();

    // Stays empty without a policy. Registration is then built from the empty value, and Google
    // sign-in falls back to the plain LoginWithGoogle step.
    std::optional<accounts::RegisteredAccess> registered;
    if (policy) {
        registered = {.role_id = policy->register_role_id(),
                      .akses_type = policy->register_access_type()};
    }
    const http::Handler registration = accounts::register_user(registered);
    // Both branches must have the type http::Handler for the conditional to compile, hence the
    // explicit conversion of the second.
    const http::Handler google_sign_in =
        registered ? accounts::login_with_google(*registered)
                   : http::Handler(http::AwaitingStep{accounts::LoginWithGoogle});
    // Columns are method, path, guard, handler, name and, where the row's default does not suit,
    // the kind of work that picks its pool. Names need not be unique: "CreateUser" stands for both
    // the open registration and the guarded user create. Only the second has guard C, so only that
    // one gets a policy guard under the name. Changing a C row's name also changes what
    // policy_guard and policy_route_names are given.
    return {
        {"GET", "/api/v1/auth/check_token", T,
         described(accounts::CheckToken, accounts::kCheckTokenShape), "CheckToken"},
        {"GET", "/api/v1/auth/refresh_token", T,
         described(accounts::RefreshToken, accounts::kRefreshTokenShape), "RefreshToken"},
        {"POST", "/api/v1/auth/login", N, described(accounts::Login, accounts::kLoginShape),
         "Login", http::Work::kCpu},
        {"POST", "/api/v1/auth/login_with_google", N,
         described(google_sign_in, accounts::kLoginWithGoogleShape), "LoginWithGoogle",
         http::Work::kOutgoing},
        {"POST", "/api/v1/auth/logout", T, described(accounts::LogOut, accounts::kLogOutShape),
         "LogOut"},
        {"POST", "/api/v1/auth/forgot_password", N,
         described(accounts::SendForgotPasswordEmail, accounts::kForgotPasswordShape),
         "SendForgotPasswordEmail", http::Work::kOutgoing},
        {"POST", "/api/v1/auth/register", N, described(registration, accounts::kRegisterShape),
         "CreateUser"},
        {"GET", "/api/v1/users/", C, users.list, "GetAllUsers"},
        {"GET", "/api/v1/users/:id", C, users.read, "GetUserById"},
        {"POST", "/api/v1/users/", C, users.create, "CreateUser"},
        {"PUT", "/api/v1/users/:id", C, users.update, "UpdateUser", http::Work::kCpuShared},
        {"DELETE", "/api/v1/users/:id", C, users.remove, "DeleteUser"},
        {"GET", "/api/v1/akses_level/", C, akses_level.list, "GetAllAksesLevel"},
        {"GET", "/api/v1/akses_level/:id", C, akses_level.read, "GetAksesLevelById"},
        {"POST", "/api/v1/akses_level/", C, akses_level.create, "CreateAksesLevel"},
        {"PUT", "/api/v1/akses_level/:id", C, akses_level.update, "UpdateAksesLevel"},
        {"DELETE", "/api/v1/akses_level/:id", C, akses_level.remove, "DeleteAksesLevel"},
        {"GET", "/api/v1/roles/", C, roles.list, "GetAllRoles"},
        {"GET", "/api/v1/roles/:id", C, roles.read, "GetRolesById"},
        {"POST", "/api/v1/roles/", C, roles.create, "CreateRoles"},
        {"PUT", "/api/v1/roles/:id", C, roles.update, "UpdateRoles"},
        {"DELETE", "/api/v1/roles/:id", C, roles.remove, "DeleteRoles"},
        {"GET", "/api/v1/role_utama/", C, role_utama.list, "GetAllRoleUtama"},
        {"GET", "/api/v1/role_utama/:id", C, role_utama.read, "GetRoleUtamaById"},
        {"POST", "/api/v1/role_utama/", C, role_utama.create, "CreateRoleUtama"},
        {"PUT", "/api/v1/role_utama/:id", C, role_utama.update, "UpdateRoleUtamaById"},
        {"DELETE", "/api/v1/role_utama/:id", C, role_utama.remove, "DeleteRoleUtamaById"},
        {"GET", "/api/v1/prop/", C, prop.list, "GetAllProperties"},
        {"GET", "/api/v1/prop/:id", C, prop.read, "GetPropertiesById"},
        {"POST", "/api/v1/prop/", C, prop.create, "CreateProperties"},
        {"PUT", "/api/v1/prop/:id", C, prop.update, "UpdateProperties"},
        {"DELETE", "/api/v1/prop/:id", C, prop.remove, "DeleteProperties"},
        {"GET", "/api/v1/rooms/", C, rooms.list, "GetAllRooms"},
        {"GET", "/api/v1/rooms/:id", C, rooms.read, "GetRoomById"},
        {"POST", "/api/v1/rooms/", C, rooms.create, "CreateRoom"},
        {"PUT", "/api/v1/rooms/:id", C, rooms.update, "UpdateRoom"},
        {"DELETE", "/api/v1/rooms/:id", C, rooms.remove, "DeleteRoom"},
        {"GET", "/api/v1/pricing/", C, pricing.list, "GetAllPricing"},
        {"GET", "/api/v1/pricing/:id", C, pricing.read, "GetPricingById"},
        {"POST", "/api/v1/pricing/", C, pricing.create, "CreatePricing"},
        {"PUT", "/api/v1/pricing/:id", C, pricing.update, "UpdatePricing"},
        {"DELETE", "/api/v1/pricing/:id", C, pricing.remove, "DeletePricing"},
        {"GET", "/api/v1/gambars/", C, gambars.list, "GetAllGambars"},
        {"GET", "/api/v1/gambars/:id", C, gambars.read, "GetGambarById"},
        {"POST", "/api/v1/gambars/", C, gambars.create, "CreateGambar"},
        {"PUT", "/api/v1/gambars/:id", C, gambars.update, "UpdateGambarById"},
        {"DELETE", "/api/v1/gambars/:id", C, gambars.remove, "DeleteGambar"},
        {"GET", "/api/v1/orders/", C, orders.list, "GetAllOrders"},
        {"GET", "/api/v1/orders/:id", C, orders.read, "GetOrderById"},
        {"POST", "/api/v1/orders/", C, orders.create, "CreateOrder"},
        {"PUT", "/api/v1/orders/:id", C, orders.update, "UpdateOrder"},
        {"DELETE", "/api/v1/orders/:id", C, orders.remove, "DeleteOrder"},
        {"GET", "/api/v1/payments/", C, payments.list, "GetAllPayment"},
        {"GET", "/api/v1/payments/:id", C, payments.read, "GetPaymentById"},
        {"POST", "/api/v1/payments/", C, payments.create, "CreatePayment"},
        {"PUT", "/api/v1/payments/:id", C, payments.update, "UpdatePayment"},
        {"DELETE", "/api/v1/payments/:id", C, payments.remove, "DeletePayment"},
        {"PUT", "/api/v1/payments/pop/:id", C, payments.file, "UploadProofOfPayment"},
        {"GET", "/api/v1/complain/", C, complain.list, "GetAllComplain"},
        {"GET", "/api/v1/complain/:id", C, complain.read, "GetComplainById"},
        {"POST", "/api/v1/complain/", C, complain.create, "CreateComplain"},
        {"PUT", "/api/v1/complain/:id", C, complain.update, "UpdateComplainById"},
        {"DELETE", "/api/v1/complain/:id", C, complain.remove, "DeleteComplainById"},
        {"GET", "/api/v1/room_services/", C, room_services.list, "GetAllRoomServices"},
        {"GET", "/api/v1/room_services/:id", C, room_services.read, "GetRoomServiceById"},
        {"POST", "/api/v1/room_services/", C, room_services.create, "CreateRoomService"},
        {"PUT", "/api/v1/room_services/:id", C, room_services.update, "UpdateRoomService"},
        {"DELETE", "/api/v1/room_services/:id", C, room_services.remove, "DeleteRoomService"},
        {"GET", "/api/v1/room_moves/", C, room_moves.list, "GetAllRoomMoves"},
        {"GET", "/api/v1/room_moves/:id", C, room_moves.read, "GetRoomMoveById"},
        {"POST", "/api/v1/room_moves/", C, room_moves.create, "CreateRoomMove"},
        {"PUT", "/api/v1/room_moves/:id", C, room_moves.update, "UpdateRoomMove"},
        {"DELETE", "/api/v1/room_moves/:id", C, room_moves.remove, "DeleteRoomMove"},
        {"GET", "/api/v1/payment_method/", C, payment_method.list, "GetAllPaymentMethod"},
        {"GET", "/api/v1/payment_method/:id", C, payment_method.read, "GetPaymentMethodById"},
        {"POST", "/api/v1/payment_method/", C, payment_method.create, "CreatePaymentMethod"},
        {"PUT", "/api/v1/payment_method/:id", C, payment_method.update, "UpdatePaymentMethod"},
        {"DELETE", "/api/v1/payment_method/:id", C, payment_method.remove, "DeletePaymentMethod"},
        {"PUT", "/api/v1/payment_method/pmet/:id", C, payment_method.file,
         "UploadImagePaymentMethod"},
        {"GET", "/healthz", N, described(ops::healthz, ops::kHealthzShape), "Healthz",
         http::Work::kInline},
        {"GET", "/readyz", N, described(ops::readyz, ops::kReadyzShape), "Readyz",
         http::Work::kInline},
    };
}

}  // namespace

std::vector<std::string> policy_route_names() {
    std::vector<std::string> names;
    // The rows are built without a policy just to read their names. That gives the same list as
    // with one, since a policy changes only the handlers of registration and Google sign-in, not a
    // name or a guard. The optional metrics and document rows have guard N and so would add
    // nothing.
    for (const auto& row : fixed_rows(nullptr)) {
        if (row.guard == Guard::kLoginRecord) names.emplace_back(row.name);
    }
    return names;
}

void register_routes(http::Router& router, const config::Settings& settings,
                     std::shared_ptr<const accounts::AccessPolicy> policy) {
    router.use(http::request_id());
    router.use(http::request_logger([](std::string_view line) { write_line(std::cout, line); }));
    router.use(http::crash_recovery([](std::string_view line) { write_line(std::cerr, line); }));
    // Checked at start-up (check_settings): a value that does not parse never gets here.
    auto origins = config::parse_allowed_origins(settings.cors_allowed_origins);
    router.use(http::cross_origin(origins ? std::move(*origins) : std::vector<std::string>{}));

    // These routes go to the router directly and not through the table, so the guard selection
    // below does not apply to them and they are not among the rows given to the document.
    register_static_routes(router, settings);

    // fixed_rows needs the policy only to ask for the registration role and access type; the
    // guards made below receive the shared pointer itself.
    std::vector<RouteRow> table = fixed_rows(policy.get());
    // With METRICS_ADDRESS set, /metrics is served there alone (see MetricsListener).
    if (config::parse_enabled_flag(settings.metrics_enabled) && settings.metrics_address.empty()) {
        table.push_back({"GET", "/metrics", N,
                         described(ops::scrape_metrics, ops::kScrapeMetricsShape), "ScrapeMetrics",
                         http::Work::kInline});
    }
    const bool docs = config::parse_enabled_flag(settings.docs_enabled);
    // Created before it has content, because the document's own route needs it while the table is
    // still growing. It is filled by describe at the end, when every row is known.
    auto openapi = std::make_shared<ops::OpenApiSource>();
    if (docs) {
        // Its first request builds the document: CPU work kept off the I/O threads.
        table.push_back({"GET", "/openapi.json", N,
                         described(ops::serve_openapi(openapi), ops::kOpenApiShape),
                         "GetOpenApiDocument", http::Work::kCpu});
        // Looked up once, so the page and its assets are served from the same directory.
        const std::string assets = ops::docs_assets_dir();
        table.push_back({"GET", "/docs", N,
                         described(ops::serve_docs_page(assets), ops::kDocsPageShape),
                         "GetDocsPage", http::Work::kInline});
        table.push_back({"GET", "/docs/:asset", N,
                         described(ops::serve_docs_asset(assets), ops::kDocsAssetShape),
                         "GetDocsAsset", http::Work::kInline});
    }

    // These two guards do not depend on the row, so one of each is made and copied into the
    // chains. A policy guard does depend on the row's name and is made inside the loop.
    const http::Handler token_guard = accounts::TokenAuthMiddleware();
    const http::Handler login_guard = accounts::CheckTokenAuthMiddleware();
    // Judges the token from the request's head alone. It does not replace the guard in the chain,
    // which still runs with whatever further checks it makes.
    const http::HeadCheck token_in_head = [](const http::Request& request) {
        return static_cast<bool>(accounts::TokenValid(request));
    };
    // For example, with a policy, the row GetAllUsers becomes the chain {policy guard for
    // "GetAllUsers", users.list} with a head check, while Healthz becomes {healthz} with none.
    for (const auto& row : table) {
        std::vector<http::Handler> chain;
        // The guard has to be pushed before the handler, as it stands in front of it in the chain.
        // At most one of these two conditions holds for a row.
        if (row.guard == Guard::kToken) chain.push_back(token_guard);
        if (row.guard == Guard::kLoginRecord)
            chain.push_back(policy ? accounts::policy_guard(policy, row.name) : login_guard);
        chain.push_back(row.handler);
        // A route's uploads name the pool for outgoing calls themselves; its other blocking
        // steps run on the pool its row names.
        http::RouteOptions options{
            .name = row.name, .work = row.work, .takes_file = api::takes_file(row.handler)};
        // Every guard verifies the token first: without a valid one the body is never read.
        if (row.guard != Guard::kNone) options.head_check = token_in_head;
        // One slot for each step of the chain, matched by position, so this must come after the
        // last push and before the chain is moved away. The handler was pushed last and owns the
        // last slot; a guard's slot stays empty. LogOut has a guard and a handler, so it gets two
        // slots and only the second is assigned.
        options.awaiting.resize(chain.size());
        // Still empty when the handler has no awaiting form.
        options.awaiting.back() = api::awaiting_form(row.handler);
        router.add(row.method, row.path, std::move(chain), std::move(options));
    }
    // The loop only copied from the rows, so the table is still whole here and includes the
    // document's own routes.
    if (docs) openapi->describe(table, settings.client_origin);
}

}  // namespace lw::app
