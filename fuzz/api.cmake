# App API readers of outside input: request bodies and the loose field readers,
# the device description of a sign-in, and the request headers the account code reads.
mirvado_fuzz(api_body_fuzz SOURCES api_body_fuzz.cpp LINKS mirvado_api)
mirvado_fuzz(api_device_fuzz SOURCES api_device_fuzz.cpp LINKS mirvado_api)
mirvado_fuzz(api_headers_fuzz SOURCES api_headers_fuzz.cpp LINKS mirvado_api)
