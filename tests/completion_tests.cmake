# The bash completion files, driven in bash.
add_executable(completion_tests completion_test.cpp)
target_link_libraries(completion_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(completion_tests PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(completion_tests DISCOVERY_TIMEOUT ${test_discovery_timeout} PROPERTIES TIMEOUT ${test_timeout})
