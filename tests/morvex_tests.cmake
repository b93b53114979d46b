add_executable(morvex_tests
  morvex_main_test.cpp
  telnetdc_test.cpp
  bridge_process_test.cpp
  morvex_pty_test.cpp
  configuration_test.cpp
  escape_filter_test.cpp
  socket_pipe_test.cpp
  relay_test.cpp
  code_page_test.cpp
  code_page_pty_test.cpp
  bridge_terminal_test.cpp
  # Reliability: floods, a session program that dies at each step, ending
  # signals, another local user at the socket name.
  morvex_reliability_test.cpp
)
target_link_libraries(morvex_tests PRIVATE session_bridge test_support GTest::gtest_main)

# For the reliability tests: a session program that dies at each step of its
# life or floods both ways (put first on PATH as telnetdc), and a connector
# that another local user runs against the bridge's socket name.
add_executable(fault_session fault_session.cpp)
add_executable(foreign_connector foreign_connector.cpp)
# For the pseudo-terminal tests: holds the bridge inside its switch of the
# terminal to raw mode (LD_PRELOAD), so that a stop lands there every time.
add_library(terminal_switch_gate SHARED terminal_switch_gate.cpp)
target_link_libraries(terminal_switch_gate PRIVATE ${CMAKE_DL_LIBS})

target_compile_definitions(morvex_tests PRIVATE
  MORVEX_BINARY="$<TARGET_FILE:morvex>"
  TELNETDC_BINARY="$<TARGET_FILE:telnetdc>"
  FAULT_SESSION_BINARY="$<TARGET_FILE:fault_session>"
  FOREIGN_CONNECTOR_BINARY="$<TARGET_FILE:foreign_connector>"
  TERMINAL_SWITCH_GATE_LIBRARY="$<TARGET_FILE:terminal_switch_gate>"
  BUILD_DIR="${PROJECT_BINARY_DIR}"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  PROJECT_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(morvex_tests morvex telnetdc fault_session foreign_connector terminal_switch_gate)
discover_tests(morvex_tests
  "morvex_pty.*:code_page_pty.*:morvex_reliability.*:relay.keystrokes_from_a_terminal:bridge_terminal.*")
