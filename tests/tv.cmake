# TV sign-in and LAN discovery: the link-code exchange over HTTP against an
# in-process server with a real database, and the UDP responder on loopback.
mirvado_test(tv_tests SOURCES tv/link_test.cpp tv/discovery_test.cpp
             LINKS mirvado_server mirvado_testsupport)
