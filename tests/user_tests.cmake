add_executable(user_tests
  user_main_test.cpp
  account_table_test.cpp
  account_files_test.cpp
  account_check_test.cpp
  passwords_test.cpp
  new_account_test.cpp
  password_entry_test.cpp
  password_commands_test.cpp
  batch_test.cpp
  hash_methods_test.cpp
  password_field_test.cpp
  # The formats of the account file and the engine that keeps their lines.
  format_test.cpp
  kept_file_test.cpp
  user_formats_test.cpp
  # Reliability: saves that fail part way, many runs at once, signals at the
  # password prompt.
  user_reliability_test.cpp
  # Other programs as clients of the account file: pamtester with
  # libpam-pwdfile, nginx with curl, getent with libnss-extrausers, and
  # mkpasswd.
  peer_clients_test.cpp
  # Dovecot (asked by doveadm) and ProFTPD (asked by curl) on virtual-user
  # files, each started by the test in a scratch directory.
  virtual_user_peers_test.cpp
  # The file formats judged by their servers: Dovecot, ProFTPD, nginx and
  # Apache httpd, each started by the test on a file of its own name.
  format_readers_test.cpp
  # Each format's write against the same edit made by hand, on generated
  # files.
  format_differential_test.cpp
  # README's recipes run literally and judged by their servers.
  readme_recipes_test.cpp
)
target_link_libraries(user_tests PRIVATE account_tool test_support GTest::gtest_main)

# Drives the platform's password entry alone, on a terminal or on pipes.
add_executable(password_entry_probe password_entry_probe.cpp)
target_link_libraries(password_entry_probe PRIVATE account_platform)

target_compile_definitions(user_tests PRIVATE
  USER_BINARY="$<TARGET_FILE:user>"
  PASSWORD_ENTRY_PROBE="$<TARGET_FILE:password_entry_probe>"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(user_tests user password_entry_probe)
discover_tests(user_tests
  "password_entry.terminal_*:password_commands.*:user_reliability.*:user_main.concurrent_*:user_main.interrupt_at_the_terminal")

# The readers judge the judge: pamtester (pam_pwdfile) and doveadm auth test
# against user -t, --hashed and --check on hundreds of generated fields.
add_test(NAME reader_differential
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/reader_differential.py $<TARGET_FILE:user>)
# Not serial: it waits only for states (the servers' sockets, the runs' ends),
# and it is the longest test, so the others share the machine with it.
set_tests_properties(reader_differential PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
