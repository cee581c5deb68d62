/*
 * Pins down how a typed identifier is rewritten into its phone form, and which error text each
 * user store call gives while there is no store model.
 */
#include <gtest/gtest.h>

#include "accounts/user_store.hpp"
#include "store/model.hpp"

using namespace lw;
using namespace lw::accounts;

TEST(PhoneNumbers, OnlyWholeIntegersChange) {
    // Exactly one leading 0 is swapped for +62, so "00" gives "+620", while a leading 62 only
    // gains a plus. Text that is not entirely a signed 64-bit integer, such as an email or a
    // spaced number, must come back unchanged.
    struct Case {
        std::string typed, looked_up;
    } cases[] = {
        {"08123456789", "+628123456789"},
        {"628123456789", "+628123456789"},
        {"+628123456789", "+628123456789"},
        {"0", "+62"},
        {"62", "+62"},
        {"00", "+620"},
        {"8123456789", "8123456789"},  // no leading 0 or 62
        {"-0812", "-0812"},            // the sign is the first character
        {"+0812", "+0812"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"09223372036854775807", "+629223372036854775807"},  // leading zeros keep it in range
        {"62223372036854775808", "62223372036854775808"},    // past 64 bits
        {"0812 3456 789", "0812 3456 789"},
        {"0812-3456", "0812-3456"},
        {" 0812", " 0812"},
        {"0812 ", "0812 "},
        {"+-0812", "+-0812"},
        {"+", "+"},
        {"-", "-"},
        {"", ""},
        {"0a@mail.test", "0a@mail.test"},
        {"62@mail.test", "62@mail.test"},
    };
    // A failed row doesn't stop the loop, so the typed text is printed to tell which one broke.
    for (const auto& c : cases) EXPECT_EQ(normalize_identifier(c.typed), c.looked_up) << c.typed;
}

TEST(UserStoreWithoutDatabase, EveryOperationFailsWithItsText) {
    // The texts below depend on a null model, so the test stops here if one is set.
    ASSERT_EQ(store::model(), nullptr);
    EXPECT_EQ(GetUserByEmailOrPhone("a").error(), "Gagal mengambil data");
    EXPECT_EQ(FindUserByEmail("a").error(), "Gagal mengambil data");
    EXPECT_EQ(GetUserById(1).error(), "Gagal mengambil data");
    EXPECT_EQ(GetUserByOnlyEmailTempPass("g", "").error(), "Gagal mengambil data");
    // The insert has its own text, unlike the four lookups, which share one.
    EXPECT_EQ(InsertUser({}).error(), "Data gagal ditambahkan");
}
