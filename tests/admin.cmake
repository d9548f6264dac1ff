# The web administration: pure readers of its input, then its API over HTTP against
# an in-process server with a real database.
mirvado_test(admin_unit_tests SOURCES admin/input_test.cpp LINKS mirvado_admin)
mirvado_test(admin_http_tests
  SOURCES admin/frame_test.cpp admin/libraries_test.cpp admin/users_test.cpp
          admin/settings_test.cpp
  LINKS mirvado_server mirvado_testsupport)
