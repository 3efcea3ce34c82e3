# Part of the install script: sets CORVANE_SITE, the package directory relative to the install
# prefix. Given CORVANE_INSTALL_DIR (may be empty) and CORVANE_SITE_LAYOUT (the default relative
# directory, then the interpreter's own package directories).
if(CORVANE_INSTALL_DIR)
  set(CORVANE_SITE "${CORVANE_INSTALL_DIR}")
else()
  list(POP_FRONT CORVANE_SITE_LAYOUT CORVANE_SITE)
  string(REGEX REPLACE "/+$" "" corvane_prefix "${CMAKE_INSTALL_PREFIX}")
  # Under one of the interpreter's own prefixes, the package directory it reads there.
  foreach(dir IN LISTS CORVANE_SITE_LAYOUT)
    string(FIND "${dir}" "${corvane_prefix}/lib/" at)
    if(at EQUAL 0)
      file(RELATIVE_PATH CORVANE_SITE "${corvane_prefix}" "${dir}")
      break()
    endif()
  endforeach()
endif()
message(STATUS "Package directory: ${CMAKE_INSTALL_PREFIX}/${CORVANE_SITE}")
