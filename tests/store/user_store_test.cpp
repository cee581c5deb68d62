// The user look-ups and the insert that the sign-ins use, on each backend.
#include "accounts/user_store.hpp"

#include <nlohmann/json.hpp>

#include "store/model.hpp"
#include "store/record_ops.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::accounts;
using namespace lw::test;

namespace {}  // namespace

// The look-ups and InsertUser take no connection argument: they work on the model that SetUp
// installs from db. It is state shared by the whole process, so TearDown clears it before another
// test sets its own.
class UserStore : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so the
        // outcome has to be checked here before db is used.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate_all();
        store::set_model(db);
    }
    void TearDown() override { store::set_model(nullptr); }

    // Inserts through InsertUser, the code under test, and returns the new id. The phone is passed
    // on exactly as given, so a test must hand over the +62 form if it wants the phone look-up to
    // match.
    std::uint64_t add(std::string email, std::string phone, std::optional<std::string> google_uid,
                      bool deleted = false) {
        store::UserTables user;
        user.email = std::move(email);
        user.no_hp = std::move(phone);
        user.google_uid = std::move(google_uid);
        user.password = "$2b$10$hash";
        user.verification_code_password = "reset-code";
        user.akses_level_id = 4;
        auto inserted = InsertUser(user);
        // ASSERT_TRUE needs a function that returns void, so EXPECT_TRUE is used here.
        EXPECT_TRUE(inserted.ok()) << inserted.error();
        // Deletion is soft: the row stays and only deleted_at is filled, which lets the tests tell
        // a deleted user from one that never existed.
        if (deleted) {
            auto gone = db->run({"UPDATE users SET deleted_at = ? WHERE id = ?",
                                 {store::Value{now()}, store::Value{inserted->id}}});
            EXPECT_TRUE(gone.ok());
        }
        return inserted->id;
    }
};

// Phones match in several typed forms: 08123456789 has its leading 0 replaced by +62 and finds
// +628123456789, and 628123456789 only lacks the plus sign. 8123456789 has neither prefix and
// finds nothing. 08000000001 does lead to a stored number, +628000000001, but that user is
// deleted.
TEST_P(UserStore, LooksUpLiveUsersByEmailOrPhone) {
    std::uint64_t phone_user = add("ani@mail.test", "+628123456789", std::nullopt);
    add("gone@mail.test", "+628000000001", std::nullopt, true);
    add("zero@mail.test", "08111", std::nullopt);
    struct Case {
        std::string typed;
        std::uint64_t id;  // 0: not found
    } cases[] = {
        {"ani@mail.test", phone_user},
        {"08123456789", phone_user},
        {"628123456789", phone_user},
        {"+628123456789", phone_user},
        {"8123456789", 0},
        {"gone@mail.test", 0},
        {"08000000001", 0},
        {"08111", 0},  // stored as typed, looked up as +62111
        {"", 0},
    };
    for (const auto& c : cases) {
        auto found = GetUserByEmailOrPhone(c.typed);
        if (c.id == 0) {
            // Deleted, unknown and empty input all give the same error text, so a caller cannot
            // tell them apart by it.
            ASSERT_FALSE(found.ok()) << c.typed;
            EXPECT_EQ(found.error(), "Data tidak ditemukan") << c.typed;
        } else {
            ASSERT_TRUE(found.ok()) << c.typed << ": " << found.error();
            EXPECT_EQ(found->id, c.id) << c.typed;
            EXPECT_EQ(found->password, "$2b$10$hash");
        }
    }
    EXPECT_EQ(FindUserByEmail("ani@mail.test")->id, phone_user);
    EXPECT_EQ(FindUserByEmail("gone@mail.test").error(), "Data tidak ditemukan");
}

// The record in memory and its JSON form differ on purpose: the reset code can be read from the
// struct, while the JSON leaves it out.
TEST_P(UserStore, LookUpFormHidesSecretsAndPutsTheGoogleIdAfterTheAccessLevel) {
    add("ani@mail.test", "", std::nullopt);
    auto found = GetUserByEmailOrPhone("ani@mail.test");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->verification_code_password, "reset-code");
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them by
    // name, which would make the order check below meaningless.
    auto json = nlohmann::ordered_json::parse(store::to_json(*found));
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // The comparison covers both order and completeness, so a new field in the JSON form fails
    // here until it is listed. password and verification_code_password, both filled by add, must
    // stay absent.
    const std::vector<std::string> expected = {"id",
                                               "email",
                                               "email_verified",
                                               "alamat",
                                               "verification_code_email",
                                               "verification_token_date_pass",
                                               "nama",
                                               "no_hp",
                                               "photo",
                                               "akses_level_id",
                                               "google_uid",
                                               "token_c2_s",
                                               "token_s2_s",
                                               "created_at",
                                               "updated_at",
                                               "deleted_at"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(json["google_uid"], "");  // a null column reads as empty text
    EXPECT_EQ(json["deleted_at"], nullptr);
    EXPECT_NE(json["created_at"], nullptr);
}

// Unlike the e-mail and phone look-up, a miss here is a success that carries a default record, so
// callers have to inspect the record and not just ok().
TEST_P(UserStore, ByIdGivesTheEmptyRecordForMissingOrDeletedUsers) {
    std::uint64_t live = add("ani@mail.test", "", "g-1");
    std::uint64_t gone = add("gone@mail.test", "", std::nullopt, true);
    auto found = GetUserById(live);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->email, "ani@mail.test");
    EXPECT_EQ(found->google_uid, "g-1");
    // One id that is soft-deleted, one that no row has, and zero.
    for (std::uint64_t id : {gone, std::uint64_t{424242}, std::uint64_t{0}}) {
        auto empty = GetUserById(id);
        ASSERT_TRUE(empty.ok()) << id;
        // Comparing the JSON text covers the listed fields at once, but not the two secrets, which
        // that form omits.
        EXPECT_EQ(store::to_json(*empty), store::to_json(store::UserTables{})) << id;
    }
}

TEST_P(UserStore, GoogleLookUpAndInsert) {
    std::uint64_t first = add("g@mail.test", "", "g-1");
    add("old@mail.test", "", "g-deleted", true);
    // The result wraps an optional, so there are three outcomes: an error, a success without a
    // user, and a success with one. The first argument is matched against google_uid; the second
    // does not have to match anything stored.
    auto found = GetUserByOnlyEmailTempPass("g-1", "ignored");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->id, first);
    for (std::string uid : {"g-deleted", "g-2", ""}) {
        auto none = GetUserByOnlyEmailTempPass(uid, "");
        ASSERT_TRUE(none.ok()) << uid;
        EXPECT_FALSE(none->has_value()) << uid;
    }
    // The e-mail and the identifier stay unique across deleted rows.
    struct Case {
        std::string email;
        std::optional<std::string> uid;
    } taken[] = {{"g@mail.test", "g-3"},
                 {"new@mail.test", "g-1"},
                 {"new@mail.test", "g-deleted"},
                 {"old@mail.test", std::nullopt}};
    // In order, the rows clash with the live e-mail, the live identifier, the deleted user's
    // identifier and the deleted user's e-mail. The other column is new or null each time, so a
    // single clash is enough for refusal, and the error text is the same for both columns.
    for (const auto& c : taken) {
        store::UserTables user;
        user.email = c.email;
        user.google_uid = c.uid;
        auto refused = InsertUser(user);
        ASSERT_FALSE(refused.ok()) << c.email;
        EXPECT_EQ(refused.error(), "Data gagal ditambahkan");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, UserStore, ::testing::ValuesIn(kBackends), backend_name);
