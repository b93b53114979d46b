# The durability of a save seen from outside `user`: its system calls and
# their order under strace, failures injected into them, and the lock's real
# timeout, which takes ten seconds and so carries the label "slow"
# (ctest -LE slow leaves it out).
add_executable(user_durability_tests user_durability_test.cpp)
target_link_libraries(user_durability_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(user_durability_tests PRIVATE USER_BINARY="$<TARGET_FILE:user>")
add_dependencies(user_durability_tests user)
gtest_discover_tests(user_durability_tests TEST_FILTER "-user_lock_timeout.*"
  DISCOVERY_TIMEOUT ${test_discovery_timeout} PROPERTIES TIMEOUT ${test_timeout})
gtest_discover_tests(user_durability_tests TEST_FILTER "user_lock_timeout.*"
  DISCOVERY_TIMEOUT ${test_discovery_timeout} PROPERTIES TIMEOUT ${test_timeout} LABELS slow)
