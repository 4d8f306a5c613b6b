# zarvo_man_page(NAME SECTION [COMPONENT component])
#
# Fills the project's version into NAME.SECTION.in and installs the page
# compressed, as Debian's policy asks (-n: no name or time stamp, so that
# builds are reproducible).
function(zarvo_man_page name section)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  set(page ${name}.${section})
  configure_file(${page}.in ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND gzip -9 -n -k -f ${page}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
  add_custom_target(${name}-man ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} ${component})
endfunction()
