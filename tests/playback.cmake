# Playback: signed URLs, media delivery and watch progress. Pure pieces first, then
# the handlers over real HTTP against the real router, a real SQLite file and real
# clients (ffprobe, curl); the browser test drives Debian's Chromium.
mirvado_test(playback_unit_tests SOURCES playback/unit_test.cpp LINKS mirvado_api)
mirvado_test(playback_http_tests
  SOURCES playback/stream_test.cpp playback/subtitle_image_test.cpp playback/progress_test.cpp
          playback/clients_test.cpp playback/media.cpp support/media.cpp
  LINKS mirvado_server mirvado_testsupport)
