// Password reset by mail over HTTP on each backend, against the mail-service double.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "accounts/password_reset.hpp"
#include "accounts_fixture.hpp"
#include "api/binding.hpp"
#include "doubles/mail_double.hpp"
#include "http/body.hpp"
#include "http/envelope.hpp"
#include "util/percent_encoding.hpp"
#include "util/time.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Asks for resets over HTTP and follows the code from the database into the mail. A request looks
// the user up, stores a new code and then mails a link whose token holds the code and an expiry,
// so the tests compare the code in the link with the stored one. Because storing comes first, a
// failed mail leaves a new code behind, while a failed look-up or commit leaves neither code nor
// mail. The double keeps its requests for the whole test, so counts add up across cases. Tests
// with other settings start their own service.
const std::string kPath = "/api/v1/auth/forgot_password";
const std::string kMailKey = "mail-key-123";
const std::string kLinkPrefix = "http://app/reset_password/";
const std::string kForm = "application/x-www-form-urlencoded";
// The boundary B has to match the --B lines that part and multipart write.
const std::string kMultipart = "multipart/form-data; boundary=B";
const std::string kSuccessText = "Reset password berhasil, Silahkan cek email anda";

std::string part(const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) body += part(name, value);
    return body + "--B--\r\n";
}

std::string json_email(const std::string& email) {
    return nlohmann::json{{"email", email}}.dump();
}

// fields_of fills the members by position, so their order has to stay as it is there.
struct MailFields {
    std::string first_name, subject, to, url;
};

// The four fields as the service reads them back, by the request's Content-Type.
MailFields fields_of(const http::Request& mail) {
    MailFields f;
    if (mail.media_type() == "application/json") {
        auto body = nlohmann::json::parse(mail.body);
        f = {body["first_name"], body["subject"], body["to"], body["url"]};
    } else {
        auto form = http::parse_query(mail.body);
        // A field missing from a form reads as ?, which matches none of the expected values; in
        // the JSON branch a missing field makes the conversion to a string throw.
        auto get = [&](const char* key) { return std::string(form.first(key).value_or("?")); };
        f = {get("first_name"), get("subject"), get("to"), get("url")};
    }
    return f;
}

}  // namespace

class PasswordReset : public AccountsTest {
  protected:
    doubles::MailDouble mail;

    Env extra_env() const override {
        return {{"MAIL_URL", mail.url()}, {"MAIL_API_KEY", kMailKey}};
    }

    // The settings of the fixture's service, changed by `changes`.
    Service start_mailing_service(Env changes) {
        // emplace leaves a setting that `changes` already carries, so a caller's own mail settings
        // win over these.
        changes.emplace("MAIL_URL", mail.url());
        changes.emplace("MAIL_API_KEY", kMailKey);
        return start_service(changes);
    }

    // The user gets neither a password nor a role, which a reset does not need. A failed insert is
    // recorded and gives 0.
    std::uint64_t add_named_user(const std::string& email, const std::string& nama) {
        store::UserTables user;
        user.email = email;
        user.nama = nama;
        auto inserted = accounts::InsertUser(user);
        EXPECT_TRUE(inserted.ok()) << inserted.error();
        return inserted.ok() ? inserted->id : 0;
    }

    Answer forgot(const std::string& body, const std::string& content_type = "application/json") {
        return open_call("POST", kPath, body, content_type);
    }

    // The user has to exist, as the result is used without a check. Soft-deleted users are found
    // here as well.
    std::string stored_code(std::uint64_t id) {
        return accounts::GetUserById(id)->verification_code_password;
    }

    // Plants a known code so that a test can tell a new one was stored. The tests tell by length,
    // so a planted code must not be kResetCodeLength long. A failing ASSERT leaves this helper,
    // not the test that called it.
    void store_code(std::uint64_t id, const std::string& code) {
        ASSERT_TRUE(db->run({"UPDATE users SET verification_code_password = ? WHERE id = ?",
                             {store::Value{code}, store::Value{id}}})
                        .ok());
    }

    // The code inside a mailed link, after checking the link's shape and expiry.
    static std::string code_in_link(const std::string& url, std::int64_t sent_after) {
        EXPECT_TRUE(url.starts_with(kLinkPrefix)) << url;
        // The min keeps substr from throwing when the link is shorter than the prefix, since the
        // EXPECT above does not stop the check.
        std::string token = url.substr(std::min(url.size(), kLinkPrefix.size()));
        EXPECT_EQ(token.size(), 44u) << token;
        auto decoded = accounts::Decode(token);
        EXPECT_TRUE(decoded.ok()) << decoded.error();
        if (!decoded) return "";
        // The token decodes to the code, a bar and the expiry in Unix seconds, so the bar's
        // position is also the code's length.
        std::size_t bar = decoded->find('|');
        EXPECT_EQ(bar, accounts::kResetCodeLength) << *decoded;
        std::int64_t expiry = std::stoll(decoded->substr(bar + 1));
        // The link lasts a day, 86,400 s, counted from a moment between two clock readings: with
        // sent_after 1000, a request handled at 1001 and a check at 1002, the expiry 87401 lies
        // within 87400 and 87402.
        EXPECT_GE(expiry, sent_after + 86'400);
        EXPECT_LE(expiry, unix_now() + 86'400);
        return decoded->substr(0, bar);
    }

    static void expect_error(const Answer& a, const std::string& text) {
        EXPECT_EQ(a.status, 400) << a.raw;
        EXPECT_EQ(a.raw, http::envelope_json(400, "Error", text, false, "null", "null"));
    }
};

TEST_P(PasswordReset, AJsonRequestMailsTheLinkAsJson) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti + Budi & Co");
    std::int64_t before = unix_now();
    // The name and id in the body must have no effect: the mail below greets the user by the
    // stored name.
    auto a = forgot(R"({"email":"siti@mail.test","nama":"not used","id":7})");
    EXPECT_EQ(a.raw, http::envelope_json(200, "Success", kSuccessText, true, "null", "null"));

    auto sent = mail.requests();
    ASSERT_EQ(sent.size(), 1u);
    const http::Request& m = sent[0];
    EXPECT_EQ(m.method, "POST");
    EXPECT_EQ(m.path, doubles::MailDouble::kPath);
    auto key = std::find_if(m.headers.begin(), m.headers.end(),
                            [](const http::Header& h) { return h.name == "Api-Key"; });
    ASSERT_NE(key, m.headers.end());
    EXPECT_EQ(key->value, kMailKey);
    EXPECT_EQ(m.header("Content-Type").value_or(""), "application/json");
    // The four keys are in alphabetical order too, so plain json, which sorts, would pass whatever
    // order was sent; ordered_json keeps the order of the text.
    auto body = nlohmann::ordered_json::parse(m.body);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"first_name", "subject", "to", "url"}));
    MailFields f = fields_of(m);
    EXPECT_EQ(f.first_name, "Siti + Budi & Co");
    EXPECT_EQ(f.subject, "Reset Password");
    EXPECT_EQ(f.to, "siti@mail.test");
    EXPECT_EQ(code_in_link(f.url, before), stored_code(id));
}

TEST_P(PasswordReset, TheFormFieldFormatChoosesTheMailEncoding) {
    // The plus and the ampersand in the name show whether a form mail is escaped: unescaped, the
    // plus would read as a space and the ampersand would end the field.
    std::uint64_t id = add_named_user("siti@mail.test", "Siti + Budi & Co");
    const std::string email = "siti@mail.test";
    // content_type is how the request comes in and mail_type how the mail must go out. The format
    // is taken from forms alone: a JSON body that names form still gets a JSON mail, as does a
    // form without a format.
    struct Case {
        const char* name;
        std::string body, content_type, mail_type;
    } cases[] = {
        {"url-encoded form", "email=siti%40mail.test&format=form", kForm, kForm},
        {"multipart form", multipart({{"email", email}, {"format", "form"}}), kMultipart, kForm},
        {"url-encoded json", "email=siti%40mail.test&format=json", kForm, "application/json"},
        {"multipart json", multipart({{"email", email}, {"format", "json"}}), kMultipart,
         "application/json"},
        {"url-encoded, no format", "email=siti%40mail.test", kForm, "application/json"},
        {"json body names form", R"({"email":"siti@mail.test","format":"form"})",
         "application/json", "application/json"},
    };
    std::size_t mails = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t before = unix_now();
        auto a = forgot(c.body, c.content_type);
        EXPECT_EQ(a.status, 200) << a.raw;
        auto sent = mail.requests();
        // Each case adds one mail. Its code has to be compared within the pass, as the next
        // request replaces the stored one.
        ASSERT_EQ(sent.size(), ++mails);
        const http::Request& m = sent.back();
        EXPECT_EQ(m.header("Content-Type").value_or(""), c.mail_type);
        EXPECT_EQ(m.header("Api-Key").value_or(""), kMailKey);
        MailFields f = fields_of(m);
        EXPECT_EQ(f.first_name, "Siti + Budi & Co");
        EXPECT_EQ(f.subject, "Reset Password");
        EXPECT_EQ(f.to, email);
        EXPECT_EQ(code_in_link(f.url, before), stored_code(id));
    }
}

TEST_P(PasswordReset, AnUnsupportedFormatAnswersAfterTheCodeIsStored) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    // The names are matched with their case, so JSON and Form are refused as xml is.
    for (const std::string format : {"JSON", "xml", "Form"}) {
        store_code(id, "earlier-code");
        auto a = forgot("email=siti%40mail.test&format=" + format, kForm);
        expect_error(a, "unsupported format: " + format);
        // The planted code has 12 characters; finding one of the reset length shows that the 400
        // came after the new code was saved.
        std::string code = stored_code(id);
        EXPECT_EQ(code.size(), accounts::kResetCodeLength) << format << ": " << code;
    }
    EXPECT_TRUE(mail.requests().empty());
}

TEST_P(PasswordReset, AnyStatusButOkIsAFailureAndTheCodeStaysStored) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    std::size_t mails = 0;
    for (int status : {202, 500, 302, 301}) {
        mail.answer_with(status);
        std::int64_t before = unix_now();
        auto a = forgot(json_email("siti@mail.test"));
        expect_error(a, "bad response status code: " + std::to_string(status));
        // One POST, and no redirect followed.
        auto sent = mail.requests();
        ASSERT_EQ(sent.size(), ++mails) << status;
        EXPECT_EQ(sent.back().method, "POST");
        EXPECT_EQ(code_in_link(fields_of(sent.back()).url, before), stored_code(id)) << status;
    }
}

TEST_P(PasswordReset, RefusedRequestsStoreAndSendNothing) {
    std::uint64_t live = add_named_user("siti@mail.test", "Siti");
    std::uint64_t gone = add_named_user("gone@mail.test", "Gone");
    ASSERT_TRUE(db->run({"UPDATE users SET deleted_at = ? WHERE id = ?",
                         {store::Value{now()}, store::Value{gone}}})
                    .ok());
    // The texts come from the readers the endpoint uses.
    auto reader_text = [](const std::string& body) {
        // error() is read without a check, so this works for bodies the reader refuses.
        http::Request request;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        store::UserTables user;
        return api::bind_request(user, request).error();
    };
    // One body lacks its closing brace and another gives the e-mail as a number; both fail in the
    // reader. A soft-deleted address gets the same answer as an unknown one.
    struct Case {
        std::string body, content_type, text;
    } cases[] = {
        {json_email("nobody@mail.test"), "application/json", "Data tidak ditemukan"},
        {json_email("gone@mail.test"), "application/json", "Data tidak ditemukan"},
        {json_email(""), "application/json", "Data tidak ditemukan"},
        {"email=gone%40mail.test&format=form", kForm, "Data tidak ditemukan"},
        {R"({"email":"siti@mail.test")", "application/json",
         reader_text(R"({"email":"siti@mail.test")")},
        {R"({"email":5})", "application/json", reader_text(R"({"email":5})")},
        {"", "application/json", "EOF"},
    };
    for (const auto& c : cases) expect_error(forgot(c.body, c.content_type), c.text);
    EXPECT_TRUE(mail.requests().empty());
    for (std::uint64_t id : {live, gone}) {
        auto user = accounts::GetUserById(id);
        EXPECT_EQ(user->verification_code_password, "") << id;
        EXPECT_FALSE(user->verification_token_date_pass.has_value()) << id;
    }
}

TEST_P(PasswordReset, EachRequestStoresANewCodeAndTheStoredOneIsTheLastMailed) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    std::int64_t before = unix_now();
    ASSERT_EQ(forgot(json_email("siti@mail.test")).status, 200);
    ASSERT_EQ(forgot(json_email("siti@mail.test")).status, 200);
    auto sent = mail.requests();
    ASSERT_EQ(sent.size(), 2u);
    std::string first = code_in_link(fields_of(sent[0]).url, before);
    std::string second = code_in_link(fields_of(sent[1]).url, before);
    EXPECT_NE(first, second);
    EXPECT_EQ(stored_code(id), second);
}

TEST_P(PasswordReset, TheUserDetailShowsTheRequestTimeButNeverTheCode) {
    add_user("caller@mail.test", "x", 0);  // id 1, whose login the fixture's token names
    // The detail shows users with a role.
    std::uint64_t id = add_user("siti@mail.test", "rahasia", add_role("Admin"));
    auto requested_at = std::chrono::system_clock::now();
    ASSERT_EQ(forgot(json_email("siti@mail.test")).status, 200);
    std::string code = stored_code(id);
    // An empty code would be found at position 0 of any text, so the search below needs a real
    // one.
    ASSERT_EQ(code.size(), accounts::kResetCodeLength);
    auto detail = call("GET", "/api/v1/users/" + std::to_string(id));
    ASSERT_EQ(detail.status, 200) << detail.raw;
    // Searching the raw answer also finds the code under another key or inside another value.
    EXPECT_EQ(detail.raw.find(code), std::string::npos);
    EXPECT_FALSE(detail.body["data"].contains("verification_code_password"));
    auto at =
        parse_timestamp(detail.body["data"]["verification_token_date_pass"].get<std::string>());
    ASSERT_TRUE(at.has_value());
    EXPECT_LT(std::chrono::abs(*at - requested_at), std::chrono::seconds(30));
}

TEST_P(PasswordReset, TransportFailuresAnswerCurlsText) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    struct Case {
        const char* name;
        Env changes;
        CURLcode code;
    } cases[] = {
        {"no MAIL_URL", {{"MAIL_URL", ""}}, CURLE_URL_MALFORMAT},
        {"closed port",
         {{"MAIL_URL", "http://127.0.0.1:" + std::to_string(free_port()) + "/send"}},
         CURLE_COULDNT_CONNECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_code(id, "earlier-code");
        auto service = start_service(c.changes);
        auto a = send(service.port, "POST", kPath, json_email("siti@mail.test"));
        EXPECT_EQ(a.status, 400) << a.raw;
        EXPECT_TRUE(message(a).starts_with(curl_easy_strerror(c.code))) << message(a);
        EXPECT_EQ(stored_code(id).size(), accounts::kResetCodeLength);
    }
    EXPECT_TRUE(mail.requests().empty());
}

TEST_P(PasswordReset, AStalledMailServiceIsGivenUpAtMailTimeout) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    mail.stall();
    auto service = start_mailing_service({{"MAIL_TIMEOUT", "2"}});
    auto started = std::chrono::steady_clock::now();
    auto a = send(service.port, "POST", kPath, json_email("siti@mail.test"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_TRUE(message(a).starts_with(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))) << message(a);
    // A little under the 2 s timeout, to allow for rounding in timers.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(20));  // not the default half minute
    EXPECT_EQ(mail.requests().size(), 1u);
    EXPECT_EQ(stored_code(id).size(), accounts::kResetCodeLength);
}

// A mail waiting on a stalled service holds the one thread for outgoing calls and nothing
// else: the health check, a guarded read, a token check and a password sign-in answer meanwhile.
TEST_P(PasswordReset, AStalledMailHoldsOnlyTheThreadForOutgoingCalls) {
    add_named_user("siti@mail.test", "Siti");
    add_user("budi@mail.test", "secret", add_role("Guest"));
    mail.stall();
    // With one worker the stalled mail takes up all outgoing capacity. The other calls have to
    // finish within the 5 s before that mail times out.
    auto service = start_mailing_service({{"MAIL_TIMEOUT", "5"}, {"HTTP_OUTGOING_WORKERS", "1"}});
    std::atomic<bool> mail_answered{false};
    std::thread reset([&] {
        (void)send(service.port, "POST", kPath, json_email("siti@mail.test"));
        mail_answered = true;
    });
    // Waits until the double has the mail, so that the worker is surely busy. mail_answered ends
    // the loop if the reset comes back without sending one, which would otherwise spin forever.
    while (mail.requests().empty() && !mail_answered)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const std::string json = "application/json";
    // From here to the join, checks must be EXPECT: an ASSERT would return with the thread still
    // joinable, and destroying it then calls std::terminate.
    EXPECT_EQ(send(service.port, "GET", "/healthz").status, 200);
    auto listed = send(service.port, "GET", "/api/v1/roles/", "", json, token);
    EXPECT_EQ(listed.status, 200) << listed.raw;
    auto checked = send(service.port, "GET", "/api/v1/auth/check_token", "", json, token);
    EXPECT_EQ(checked.status, 200) << checked.raw;
    nlohmann::json credentials = {{"email", "budi@mail.test"}, {"password", "secret"}};
    auto signed_in = send(service.port, "POST", "/api/v1/auth/login", credentials.dump());
    EXPECT_EQ(signed_in.status, 200) << signed_in.raw;
    // Has to come before the join: if the mail had already ended, the answers above would prove
    // nothing.
    EXPECT_FALSE(mail_answered) << "the stalled mail answered before the others were asked";
    reset.join();
}

TEST_P(PasswordReset, WithoutADatabaseTheUserCannotBeRead) {
    auto service = start_mailing_service({{"MAIN_DB_IS_PORT", ""}});
    auto a = send(service.port, "POST", kPath, json_email("siti@mail.test"));
    // A failed read has its own text, apart from the not-found answer for an unknown address.
    expect_error(a, "Gagal mengambil data");
    EXPECT_TRUE(mail.requests().empty());
}

TEST_P(PasswordReset, AFailedCommitAnswersItsTextAndSendsNothing) {
    if (GetParam() != "postgres") GTEST_SKIP() << "deferred constraint triggers are PostgreSQL's";
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    auto lease = db->acquire();
    ASSERT_TRUE(lease.ok()) << lease.error();
    // The trigger is deferred, so the UPDATE itself succeeds and the exception is raised by
    // COMMIT. That reaches the failure a refused UPDATE would not.
    for (const char* sql :
         {"CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'reset refused at commit'; END $$",
          "CREATE CONSTRAINT TRIGGER refuse_reset AFTER UPDATE ON users "
          "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()"}) {
        auto created = db->run_plain_on(**lease, sql);
        ASSERT_TRUE(created.ok()) << created.error();
    }
    auto a = forgot(json_email("siti@mail.test"));
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_NE(message(a).find("reset refused at commit"), std::string::npos) << message(a);
    // The mail waits for the commit; sent earlier, its link would carry a code that was rolled
    // back.
    EXPECT_TRUE(mail.requests().empty());
    EXPECT_EQ(stored_code(id), "");
}

TEST_P(PasswordReset, NoCodeTokenOrLinkReachesTheLogs) {
    std::uint64_t id = add_named_user("siti@mail.test", "Siti");
    auto service = start_mailing_service({{"DB_DEBUG_MODE", "true"}});
    ASSERT_EQ(send(service.port, "POST", kPath, json_email("siti@mail.test")).status, 200);
    // Read now, as the second request overwrites it.
    std::string first_code = stored_code(id);
    ASSERT_EQ(send(service.port, "POST", kPath, "email=siti%40mail.test&format=form", kForm).status,
              200);
    // The output is collected after the process has ended, so that late log lines are in it.
    service.process->stop(SIGTERM);
    std::string logs = service.process->out() + service.process->err();
    EXPECT_NE(logs.find("[SQL]"), std::string::npos);  // the statements were logged
    std::vector<std::string> secrets = {first_code, stored_code(id)};
    for (const auto& m : mail.requests()) {
        std::string url = fields_of(m).url;
        std::string token = url.substr(kLinkPrefix.size());
        // The first 20 characters catch a token cut short in a log line, and the escaped form
        // catches one logged as part of a form body.
        secrets.insert(secrets.end(), {url, token, token.substr(0, 20), percent_encode(token)});
    }
    // Two codes and four strings from each of two mails: 2 + 2 * 4 = 10. A lost mail would
    // otherwise shrink the search unnoticed.
    ASSERT_EQ(secrets.size(), 10u);
    for (const auto& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// Every request counts, sent or not: 2 per account and 3 per address, none back during the test.
TEST_P(PasswordReset, RequestsAreThrottledPerAccountAndPerAddress) {
    std::uint64_t siti = add_named_user("siti@mail.test", "Siti");
    add_named_user("budi@mail.test", "Budi");
    auto service = start_mailing_service({{"SIGN_IN_ACCOUNT_ATTEMPTS", "2"},
                                          {"SIGN_IN_ACCOUNT_WINDOW", "3600"},
                                          {"SIGN_IN_ADDRESS_ATTEMPTS", "3"},
                                          {"SIGN_IN_ADDRESS_WINDOW", "3600"}});
    const std::string throttled = http::envelope_json(
        429, "Error", "Too many attempts, try again later", false, "null", "null");
    struct Step {
        const char* what;
        std::string from, email;
        int status;
        std::size_t mails;  // sent so far
    } steps[] = {
        {"first", "127.0.0.1", "siti@mail.test", 200, 1},
        {"second", "127.0.0.1", "siti@mail.test", 200, 2},
        {"e-mail spent", "127.0.0.2", "siti@mail.test", 429, 2},
        // The account found is the key: where the look-up ignores case it is Siti's.
        {"e-mail spent, typed otherwise", "127.0.0.2", "Siti@Mail.test",
         GetParam() == "mysql" ? 429 : 400, 2},
        {"unknown address counts too", "127.0.0.1", "nobody@mail.test", 400, 2},
        {"address spent", "127.0.0.1", "budi@mail.test", 429, 2},
        {"another address", "127.0.0.2", "budi@mail.test", 200, 3},
    };
    std::string code_before_refusals;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Runs ahead of the request, so it holds the code from before the first refusal.
        if (s.status == 429 && code_before_refusals.empty())
            code_before_refusals = stored_code(siti);
        auto reply = request(service.port, "POST", kPath, {{"Content-Type", "application/json"}},
                             json_email(s.email), s.from);
        EXPECT_EQ(reply.status, s.status) << reply.body;
        EXPECT_EQ(mail.requests().size(), s.mails);
        if (s.status != 429) continue;
        EXPECT_EQ(reply.body, throttled);
        std::string wait = reply.header("retry-after");
        // std::stol throws on an empty string, so a missing header has to stop the test here.
        ASSERT_FALSE(wait.empty());
        EXPECT_GE(std::stol(wait), 1);
        // The bound is one attempt's share of the window: 3600 / 2 = 1800 s for an account, and
        // 3600 / 3 = 1200 s for an address, which is below it.
        EXPECT_LE(std::stol(wait), 1800);
    }
    // Refused requests leave the stored code alone.
    EXPECT_EQ(stored_code(siti), code_before_refusals);
}

INSTANTIATE_TEST_SUITE_P(Backends, PasswordReset, ::testing::ValuesIn(kBackends), backend_name);
