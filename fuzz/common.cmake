mirvado_fuzz(text_fuzz SOURCES text_fuzz.cpp LINKS mirvado_common)
