# The simulated device's tests run the built program as a separate process and
# talk to it over a real loopback connection.
zarvo_test(tst_simulator)
target_link_libraries(tst_simulator PRIVATE Qt6::Network)
target_compile_definitions(tst_simulator PRIVATE SIM_PATH="$<TARGET_FILE:zarvo-device-sim>"
  SIM_DOC="${CMAKE_SOURCE_DIR}/docs/simulator.md")
add_dependencies(tst_simulator zarvo-device-sim)
target_include_directories(tst_simulator PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The client's request lines checked against the device's own table of them.
zarvo_test(tst_requestforms)
target_link_libraries(tst_requestforms PRIVATE zarvo_protocol)
target_include_directories(tst_requestforms PRIVATE ${CMAKE_SOURCE_DIR}/tools/zarvo-device-sim)

zarvo_test(tst_simlimits support/Simulator.h)
target_link_libraries(tst_simlimits PRIVATE Qt6::Core)
target_compile_definitions(tst_simlimits PRIVATE SIM_PATH="$<TARGET_FILE:zarvo-device-sim>")
add_dependencies(tst_simlimits zarvo-device-sim)
target_include_directories(tst_simlimits PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
