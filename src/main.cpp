// Process entry: flags, then either one service-control action or the server.
//
// Design: the stop signals are blocked before any thread starts, so only the main
// thread receives them (through waitForStop). The server runs on its own thread;
// after a stop request the main thread shuts it down gracefully and ends the
// process, whatever the background tasks are doing.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/signals.h"
#include "server/app.h"
#include "server/flags.h"
#include "server/service.h"

int main(int argc, char** argv) {
  using namespace mirvado;
  platform::prepareSignals();

  const std::string program = argc > 0 ? argv[0] : "mirvado-server";
  const std::string defaultData = server::defaultDataDir();
  auto parsed = server::parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                   defaultData);
  if (parsed.outcome == server::FlagResult::Outcome::Help) {
    std::cerr << server::usage(program, defaultData);
    return 0;
  }
  if (parsed.outcome == server::FlagResult::Outcome::Error) {
    std::cerr << parsed.error << "\n" << server::usage(program, defaultData);
    return 2;
  }
  const server::Flags& flags = parsed.flags;

  // The service runs with another working directory, so it gets the folder as an
  // absolute path.
  std::error_code ec;
  std::string absData = std::filesystem::absolute(flags.data, ec).string();
  if (ec) absData = flags.data;
  auto cfg = server::serviceConfig(absData, flags.port);

  if (!flags.service.empty()) {
    if (auto r = server::controlService(flags.service, cfg); !r) {
      log::printf("service {}: {}", text::escapeControl(flags.service),
                  text::escapeControl(r.error()));
      return 1;
    }
    std::cout << "service " << flags.service << " ok" << std::endl;
    return 0;
  }

  App app(flags.data, flags.port);
  std::promise<void> ran;
  auto done = ran.get_future();
  std::thread([&app, &ran] {
    app.Run();
    ran.set_value();
  }).detach();

  platform::waitForStop();
  // In-flight requests get 5 seconds; the margin covers closing the connections.
  if (app.Stop()) done.wait_for(std::chrono::seconds(6));
  std::fflush(nullptr);
  _exit(0);
}
