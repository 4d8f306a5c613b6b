# What a screen reader is told about the main window.
zarvo_test(tst_accessibility support/WindowHarness.h support/AccessibilityRecorder.h)
target_link_libraries(tst_accessibility PRIVATE zarvo_client Qt6::Network Qt6::GuiPrivate)
target_include_directories(tst_accessibility PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The password field: what the operator types stays out of what assistive
# technology is told.
zarvo_test(tst_passwordfield support/WindowHarness.h support/AccessibilityRecorder.h)
target_link_libraries(tst_passwordfield PRIVATE zarvo_client Qt6::Network Qt6::GuiPrivate)
target_include_directories(tst_passwordfield PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
