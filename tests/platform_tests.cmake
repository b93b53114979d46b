# The platform layer's pieces that both programs share.
add_executable(platform_tests unique_fd_test.cpp)
target_link_libraries(platform_tests PRIVATE platform_base GTest::gtest_main)
gtest_discover_tests(platform_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
