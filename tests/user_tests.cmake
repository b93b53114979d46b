add_executable(user_tests
  user_main_test.cpp
)
target_link_libraries(user_tests PRIVATE account_tool test_support GTest::gtest_main)
target_compile_definitions(user_tests PRIVATE
  USER_BINARY="$<TARGET_FILE:user>"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(user_tests user)
gtest_discover_tests(user_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
