// Pure pieces of sign-in: password hashing, random texts, client address, device
// cleaning and the text helpers, each as a table of cases.
#include <gtest/gtest.h>

#include <set>

#include "api/auth.h"
#include "api/devices.h"

namespace mirvado::api {
namespace {

// hashPassword returns a value or an error. A bcrypt hash is 60 characters: the seven-character
// "$2a$10$" prefix (variant 2a, cost 10) followed by 53 characters of salt and digest.
TEST(Passwords, HashIsStandardBcryptAndVerifies) {
  auto h = hashPassword("secret1");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(checkPassword(*h, "secret1"));
  EXPECT_FALSE(checkPassword(*h, "secret2"));
  EXPECT_FALSE(checkPassword(*h, "Secret1"));
  // The same salt and digest under the "$2b$" prefix verify the same way.
  std::string b = *h;
  // Index 2 is the variant letter, turning "$2a$" into "$2b$".
  b[2] = 'b';
  EXPECT_TRUE(checkPassword(b, "secret1"));
  // Two hashes of one password differ by their salt.
  EXPECT_NE(*h, *hashPassword("secret1"));
}

// The cost here is 05, not the server's own 10, so checkPassword must read the cost from the
// stored hash.
TEST(Passwords, KnownVectorOfAnotherImplementation) {
  // A published "$2a$" test vector, so hashes stored elsewhere keep working.
  EXPECT_TRUE(checkPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(checkPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
}

// Seventy-two bytes is the most bcrypt reads. Exactly 72 hashes and matches, while 73 is refused
// both when hashing and when checking.
TEST(Passwords, LengthLimitAndNulBytes) {
  std::string p72(72, 'x');
  auto h = hashPassword(p72);
  ASSERT_TRUE(h);
  EXPECT_TRUE(checkPassword(*h, p72));
  // bcrypt would ignore everything after byte 72; such passwords never match.
  EXPECT_FALSE(checkPassword(*h, p72 + "y"));
  EXPECT_FALSE(hashPassword(p72 + "y"));
  // ... and everything after a NUL byte.
  auto hn = hashPassword("abcdef");
  ASSERT_TRUE(hn);
  // The explicit length of 10 keeps the NUL and "ghi" in the value. Without it the string would
  // stop at six bytes and equal the stored password.
  EXPECT_FALSE(checkPassword(*hn, std::string("abcdef\0ghi", 10)));
  EXPECT_FALSE(hashPassword(std::string("abcdef\0ghi", 10)));
}

// Each malformed hash is tried with the real password and with its own text, so neither can sign
// in.
TEST(Passwords, MalformedHashesNeverMatch) {
  auto good = *hashPassword("pw1234");
  struct Case {
    const char* name;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      {"plain text", "pw1234"},
      {"traditional DES form", "ga3B1/aPyo5qQ"},
      {"cut short", good.substr(0, 59)},
      {"one extra character", good + "A"},
      {"unknown variant", "$2x" + good.substr(3)},
      {"bad character", good.substr(0, 59) + "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(checkPassword(c.hash, "pw1234"));
    EXPECT_FALSE(checkPassword(c.hash, c.hash));
  }
}

// randHex(n) gives 2n lower-case hex digits: 6 gives 12 and 32 gives 64.
TEST(RandHex, LengthAlphabetAndFreshness) {
  EXPECT_EQ(randHex(6).size(), 12u);
  EXPECT_EQ(randHex(32).size(), 64u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = randHex(32);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // All 50 draws of 64 digits must differ.
  EXPECT_EQ(seen.size(), 50u);
}

// Values of different lengths are unequal, and two empty values are equal.
TEST(SecretEquals, ComparesWholeValues) {
  EXPECT_TRUE(secretEquals("abc", "abc"));
  EXPECT_FALSE(secretEquals("abc", "abd"));
  EXPECT_FALSE(secretEquals("abc", "ab"));
  EXPECT_TRUE(secretEquals("", ""));
}

// The first header in the table is taken as sent, blanks included. Next comes the first
// X-Forwarded-For entry, trimmed. Last is the connection address without its port. An IPv6 address
// needs brackets to be split from its port; without them, or with no port at all, the answer is
// "".
TEST(ClientIP, FirstSourceWins) {
  struct Case {
    const char* name;
    std::string cf, xff, remote, want;
  } cases[] = {
      {"proxy header taken unchanged", " 9.9.9.9 ", "1.1.1.1", "10.0.0.1:5000", " 9.9.9.9 "},
      {"first forwarded entry trimmed", "", "  1.2.3.4 , 5.6.7.8", "10.0.0.1:5000", "1.2.3.4"},
      {"forwarded without comma", "", "8.8.8.8", "10.0.0.1:5000", "8.8.8.8"},
      {"connection address", "", "", "10.0.0.1:5000", "10.0.0.1"},
      {"IPv6 connection address", "", "", "[::1]:5000", "::1"},
      {"unsplittable address", "", "", "nonsense", ""},
      {"bare IPv6 is ambiguous", "", "", "::1:5000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    // Headers are set only when the case has them, so the cases also cover each header being
    // absent.
    if (!c.cf.empty()) r.headers.set("CF-Connecting-IP", c.cf);
    if (!c.xff.empty()) r.headers.set("X-Forwarded-For", c.xff);
    r.remoteAddr = c.remote;
    EXPECT_EQ(clientIP(r), c.want);
  }
}

TEST(DeviceFromInput, CleaningRules) {
  const std::string id10 = "abcdef0123";
  // 120 copies of "é", two bytes each in UTF-8, make 240 bytes. The expected name is the first 200
  // bytes, which is 100 code points.
  const std::string accented100 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "é";
    return s;
  }();
  // The type is trimmed and lower-cased, and the default name is the type with a capital first
  // letter. Only ASCII letters and digits stay in the id, so the valid "é" is dropped too. Eight
  // remaining characters are enough and six are not. A numeric id is taken as its digits.
  struct Case {
    const char* name;
    json body;
    bool accepted;
    Device want;
  } cases[] = {
      {"type with blanks and capitals", {{"device_type", " TV "}, {"device_id", id10}}, true,
       {"tv", id10, "Tv", ""}},
      {"unknown type", {{"device_type", "desktop"}, {"device_id", id10}}, false, {}},
      {"empty type", {{"device_type", ""}, {"device_id", id10}}, false, {}},
      {"missing type", {{"device_id", id10}}, false, {}},
      {"colon-separated id", {{"device_type", "phone"}, {"device_id", "aa:bb:cc:dd:ee"}}, true,
       {"phone", "aabbccddee", "Phone", ""}},
      {"six usable characters", {{"device_type", "phone"}, {"device_id", "ab-c_1"}}, false, {}},
      {"eight usable characters after cleaning",
       {{"device_type", "phone"}, {"device_id", "a.b.c.d.e.f.g.h"}}, true,
       {"phone", "abcdefgh", "Phone", ""}},
      {"bytes that are not UTF-8 do not count as id characters",
       {{"device_type", "web"}, {"device_id", "shoArt\xff\xff\xff\xff"}}, false, {}},
      {"bytes that are not UTF-8 are removed from the id",
       {{"device_type", "phone"}, {"device_id", "abcd\xff\xfe\xc3\xa9\xc3" "efgh"}}, true,
       {"phone", "abcdefgh", "Phone", ""}},
      {"numeric id", {{"device_type", "phone"}, {"device_id", 12345678}}, true,
       {"phone", "12345678", "Phone", ""}},
      {"long id cut to 64", {{"device_type", "phone"}, {"device_id", std::string(70, 'A')}}, true,
       {"phone", std::string(64, 'A'), "Phone", ""}},
      {"id case kept", {{"device_type", "phone"}, {"device_id", "AbCdEfGh"}}, true,
       {"phone", "AbCdEfGh", "Phone", ""}},
      {"name white space folded",
       {{"device_type", "tablet"}, {"device_id", id10}, {"device_name", "  Living   \tRoom\n "}},
       true, {"tablet", id10, "Living Room", ""}},
      {"Unicode blanks fold too",
       {{"device_type", "tablet"}, {"device_id", id10}, {"device_name", "Kid\u00a0\u3000Pad"}}, true,
       {"tablet", id10, "Kid Pad", ""}},
      {"blank name gets the default",
       {{"device_type", "tablet"}, {"device_id", id10}, {"device_name", " \t "}}, true,
       {"tablet", id10, "Tablet", ""}},
      {"web default name", {{"device_type", "web"}, {"device_id", id10}}, true,
       {"web", id10, "Web", ""}},
      {"name cut to 100 code points",
       {{"device_type", "phone"}, {"device_id", id10}, {"device_name", accented100}}, true,
       {"phone", id10, accented100.substr(0, 200), ""}},
      {"stray bytes count as characters of the name",
       {{"device_type", "phone"}, {"device_id", id10}, {"device_name", std::string(1000, '\x80')}},
       true, {"phone", id10, std::string(100, '\x80'), ""}},
      {"app cleaned and lower-cased",
       {{"device_type", "phone"}, {"device_id", id10}, {"app", "My.Mirvado.App!"}}, true,
       {"phone", id10, "Phone", "mymirvadoapp"}},
      {"bytes that are not UTF-8 are removed from the app",
       {{"device_type", "phone"}, {"device_id", id10}, {"app", "Tv\xff\x80" "App\xe2\x80"}}, true,
       {"phone", id10, "Phone", "tvapp"}},
      {"app cut to 20",
       {{"device_type", "phone"}, {"device_id", id10}, {"app", std::string(25, 'Z')}}, true,
       {"phone", id10, "Phone", std::string(20, 'z')}},
  };
  // The assertion stops at the first wrong accept or reject, and rejected cases have no fields to
  // check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = deviceFromInput(c.body);
    ASSERT_EQ(d.has_value(), c.accepted);
    if (!d) continue;
    EXPECT_EQ(d->Type, c.want.Type);
    EXPECT_EQ(d->ID, c.want.ID);
    EXPECT_EQ(d->Name, c.want.Name);
    EXPECT_EQ(d->App, c.want.App);
  }
}

// Each call gives an 18-character id: "legacy" followed by 12 characters that differ between
// calls.
TEST(DeviceFromInput, LegacyDeviceIsFreshEachTime) {
  Device a = legacyDevice(), b = legacyDevice();
  EXPECT_EQ(a.Type, "phone");
  EXPECT_EQ(a.Name, "App");
  EXPECT_EQ(a.App, "");
  EXPECT_EQ(a.ID.size(), 18u);
  EXPECT_EQ(a.ID.substr(0, 6), "legacy");
  EXPECT_NE(a.ID, b.ID);
}

}  // namespace
}  // namespace mirvado::api
