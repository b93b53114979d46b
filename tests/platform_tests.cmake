# The platform layer's pieces that both programs share: the signal policy
# and the descriptor owner.
add_executable(platform_tests signal_policy_test.cpp unique_fd_test.cpp)
target_link_libraries(platform_tests PRIVATE platform_signals platform_base test_support GTest::gtest_main)
gtest_discover_tests(platform_tests DISCOVERY_TIMEOUT ${test_discovery_timeout} PROPERTIES TIMEOUT ${test_timeout})
