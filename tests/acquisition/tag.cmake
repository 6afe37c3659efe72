# Tests of the tag class and the upstream publisher.

add_executable(tag_command_test ${CMAKE_CURRENT_SOURCE_DIR}/tag_command_test.cpp)
target_link_libraries(tag_command_test PRIVATE qelo_acquisition nlohmann_json::nlohmann_json GTest::gtest_main)
qelo_add_test(tag_command_test)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tag_redis_test.cpp)
  add_executable(tag_redis_test ${CMAKE_CURRENT_SOURCE_DIR}/tag_redis_test.cpp)
  target_link_libraries(tag_redis_test PRIVATE qelo_acquisition qelo_testsupport
    nlohmann_json::nlohmann_json GTest::gtest_main)
  qelo_add_test(tag_redis_test)
endif()

# The publisher connects to the fixed broker port: run inside the sandbox.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/mqttpub_test.cpp)
  add_executable(mqttpub_test ${CMAKE_CURRENT_SOURCE_DIR}/mqttpub_test.cpp)
  target_link_libraries(mqttpub_test PRIVATE qelo_acquisition qelo_testsupport
    nlohmann_json::nlohmann_json GTest::gtest_main)
  qelo_add_sandbox_test(mqttpub_test TIMEOUT 120)
endif()
