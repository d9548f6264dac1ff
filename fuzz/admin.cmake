# Administration readers of outside input: library additions (kind, cleaned path,
# name), settings bodies, and the folder picker's paths.
mirvado_fuzz(admin_input_fuzz SOURCES admin_input_fuzz.cpp LINKS mirvado_admin)
