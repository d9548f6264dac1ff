// Flag parsing, the default data folder and the usable-address filter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/net.h"
#include "server/flags.h"
#include "server/service.h"

namespace mirvado::server {
namespace {

using Outcome = FlagResult::Outcome;

// Case fields after outcome default to what parseFlags should report when a flag is absent: the
// "DEF" folder passed in, port 8096 and no service. Parsing stops at the first non-flag argument
// or after "--", so later bogus flags are never seen. "0x1F90" is read as hex: 1*4096 + 15*256 +
// 9*16 = 8080.
TEST(Flags, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string data = "DEF";
    int64_t port = 8096;
    std::string service = "";
    std::string error = "";
  } cases[] = {
      {"defaults", {}, Outcome::Run},
      {"separate values", {"-data", "/srv/m", "-port", "9000"}, Outcome::Run, "/srv/m", 9000},
      {"equals form", {"-data=/srv/m", "-port=9001", "-service=install"}, Outcome::Run, "/srv/m",
       9001, "install"},
      {"double dash", {"--port", "9002"}, Outcome::Run, "DEF", 9002},
      {"hex port", {"-port", "0x1F90"}, Outcome::Run, "DEF", 8080},
      {"stops at non-flag", {"-port", "1", "extra", "-bogus"}, Outcome::Run, "DEF", 1},
      {"stops after --", {"--", "-bogus"}, Outcome::Run},
      {"empty data value", {"-data="}, Outcome::Run, ""},
      {"help", {"-h"}, Outcome::Help},
      {"help long", {"-help"}, Outcome::Help},
      {"unknown", {"-x"}, Outcome::Error, "DEF", 8096, "", "flag provided but not defined: -x"},
      {"bad int", {"-port", "abc"}, Outcome::Error, "DEF", 8096, "",
       "invalid value \"abc\" for flag -port: parse error"},
      {"overflow", {"-port=99999999999999999999"}, Outcome::Error, "DEF", 8096, "",
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {"missing value", {"-port"}, Outcome::Error, "DEF", 8096, "", "flag needs an argument: -port"},
      {"triple dash", {"---port", "1"}, Outcome::Error, "DEF", 8096, "", "bad flag syntax: ---port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseFlags(c.args, "DEF");
    EXPECT_EQ(r.outcome, c.outcome);
    // On an error only the message is compared, and a help outcome checks nothing further.
    if (c.outcome == Outcome::Error) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    if (c.outcome != Outcome::Run) continue;
    EXPECT_EQ(r.flags.data, c.data);
    EXPECT_EQ(r.flags.port, c.port);
    EXPECT_EQ(r.flags.service, c.service);
  }
}

TEST(Flags, UsageListsEveryFlagWithDefault) {
  // The exact text pins the layout: name and type, then a tab-indented description, with a default
  // shown for data and port but none for the empty service.
  std::string u = usage("mirvado-server", "/home/a/.mirvado-server");
  EXPECT_EQ(u,
            "Usage of mirvado-server:\n"
            "  -data string\n    \tdata folder (database, images, logs) (default "
            "\"/home/a/.mirvado-server\")\n"
            "  -port int\n    \tHTTP port (default 8096)\n"
            "  -service string\n    \tinstall | uninstall | start | stop | restart\n");
}

// Runs `body` with the given environment values (nullptr = unset), restoring them.
void withEnv(const char* programData, const char* home, const std::function<void()>& body) {
  // Saves a variable as an optional so that "unset" and "set to empty" stay distinct when
  // restoring.
  auto save = [](const char* n) -> std::optional<std::string> {
    const char* v = getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // A null value unsets the variable instead of setting it to empty.
  auto put = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
  auto pd = save("ProgramData"), h = save("HOME");
  put("ProgramData", programData);
  put("HOME", home);
  body();
  put("ProgramData", pd ? pd->c_str() : nullptr);
  put("HOME", h ? h->c_str() : nullptr);
}

TEST(Flags, DefaultDataDir) {
  // A non-empty ProgramData wins; an empty one counts as unset and the HOME form is used.
  withEnv("/pd", "/home/u", [] { EXPECT_EQ(defaultDataDir(), "/pd/MIRVADO Server"); });
  withEnv("", "/home/u", [] { EXPECT_EQ(defaultDataDir(), "/home/u/.mirvado-server"); });
  withEnv(nullptr, "/home/u", [] { EXPECT_EQ(defaultDataDir(), "/home/u/.mirvado-server"); });
}

TEST(Service, ConfigAndUnknownAction) {
  auto cfg = serviceConfig("/data/m", 9000);
  EXPECT_EQ(cfg.name, "MirvadoServer");
  EXPECT_EQ(cfg.displayName, "MIRVADO Server");
  EXPECT_EQ(cfg.arguments, (std::vector<std::string>{"-data", "/data/m", "-port", "9000"}));
  // Action names are case-sensitive: "Install" is unknown, while the usage text lists "install".
  auto r = controlService("Install", cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to Install MIRVADO Server: Unknown action Install");
}

TEST(LocalAddresses, Filter) {
  using platform::InterfaceAddress;
  std::vector<InterfaceAddress> all = {
      {"lo", true, true, "127.0.0.1"},
      {"eth0", true, false, "192.168.1.10"},
      {"eth0", true, false, "fe80::1"},
      {"eth0", true, false, "2001:db8::5"},
      {"eth1", false, false, "10.0.0.2"},
      {"eth2", true, false, "169.254.3.4"},
      {"eth3", true, false, "::ffff:10.1.2.3"},
      {"eth4", true, false, "192.168.1.10"},
  };
  EXPECT_EQ(platform::usableIPv4(all),
            (std::vector<std::string>{"192.168.1.10", "10.1.2.3", "192.168.1.10"}));
  // With only link-local addresses the result is empty.
  EXPECT_TRUE(platform::usableIPv4({{"eth0", true, false, "fe80::1"},
                                    {"eth1", true, false, "169.254.0.1"}})
                  .empty());
}

}  // namespace
}  // namespace mirvado::server
