// File-serving benchmark server: answers every request with one file through the
// same path the media stream handler takes (open per request, serveContent with
// ranges), so bench/http/run.sh can compare it with nginx serving the same file.
//
// Usage: fileserve_bench FILE PORT [IO_THREADS] [WORKER_THREADS]
// Listens on 127.0.0.1 only and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/fileserve.h"
#include "http/server.h"

int main(int argc, char** argv) {
  using namespace mirvado;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE PORT [IO_THREADS] [WORKER_THREADS]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  http::ServerOptions opts;
  if (argc > 3) opts.ioThreads = std::atoi(argv[3]);
  if (argc > 4) opts.workerThreads = std::atoi(argv[4]);

  http::Server server(
      [file](http::Response& w, const http::Request& r) {
        auto f = platform::File::open(file);
        if (!f) return w.plainText(404, "file not available");
        std::time_t mt = (*f)->mtime();
        http::serveContent(w, r, file, mt, std::move(*f));
      },
      opts);
  if (auto ok = server.listen("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2]))); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::printf("serving %s on 127.0.0.1:%u\n", file.c_str(), server.port());
  std::fflush(stdout);
  server.serve();
  return 0;
}
