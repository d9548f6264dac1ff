# Playback readers of outside input: subtitle files turned into WebVTT, the
# signature check of media URLs, and the bodies of progress reports.
mirvado_fuzz(playback_vtt_fuzz SOURCES playback_vtt_fuzz.cpp LINKS mirvado_api)
mirvado_fuzz(playback_signed_fuzz SOURCES playback_signed_fuzz.cpp LINKS mirvado_api)
mirvado_fuzz(playback_sync_fuzz SOURCES playback_sync_fuzz.cpp LINKS mirvado_api)
