# Writes a GResource description of every file below SOURCE_DIR, under PREFIX.
# Run at build time (cmake -P), because the bundler's asset names carry
# content hashes and are only known once the interface has been built.
#   -DSOURCE_DIR=<dir> -DOUTPUT=<file.gresource.xml> -DPREFIX=</resource/prefix>
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR OUTPUT PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gresource_xml.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "gresource_xml.cmake: ${SOURCE_DIR} has no index.html")
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  if(f MATCHES "[<>&\"]")
    message(FATAL_ERROR "gresource_xml.cmake: unexpected character in file name ${f}")
  endif()
  # Text compresses well; formats that are compressed already are stored as is.
  if(f MATCHES "\\.(png|jpe?g|gif|webp|ico|woff2?|gz|br|zip)$")
    string(APPEND xml "    <file>${f}</file>\n")
  else()
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

# Leave the file untouched when nothing changed, so its timestamp stays.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL xml)
  file(WRITE "${OUTPUT}" "${xml}")
endif()
