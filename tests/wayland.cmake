# The window on Qt's Wayland platform, under a headless Weston: it comes up
# and talks to the simulated device. Skipped (77) where Weston is missing.
add_executable(tst_wayland tst_wayland.cpp support/WindowHarness.h support/Simulator.h)
target_link_libraries(tst_wayland PRIVATE zarvo_client Qt6::Network Qt6::Test)
target_include_directories(tst_wayland PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(tst_wayland PRIVATE SIM_PATH="$<TARGET_FILE:zarvo-device-sim>")
add_dependencies(tst_wayland zarvo-device-sim)
add_test(NAME tst_wayland COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-under-weston.sh $<TARGET_FILE:tst_wayland>)
set_tests_properties(tst_wayland PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/wayland-leaks.supp")
