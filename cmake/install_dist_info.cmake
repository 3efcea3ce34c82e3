# Part of the install script, run after every other file is installed: writes the distribution's
# metadata directory (CORVANE_DIST_INFO) into the package directory, so importlib.metadata finds
# the version and pip can list and uninstall the distribution. RECORD lists the files installed
# into the package directory (without hashes), then itself.
set(corvane_site "${CMAKE_INSTALL_PREFIX}/${CORVANE_SITE}")
set(corvane_info "${corvane_site}/${CORVANE_DIST_INFO}")

# Another version installed here before is replaced.
file(GLOB corvane_old LIST_DIRECTORIES true "$ENV{DESTDIR}${corvane_site}/corvane-*.dist-info")
foreach(old IN LISTS corvane_old)
  if(NOT old STREQUAL "$ENV{DESTDIR}${corvane_info}")
    file(REMOVE_RECURSE "${old}")
  endif()
endforeach()

file(INSTALL DESTINATION "${corvane_info}" TYPE FILE FILES "${CORVANE_METADATA}")
get_filename_component(corvane_tmp "${CORVANE_METADATA}" DIRECTORY)
file(WRITE "${corvane_tmp}/INSTALLER" "cmake\n")
file(WRITE "${corvane_tmp}/top_level.txt" "corvane\npondrel\n")
file(INSTALL DESTINATION "${corvane_info}" TYPE FILE FILES "${corvane_tmp}/INSTALLER" "${corvane_tmp}/top_level.txt")

# (the manifest names files by their place under the prefix, without DESTDIR)
set(corvane_record "")
foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${f}" "${corvane_site}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH rel "${corvane_site}" "${f}")
    string(APPEND corvane_record "${rel},,\n")
  endif()
endforeach()
string(APPEND corvane_record "${CORVANE_DIST_INFO}/RECORD,,\n")
file(WRITE "$ENV{DESTDIR}${corvane_info}/RECORD" "${corvane_record}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${corvane_info}/RECORD")
