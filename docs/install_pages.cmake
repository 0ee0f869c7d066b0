# Run by cmake --install: writes the manual pages with @DOCDIR@ replaced by the doc folder as a
# reader of this installation finds it, and installs them. Given: pages_source, pages_built,
# pages, doc_folder and man_folder (relative to the prefix), and doc_shown (see CMakeLists.txt).
if(doc_shown STREQUAL "")
  set(doc_shown "${CMAKE_INSTALL_PREFIX}/${doc_folder}")
elseif(doc_shown STREQUAL "RELEASE")
  get_filename_component(top "${CMAKE_INSTALL_PREFIX}" NAME)
  set(doc_shown "${top}/${doc_folder}")
endif()
set(written "")
foreach(page IN LISTS pages)
  file(READ "${pages_source}/${page}" text)
  string(REPLACE "@DOCDIR@" "${doc_shown}" text "${text}")
  file(WRITE "${pages_built}/${page}" "${text}")
  list(APPEND written "${pages_built}/${page}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${man_folder}/man1" TYPE FILE FILES ${written})
