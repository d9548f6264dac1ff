// Media and a server fixture for the playback tests: a WebM file (VP8 + Vorbis)
// generated once per test binary with ffmpeg, and a ServerFixture that adds
// catalog rows with SQL and signs URLs with the server's own key.
#pragma once

#include <string>

#include "accounts/fixture.h"
#include "api/signing.h"
#include "support/http_client.h"

namespace mirvado::playback_test {

using json = nlohmann::json;

// A 4-second 160x120 VP8 + Vorbis WebM (made once; do not change it).
const std::string& webm();

class PlaybackFixture : public accounts_test::ServerFixture {
 protected:
  void SetUp() override;

  // A catalog row of `kind` with the given columns; returns its id.
  struct Row {
    std::string kind = "movie";
    std::string path;
    std::string poster;
    std::string backdrop;
    std::string subtitles;
    double duration = 0;
  };
  int64_t addItem(const Row& row);

  // The absolute signed URL of `path` on the test server expiring `ttl` from now.
  std::string signedUrl(const std::string& path, int64_t ttl = api::kStreamTTL);
  std::string signedUrlAt(const std::string& path, int64_t expiry);

  testing::HttpResult get(const std::string& url, const testing::HeaderList& headers = {}) {
    return testing::httpGet(url, headers);
  }

  // The test server's port.
  uint16_t port() const {
    const std::string base = url("");
    return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }

  // A fresh folder for this test's files (removed with the data folder).
  std::string dir() const { return files_; }

 private:
  std::string files_;
  int64_t library_ = 0;
};

}  // namespace mirvado::playback_test
