# Administration readers of outside input: library additions (kind, cleaned path,
# name), settings bodies, and the folder picker's paths. The readers are built into
# the target directly, so it needs only the request-body readers of the app API.
mirvado_fuzz(admin_input_fuzz SOURCES admin_input_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/admin/input.cpp
             LINKS mirvado_api)
