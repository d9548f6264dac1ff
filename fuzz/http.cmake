mirvado_fuzz(http_request_fuzz SOURCES http_request_fuzz.cpp LINKS mirvado_http)
mirvado_fuzz(http_range_fuzz SOURCES http_range_fuzz.cpp LINKS mirvado_http)
mirvado_fuzz(http_cookie_fuzz SOURCES http_cookie_fuzz.cpp LINKS mirvado_http)
