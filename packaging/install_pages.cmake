# Installs the manual pages at install time, compressed (gzip -9n, as Debian's policy asks) and
# pointing at the documents where this install puts them: the pages in the tree name the
# package's folder, /usr/share/doc/ct-toolkit, which an install under another prefix moves.
# Set by the caller: PAGES (the source pages), MANDIR and DOCDIR (relative to the prefix).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(docs "${CMAKE_INSTALL_PREFIX}/${DOCDIR}")
file(MAKE_DIRECTORY "${root}/${MANDIR}/man1")
foreach(page ${PAGES})
  get_filename_component(name "${page}" NAME)
  file(READ "${page}" text)
  string(REPLACE "/usr/share/doc/ct-toolkit" "${docs}" text "${text}")
  set(plain "${root}/${MANDIR}/man1/.${name}.tmp")
  file(WRITE "${plain}" "${text}")
  set(target "${root}/${MANDIR}/man1/${name}.gz")
  message(STATUS "Installing: ${target}")
  execute_process(COMMAND gzip -9n -c "${plain}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  file(REMOVE "${plain}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
