# The API reference from the public headers with Doxygen (Debian's doxygen), in the build tree:
# cmake --build build --target ostrel_docs writes docs/html/ under the build folder. Not part
# of the default build; without Doxygen the target says so and fails.
find_program(OSTREL_DOXYGEN doxygen)
set(OSTREL_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
set(OSTREL_DOCS_INPUT "")
foreach(header ${OSTREL_PUBLIC_HEADERS})
  string(APPEND OSTREL_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/${header}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${OSTREL_DOCS_DIR}/Doxyfile @ONLY)
if(OSTREL_DOXYGEN)
  add_custom_target(ostrel_docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${OSTREL_DOCS_DIR}/html
    COMMAND ${OSTREL_DOXYGEN} ${OSTREL_DOCS_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "API reference: ${OSTREL_DOCS_DIR}/html/index.html" VERBATIM)
else()
  add_custom_target(ostrel_docs
    COMMAND ${CMAKE_COMMAND} -E echo "ostrel_docs: doxygen not found (Debian package doxygen)"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endif()
