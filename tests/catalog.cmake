# The catalog and play endpoints over HTTP against an in-process server with a real
# database, and the card and playback helpers they are built from.
mirvado_test(catalog_tests
  SOURCES catalog/cards_test.cpp catalog/home_test.cpp catalog/browse_test.cpp
          catalog/play_test.cpp catalog/cache_test.cpp
  LINKS mirvado_server mirvado_testsupport)
