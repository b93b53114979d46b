add_executable(morvex_tests
  morvex_main_test.cpp
  telnetdc_test.cpp
  bridge_process_test.cpp
  morvex_pty_test.cpp
)
target_link_libraries(morvex_tests PRIVATE session_bridge test_support GTest::gtest_main)
target_compile_definitions(morvex_tests PRIVATE
  MORVEX_BINARY="$<TARGET_FILE:morvex>"
  TELNETDC_BINARY="$<TARGET_FILE:telnetdc>"
  BUILD_DIR="${PROJECT_BINARY_DIR}"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(morvex_tests morvex telnetdc)
gtest_discover_tests(morvex_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
target_sources(morvex_tests PRIVATE
  configuration_test.cpp
  escape_filter_test.cpp
  socket_pipe_test.cpp
  relay_test.cpp
  bridge_terminal_test.cpp
)
