# Transport and driver base tests.

if(NOT TARGET PkgConfig::QELO_LIBMODBUS)
  pkg_check_modules(QELO_LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
endif()

# Independent Modbus slave (libmodbus) the transports are checked against.
add_executable(port_modbus_slave ${CMAKE_CURRENT_SOURCE_DIR}/port_modbus_slave.c)
target_link_libraries(port_modbus_slave PRIVATE PkgConfig::QELO_LIBMODBUS)
set_target_properties(port_modbus_slave PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

foreach(t port_framing_test port_serial_test port_tcp_test port_mqtt_test datasource_test)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
    continue()
  endif()
  add_executable(${t} ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
  target_link_libraries(${t} PRIVATE qelo_acquisition qelo_testsupport GTest::gtest_main)
  target_compile_definitions(${t} PRIVATE
    PORT_MODBUS_SLAVE="$<TARGET_FILE:port_modbus_slave>"
    PORT_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(${t} port_modbus_slave)
  qelo_add_test(${t} TIMEOUT 60)
endforeach()
