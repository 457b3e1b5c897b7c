# Helpers that turn one directory under src/ into one target.
#
#   ostel_module([DEPS target...] [TEST_DEPS target...])
#       Library ostel_<path_with_underscores> from the directory's *.cpp (tests excluded).
#       When *_test.cpp files exist they form the test binary <target>_test.
#   ostel_program(NAME name [DEPS target...])
#       Executable from the directory's *.cpp.

function(_ostel_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "ostel_${name}" PARENT_SCOPE)
endfunction()

function(ostel_add_source_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

function(_ostel_add_tests target)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests OR NOT OSTEL_TESTS)
    return()
  endif()
  add_executable(${target}_test ${tests})
  target_link_libraries(${target}_test PRIVATE ${target} ${T_DEPS} GTest::gmock GTest::gtest_main)
  # GoogleTest's templates dominate the compile time of a test file: compiling the files of one
  # test binary together instantiates them once. Keep helper names in anonymous namespaces
  # distinct across the files of a directory.
  set_target_properties(${target}_test PROPERTIES UNITY_BUILD ${OSTEL_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OSTEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(ostel_module)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  _ostel_target_name(target)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    # The test build compiles a library's files in batches too: the headers they share are read
    # once per batch, which takes about 40% off the libraries' compile time.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${OSTEL_UNITY_LIBS}
                                               UNITY_BUILD_BATCH_SIZE 8)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
  _ostel_add_tests(${target} DEPS ${M_TEST_DEPS})
endfunction()

function(ostel_program)
  cmake_parse_arguments(P "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_executable(${P_NAME} ${srcs})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
  target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

#   ostel_embed_sql(TARGET target FUNCTION ns::Name DIR dir)
#       Builds the *.sql files of dir into target, as the function
#       `std::span<const migrate::EmbeddedFile> ns::Name()` (declare it where it is used).
function(ostel_embed_sql)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;DIR" "" ${ARGN})
  file(GLOB sql_files CONFIGURE_DEPENDS ${E_DIR}/*.sql)
  if(NOT sql_files)
    message(FATAL_ERROR "ostel_embed_sql: no .sql files in ${E_DIR}")
  endif()
  list(SORT sql_files)
  string(REPLACE "::" "_" stem "${E_FUNCTION}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/sql_${stem}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${E_FUNCTION} "-DFILES=${sql_files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_sql.cmake
    DEPENDS ${sql_files} ${PROJECT_SOURCE_DIR}/cmake/embed_sql.cmake
            ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding the SQL files of ${E_DIR}" VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
  # Each embedded set names its arrays alike: never batch two of them into one file.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
