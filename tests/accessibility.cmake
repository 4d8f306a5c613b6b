# What a screen reader is told about the main window.
#
# These tests switch Qt's platform accessibility on through its private header
# (qt6-base-private-dev, in the testing set of scripts/install-deps.sh); a
# build made only to run the client may lack it.
find_path(ZARVO_QT_QPA_HEADERS qpa/qplatformaccessibility.h PATHS ${Qt6Gui_PRIVATE_INCLUDE_DIRS} NO_DEFAULT_PATH)
if(NOT ZARVO_QT_QPA_HEADERS)
  message(STATUS "Qt's private headers (qt6-base-private-dev) are missing: the accessibility tests are not built")
  return()
endif()

zarvo_test(tst_accessibility support/WindowHarness.h support/AccessibilityRecorder.h)
target_link_libraries(tst_accessibility PRIVATE zarvo_client Qt6::Network Qt6::GuiPrivate)
target_include_directories(tst_accessibility PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The password field: what the operator types stays out of what assistive
# technology is told.
zarvo_test(tst_passwordfield support/WindowHarness.h support/AccessibilityRecorder.h)
target_link_libraries(tst_passwordfield PRIVATE zarvo_client Qt6::Network Qt6::GuiPrivate)
target_include_directories(tst_passwordfield PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
