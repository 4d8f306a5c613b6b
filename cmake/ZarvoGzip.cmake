# zarvo_install_gzipped(FILE DESTINATION DIR [RENAME NAME] [COMPONENT COMPONENT])
#
# Installs FILE compressed, as NAME.gz (NAME defaults to FILE's own name),
# the way Debian ships manuals, changelogs and longer documents: gzip -9n,
# without the file's name or time stamp, so that builds are reproducible.
function(zarvo_install_gzipped file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;RENAME;COMPONENT" "")
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "zarvo_install_gzipped(${file}): DESTINATION is required")
  endif()
  get_filename_component(source ${file} ABSOLUTE)
  set(name ${arg_RENAME})
  if(NOT name)
    get_filename_component(name ${file} NAME)
  endif()
  # One folder per component, so that two packages may each have a file of
  # the same name (a changelog.Debian each).
  set(component ${arg_COMPONENT})
  if(NOT component)
    set(component ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${component})
  add_custom_command(OUTPUT ${dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${name}
    COMMAND gzip -9 -n -f ${dir}/${name}
    DEPENDS ${source} VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip-${component}-${name}" target)
  add_custom_target(${target} ALL DEPENDS ${dir}/${name}.gz)
  install(FILES ${dir}/${name}.gz DESTINATION ${arg_DESTINATION} COMPONENT ${component})
endfunction()
