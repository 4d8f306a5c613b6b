# What a screen reader is told about the main window.
zarvo_test(tst_accessibility support/WindowHarness.h)
target_link_libraries(tst_accessibility PRIVATE zarvo_client Qt6::Network)
target_include_directories(tst_accessibility PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
