# zarvo_man_page(NAME SECTION [COMPONENT component])
#
# Fills the project's version into NAME.SECTION.in and installs the page
# compressed, as Debian's policy asks.
include(ZarvoGzip)
function(zarvo_man_page name section)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  set(page ${name}.${section})
  configure_file(${page}.in ${page} @ONLY)
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  zarvo_install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/${page}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} ${component})
endfunction()
