// Google sign-in with GOOGLE_CLIENT_ID set: ID tokens checked against keys served by a local
// stand-in for Google's key endpoint.
#include <ctime>
#include <thread>

#include "accounts/google_id_token.hpp"
#include "accounts_fixture.hpp"
#include "doubles/google_keys_double.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Serves both as the service's configured client and as the default audience in claims(), so a
// token is meant for this client unless a test says otherwise.
constexpr const char* kClientId = "client-1.apps.example";

}  // namespace

// Runs a second service beside the one AccountsTest starts. This one has a client id and takes its
// keys from the local double, so a test can sign tokens, rotate keys and count fetches. The base
// service stays without a client id, which the start-up warning test relies on.
class GoogleIdTokens : public AccountsTest {
  protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before another service is started.
        if (IsSkipped() || HasFatalFailure()) return;
        google = start_service({{"GOOGLE_CLIENT_ID", kClientId}, {"GOOGLE_JWKS_URL", keys.url()}});
    }

    // Builds the token payload. exp_offset is in seconds from now, so 600 gives a token good for
    // ten minutes and -5 one that has already expired. The email is derived from sub in the same
    // way as in sign_in(), so the two agree when the same account is used.
    static std::string claims(const std::string& sub, std::int64_t exp_offset = 600,
                              const std::string& aud = kClientId,
                              const std::string& iss = "https://accounts.google.com") {
        return nlohmann::json{{"iss", iss},
                              {"aud", aud},
                              {"sub", sub},
                              {"email", sub + "@mail.test"},
                              {"exp", unix_now() + exp_offset}}
            .dump();
    }

    // An absent id_token leaves the member out of the body, while an empty string sends it empty.
    // The two are separate cases in the tests.
    Answer sign_in(const std::string& uid, const std::optional<std::string>& id_token) {
        nlohmann::json body = {{"google_uid", uid},
                               {"name", "Gina"},
                               {"photo", "http://pic/" + uid},
                               {"email", uid + "@mail.test"}};
        if (id_token) body["id_token"] = *id_token;
        return send(google.port, "POST", "/api/v1/auth/login_with_google", body.dump());
    }

    // Declared before google so that it is destroyed after it, which keeps the key endpoint there
    // for as long as the service holds its address.
    doubles::GoogleKeysDouble keys{"key-1"};
    Service google;
};

namespace {

// Keeps the header and payload of token and takes the signature of donor: a.b.c with d.e.f gives
// a.b.f. Both arguments need at least one dot.
std::string swap_signature(const std::string& token, const std::string& donor) {
    return token.substr(0, token.rfind('.')) + donor.substr(donor.rfind('.'));
}

}  // namespace

TEST_P(GoogleIdTokens, OnlyGoogleSignedTokensForThisClientAndAccountSignIn) {
    // Compared byte for byte with the whole reply, so every 401 looks the same whichever check
    // failed.
    const std::string refusal =
        R"({"meta":{"code":401,"status":"Error","message":"You are not authorized to access this resource.","is_paginated":false},"pagination":null,"data":null})";
    // Reused further down: cut short for the two-part case, accepted once the keys are fetched,
    // and refused after the rotation.
    const std::string valid = keys.sign(claims("g-1"), "key-1");
    // Each case spoils one thing in a token for g-1. The algorithm name is matched exactly, so
    // rs256 is refused where RS256 passes, and "other account" is a properly signed token whose
    // sub is g-2 while the body says g-1.
    struct Refused {
        std::string name;
        std::optional<std::string> token;
        int status;
    } before_any_fetch[] = {
        {"missing", std::nullopt, 400},
        {"empty", "", 400},
        {"malformed", "not-a-token", 401},
        {"two parts", valid.substr(0, valid.rfind('.')), 401},
        {"alg none", doubles::unsigned_token(R"({"alg":"none","kid":"key-1"})", claims("g-1")),
         401},
        {"HS256", doubles::unsigned_token(R"({"alg":"HS256","kid":"key-1"})", claims("g-1")), 401},
        {"RS256 named otherwise", keys.sign(claims("g-1"), "key-1", "rs256"), 401},
        {"no kid", doubles::unsigned_token(R"({"alg":"RS256"})", claims("g-1")), 401},
        {"other client", keys.sign(claims("g-1", 600, "client-2"), "key-1"), 401},
        {"other issuer", keys.sign(claims("g-1", 600, kClientId, "https://evil.test"), "key-1"),
         401},
        {"expired", keys.sign(claims("g-1", -5), "key-1"), 401},
        {"other account", keys.sign(claims("g-2"), "key-1"), 401},
    };
    // A missing or empty token is a badly formed request and gets 400. A token that is present but
    // not acceptable gets 401.
    for (const auto& c : before_any_fetch) {
        auto a = sign_in("g-1", c.token);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.raw;
        if (c.status == 401) {
            EXPECT_EQ(a.raw, refusal) << c.name;
        } else {
            EXPECT_EQ(message(a), "Invalid format") << c.name;
        }
    }
    // No fetch at all means that format, algorithm, key id, audience, issuer, expiry and account
    // are checked before any key is asked for. Moving one of these checks behind the key lookup
    // would break this count.
    EXPECT_EQ(keys.fetches(), 0u);
    EXPECT_EQ(count("users"), 0);

    // One fetch serves both sign-ins; both accepted issuer spellings pass.
    EXPECT_EQ(sign_in("g-1", valid).status, 200);
    // The issuer without its scheme. The key set fetched for the first sign-in already holds
    // key-1, so the fetch count stays at 1.
    auto plain_issuer = keys.sign(claims("g-3", 600, kClientId, "accounts.google.com"), "key-1");
    EXPECT_EQ(sign_in("g-3", plain_issuer).status, 200);
    EXPECT_EQ(keys.fetches(), 1u);

    // A rotated key is fetched once...
    keys.rotate("key-2");
    // The cached set holds only key-1, so the unknown id key-2 leads to a fetch and the count goes
    // from 1 to 2.
    auto rotated = keys.sign(claims("g-1"), "key-2");
    EXPECT_EQ(sign_in("g-1", rotated).status, 200);
    EXPECT_EQ(keys.fetches(), 2u);
    // ...and within the minute an unknown key id is refused without another fetch.
    EXPECT_EQ(sign_in("g-1", keys.sign(claims("g-1"), "key-unpublished")).raw, refusal);
    EXPECT_EQ(sign_in("g-1", valid).raw, refusal);  // key-1 left with its set
    // The header names key-2, which is cached, but the signature was made with another key. The
    // lookup therefore succeeds and it is the signature check that has to refuse.
    auto forged = swap_signature(rotated, keys.sign(claims("g-1"), "key-unpublished"));
    EXPECT_EQ(sign_in("g-1", forged).raw, refusal);
    // The same header and payload again, now with a signature that key-1 made over a different
    // token.
    EXPECT_EQ(sign_in("g-1", swap_signature(rotated, plain_issuer)).raw, refusal);
    EXPECT_EQ(keys.fetches(), 2u);
    // Three sign-ins succeeded, two of them for g-1, so there are two users: g-1 and g-3. The
    // refused ones added none.
    EXPECT_EQ(count("users"), 2);
}

// A valid token for one's own Google account must not claim somebody else's address, and an
// address Google does not vouch for is not stored as verified.
TEST_P(GoogleIdTokens, TheAddressIsTheOneTheTokenNames) {
    const std::string refusal =
        R"({"meta":{"code":401,"status":"Error","message":"You are not authorized to access this resource.","is_paginated":false},"pagination":null,"data":null})";
    // stored_email and stored_verified are read only for cases that expect 200. The text "true"
    // counts as verified, addresses are compared without regard to case, and the spelling stored
    // is the token's. With no address in the token, the body's address is stored but marked 0.
    struct Case {
        std::string uid;
        std::optional<std::string> email_claim;
        nlohmann::json verified_claim;  // null: no such claim
        std::string body_email;
        int status;
        std::string stored_email;
        int stored_verified;
    } cases[] = {
        {"verified", "g-10@mail.test", true, "g-10@mail.test", 200, "g-10@mail.test", 1},
        {"verified as text, other case", "g-11@mail.test", "true", "G-11@Mail.TEST", 200,
         "g-11@mail.test", 1},
        {"not verified", "g-12@mail.test", false, "g-12@mail.test", 200, "g-12@mail.test", 0},
        {"verified claim missing", "g-13@mail.test", nullptr, "g-13@mail.test", 200,
         "g-13@mail.test", 0},
        {"no address in the token", std::nullopt, nullptr, "g-14@mail.test", 200, "g-14@mail.test",
         0},
        {"another person's address", "g-15@mail.test", true, "victim@mail.test", 401, "", 0},
        {"another address, unverified", "g-16@mail.test", false, "victim@mail.test", 401, "", 0},
    };
    for (const auto& c : cases) {
        const std::string& uid = c.uid;  // the case's name serves as its Google account
        // Starts from the usual claims and drops the email, so that a case without email_claim
        // yields a token with no address at all.
        auto claims_json = nlohmann::json::parse(claims(uid));
        claims_json.erase("email");
        if (c.email_claim) claims_json["email"] = *c.email_claim;
        if (!c.verified_claim.is_null()) claims_json["email_verified"] = c.verified_claim;
        nlohmann::json body = {{"google_uid", uid},
                               {"name", "Gina"},
                               {"photo", "http://pic/" + uid},
                               {"email", c.body_email},
                               {"id_token", keys.sign(claims_json.dump(), "key-1")}};
        auto a = send(google.port, "POST", "/api/v1/auth/login_with_google", body.dump());
        ASSERT_EQ(a.status, c.status) << uid << " " << a.raw;
        if (c.status != 200) {
            EXPECT_EQ(a.raw, refusal) << uid;
            // A refused sign-in carries no user, so the checks on stored values do not apply.
            continue;
        }
        EXPECT_EQ(a.body["data"]["user"]["email"], c.stored_email) << uid;
        EXPECT_EQ(a.body["data"]["user"]["email_verified"], c.stored_verified) << uid;
    }
    // Seven cases less the two refused ones leave five users.
    EXPECT_EQ(count("users"), 5);
    // Asks the database directly, because an address taken over by a refused sign-in would not
    // show in its reply.
    auto victim = db->run({"SELECT count(*) FROM users WHERE email = ?",
                           {store::Value{std::string("victim@mail.test")}}});
    ASSERT_TRUE(victim.ok());
    EXPECT_EQ(store::cell_int(victim->rows[0][0]), 0);
}

TEST_P(GoogleIdTokens, ARotatedKeyIsFetchedWhenTheCachedSetExpires) {
    // One second is the lifetime of the first key set only. The header is changed before the
    // second fetch, so the set with key-2 outlives the rest of the test.
    keys.set_cache_control("no-transform, max-age=1");
    EXPECT_EQ(sign_in("g-1", keys.sign(claims("g-1"), "key-1")).status, 200);
    keys.rotate("key-2");
    keys.set_cache_control("");  // no max-age: an hour
    // The service runs in its own process on the real clock, so the test has to wait out the
    // one-second lifetime, with 100 ms to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(sign_in("g-1", keys.sign(claims("g-1"), "key-2")).status, 200);
    // Answered from the set fetched just before, which keeps the count at 2.
    EXPECT_EQ(sign_in("g-1", keys.sign(claims("g-1"), "key-2")).status, 200);
    EXPECT_EQ(keys.fetches(), 2u);
    // The old key is gone with the set it came in.
    EXPECT_EQ(sign_in("g-1", keys.sign(claims("g-1"), "key-1")).status, 401);
}

TEST_P(GoogleIdTokens, UnreachableKeysAreReportedAndStartUpWarnsWithoutAClientId) {
    // Nothing listens on this port, so the connection for the keys fails and no key server has to
    // be simulated.
    int closed = free_port();
    auto cut_off =
        start_service({{"GOOGLE_CLIENT_ID", kClientId},
                       {"GOOGLE_JWKS_URL", "http://127.0.0.1:" + std::to_string(closed)}});
    nlohmann::json body = {{"google_uid", "g-1"},
                           {"name", "Gina"},
                           {"photo", "p"},
                           {"email", "g@mail.test"},
                           {"id_token", keys.sign(claims("g-1"), "key-1")}};
    auto a = send(cut_off.port, "POST", "/api/v1/auth/login_with_google", body.dump());
    EXPECT_EQ(a.status, 400);
    // rfind with position 0 tests for a prefix. What follows it is the transport's own message and
    // is left unchecked.
    EXPECT_EQ(message(a).rfind("could not fetch Google keys: ", 0), 0u) << a.raw;
    EXPECT_EQ(count("users"), 0);

    const std::string warning = "Warning: GOOGLE_CLIENT_ID is empty";
    // The base service has no client id and must warn, while google has one and must not. Checking
    // both shows that the warning depends on the setting.
    EXPECT_NE(service->out().find(warning), std::string::npos) << service->out();
    EXPECT_EQ(google.process->out().find(warning), std::string::npos);
}

namespace {

// The cache itself, against the double, on a clock the test moves.
struct KeyCacheClock {
    // Moves only when a test adds to it, so cache lifetimes and pauses can be crossed without
    // waiting.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    accounts::GoogleKeyCache::Clock source() {
        // The returned function reads this object each time it is called, so the object must stay
        // in place and outlive the cache. The tests declare the clock before the cache for that
        // reason.
        return [this] { return now; };
    }
};

using Lookup = accounts::GoogleKeyCache::Lookup;

// Callers that all ask while the double holds its answer; their lookups once it is let go.
std::vector<Lookup> lookups_during_one_fetch(doubles::GoogleKeysDouble& keys,
                                             accounts::GoogleKeyCache& cache, bool let_go) {
    // The answer is held before any caller starts, so that the first fetch is sure to be still
    // open when the others arrive.
    keys.hold();
    // Starts as kUnknown, which no case expects, so a slot that was never written cannot pass. The
    // vector has its full size before the threads start, and each thread writes only its own
    // element, so neither a lock nor care about reallocation is needed.
    std::vector<Lookup> lookups(8, Lookup::kUnknown);
    std::vector<std::thread> callers;
    for (auto& lookup : lookups)
        callers.emplace_back([&cache, &lookup] { lookup = cache.key("key-1").lookup; });
    // Give every caller time to queue behind the first fetch; one that comes later still
    // must not fetch again.
    while (keys.fetches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above ends once the double has seen the first request. This pause gives the other
    // callers time to reach the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Without the release the callers can come back only through the cache's own time limit, so a
    // cache used with let_go false needs a short one.
    if (let_go) keys.release();
    for (auto& caller : callers) caller.join();
    // In the hanging case this lets go of the held answer after all callers have returned.
    keys.release();
    return lookups;
}

}  // namespace

TEST(GoogleKeyCache, CallersDuringOneFetchShareIt) {
    struct Case {
        const char* what;
        int status;
        bool let_go;  // false: the fetch runs into its time limit
        Lookup lookup;
    } cases[] = {
        {"keys served", 200, true, Lookup::kFound},
        {"key server fails", 503, true, Lookup::kUnavailable},
        {"key server hangs", 200, false, Lookup::kUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new double and a new cache for each case, so that the fetch count starts at 0 and no
        // remembered failure carries over.
        doubles::GoogleKeysDouble keys{"key-1"};
        keys.answer_with(c.status);
        // The hanging case needs the limit to strike, so it gets one second. The others get 30
        // seconds, well beyond the time the answer is held.
        accounts::GoogleKeyCache cache(keys.url(), std::chrono::steady_clock::now,
                                       std::chrono::seconds(c.let_go ? 30 : 1));
        for (Lookup lookup : lookups_during_one_fetch(keys, cache, c.let_go))
            EXPECT_EQ(lookup, c.lookup);
        // Eight callers and one fetch, also when the fetch fails: the failure is shared just as
        // the keys are.
        EXPECT_EQ(keys.fetches(), 1u);
    }
}

TEST(GoogleKeyCache, AFailedFetchIsRememberedForHalfAMinute) {
    doubles::GoogleKeysDouble keys{"key-1"};
    keys.answer_with(500);
    KeyCacheClock clock;
    accounts::GoogleKeyCache cache(keys.url(), clock.source());
    // advance is added to the clock before the step, and fetches is the running total. The first
    // failure is at 0 s; at 29 s the cache still waits, and at 31 s it fetches and fails again. At
    // 60 s only 29 s have passed since that second failure, so there is no third fetch yet.
    struct Step {
        const char* what;
        std::chrono::seconds advance;
        std::size_t fetches;
        Lookup lookup;
    } steps[] = {
        {"first ask", std::chrono::seconds(0), 1, Lookup::kUnavailable},
        {"at once again", std::chrono::seconds(0), 1, Lookup::kUnavailable},
        {"just inside the pause", std::chrono::seconds(29), 1, Lookup::kUnavailable},
        {"after the pause", std::chrono::seconds(2), 2, Lookup::kUnavailable},
        {"the pause starts anew", std::chrono::seconds(29), 2, Lookup::kUnavailable},
    };
    for (const auto& s : steps) {
        clock.now += s.advance;
        auto answer = cache.key("key-1");
        EXPECT_EQ(answer.lookup, s.lookup) << s.what;
        // The error text is remembered with the failure, so callers during the pause get the same
        // reason as the one whose fetch failed.
        EXPECT_EQ(answer.error, "could not fetch Google keys: the key server answered 500")
            << s.what;
        EXPECT_EQ(keys.fetches(), s.fetches) << s.what;
    }
    keys.answer_with(200);
    // Now 31 s after the second failure, so the cache asks once more and finds the key server well
    // again.
    clock.now += std::chrono::seconds(2);
    EXPECT_EQ(cache.key("key-1").lookup, Lookup::kFound);
    EXPECT_EQ(keys.fetches(), 3u);
}

TEST(GoogleKeyCache, TheLastGoodKeysVerifyWhileARefetchFails) {
    doubles::GoogleKeysDouble keys{"key-1"};
    keys.set_cache_control("max-age=60");
    KeyCacheClock clock;
    accounts::GoogleKeyCache cache(keys.url(), clock.source());
    // The expiry comes from the real time, not from the test's clock. Moving that clock by minutes
    // ages the cached keys but not the tokens.
    auto token = [&](const std::string& kid) {
        return keys.sign(nlohmann::json{{"iss", "https://accounts.google.com"},
                                        {"aud", kClientId},
                                        {"sub", "g-1"},
                                        {"exp", std::time(nullptr) + 600}}
                             .dump(),
                         kid);
    };
    // Signs a new token at every call and runs the full check on it, so a verdict shows what the
    // cached keys can still verify and not just that a lookup succeeded.
    auto verdict = [&](const std::string& kid) {
        return accounts::verify_google_id_token(token(kid), kClientId, "g-1", cache).verdict;
    };
    ASSERT_EQ(verdict("key-1"), accounts::IdTokenVerdict::kValid);
    EXPECT_EQ(keys.fetches(), 1u);

    keys.answer_with(503);
    clock.now += std::chrono::seconds(61);  // past max-age: a refetch, which fails
    EXPECT_EQ(verdict("key-1"), accounts::IdTokenVerdict::kValid);
    EXPECT_EQ(keys.fetches(), 2u);
    // A key the stale set lacks cannot be checked, and the key server is left alone.
    EXPECT_EQ(verdict("key-2"), accounts::IdTokenVerdict::kKeysUnavailable);
    // An unknown key id must not cost the stale set its place: key-1 still verifies after key-2
    // could not be checked.
    EXPECT_EQ(verdict("key-1"), accounts::IdTokenVerdict::kValid);
    EXPECT_EQ(keys.fetches(), 2u);

    // Once the key server answers again, its set replaces the stale one.
    keys.rotate("key-2");
    keys.answer_with(200);
    // The failed refetch was at 61 s, so at 92 s its half-minute pause is over and the next lookup
    // may fetch again.
    clock.now += std::chrono::seconds(31);
    EXPECT_EQ(verdict("key-2"), accounts::IdTokenVerdict::kValid);
    EXPECT_EQ(keys.fetches(), 3u);
}

// The checks happen before the database is touched, so one backend is enough.
INSTANTIATE_TEST_SUITE_P(Backends, GoogleIdTokens, ::testing::Values("sqlite"), backend_name);
