// Limits that must hold when requests of one account arrive at the same moment:
// one device per type, five profiles, and at least one administrator.
#include <latch>
#include <thread>
#include <vector>

#include "accounts/fixture.h"

namespace mirvado::accounts_test {
namespace {

// Runs `n` calls at once (released together) and returns their statuses.
template <class F>
std::vector<int> together(int n, F call) {
  std::latch go(n);
  std::vector<int> statuses(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      statuses[i] = call(i);
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

int countOf(const std::vector<int>& statuses, int status) {
  int n = 0;
  for (int s : statuses) n += s == status;
  return n;
}

class Concurrency : public ServerFixture {
 protected:
  // Makes every `op` (INSERT or DELETE) on `table` take a while (a join over a
  // padding table inside a trigger), so that a limit checked apart from its write
  // would let the other requests read a stale count while the first write runs.
  void slowWrites(const std::string& op, const std::string& table) {
    exec("CREATE TABLE IF NOT EXISTS pad(x INTEGER)");
    if (count("SELECT COUNT(*) FROM pad") == 0) {
      for (int i = 0; i < 600; ++i) exec("INSERT INTO pad(x) VALUES(?)", {i});
    }
    exec("CREATE TRIGGER IF NOT EXISTS slow_" + op + "_" + table + " BEFORE " + op + " ON " + table +
         " BEGIN SELECT max(a.x * b.x) FROM pad a, pad b; END");
  }
};

TEST_F(Concurrency, TwoPhonesAtOnceNeverBothSignIn) {
  db().SetSetting("device_limit", "1");
  slowWrites("INSERT", "sessions");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string login = "user" + std::to_string(round);
    int64_t id = makeUser(login, "password1");
    auto statuses = together(2, [&](int i) {
      json body = phone("phone-" + std::to_string(round) + "-" + std::to_string(i) + "xxxx");
      body["username"] = login;
      body["password"] = "password1";
      return call("app-login", body).status;
    });
    EXPECT_EQ(countOf(statuses, 200), 1);
    EXPECT_EQ(countOf(statuses, 409), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id=?", {id}), 1);
  }
}

TEST_F(Concurrency, TwentyProfileCreatesLeaveAtMostFour) {
  int64_t id = makeUser("ann", "password1");
  std::string token = signIn("ann", "password1");
  slowWrites("INSERT", "profiles");
  auto statuses = together(20, [&](int i) {
    return callAs(token, "profiles", {{"action", "create"}, {"name", "P" + std::to_string(i)}})
        .status;
  });
  EXPECT_EQ(countOf(statuses, 200), 4);
  EXPECT_EQ(countOf(statuses, 409), 16);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE user_id=?", {id}), 4);
}

TEST_F(Concurrency, TwoAdministratorsDeletingThemselvesLeaveOne) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM users");
    slowWrites("DELETE", "users");
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
      std::string login = "admin" + std::to_string(i);
      makeUser(login, "password1", "admin");
      tokens.push_back(signIn(login, "password1"));
    }
    auto statuses = together(2, [&](int i) {
      return callAs(tokens[i], "delete-account", {{"password", "password1"}}).status;
    });
    EXPECT_EQ(countOf(statuses, 200), 1);
    EXPECT_EQ(countOf(statuses, 403), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role='admin'"), 1);
  }
}

}  // namespace
}  // namespace mirvado::accounts_test
