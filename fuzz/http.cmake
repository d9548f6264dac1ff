# The targets compile the HTTP sources they exercise themselves rather than link the
# whole module: clang 14 cannot compile the server's coroutines with the fuzzing
# sanitizers ("cannot represent a difference across sections"), and the targets
# never run that code. asio_impl.cpp holds the compiled Asio and Beast.
set(http_src ${CMAKE_SOURCE_DIR}/src/http)
mirvado_fuzz(http_request_fuzz
  SOURCES http_request_fuzz.cpp ${http_src}/request_head.cpp ${http_src}/message.cpp ${http_src}/asio_impl.cpp
  LINKS mirvado_platform Boost::boost Boost::url)
mirvado_fuzz(http_range_fuzz
  SOURCES http_range_fuzz.cpp ${http_src}/fileserve.cpp ${http_src}/message.cpp ${http_src}/date.cpp
  LINKS mirvado_platform mirvado_webfiles Boost::boost Boost::url)
mirvado_fuzz(http_cookie_fuzz
  SOURCES http_cookie_fuzz.cpp ${http_src}/message.cpp
  LINKS mirvado_platform Boost::boost Boost::url)
