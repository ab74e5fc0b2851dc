# Test layout shared by every tests/<deliverable>/ folder:
# - each name in TESTS (NAME.cpp) becomes its own GoogleTest program, discovered
#   by CTest;
# - each name in SUPPORT (support/NAME.cpp) becomes a helper program of that
#   name in ${CMAKE_CURRENT_BINARY_DIR}/support (fake workers, fake tool
#   servers, ...);
#   those named in PLAIN_SUPPORT stay plain programs in instrumented builds too
#   (they run under small address-space limits or in timed checks, where a
#   sanitizer's shadow memory or start-up cost gets in the way);
# - the tests learn where the built deliverables and helpers are from
#   compile definitions, and where the source tree is (for fixtures);
# - a folder may give one test program's tests more CTest properties by setting
#   ORVIK_TEST_PROPERTIES_<program> before the call, e.g. a RESOURCE_LOCK for
#   tests that share something the machine has only once.
function(orvik_add_test_dir)
  cmake_parse_arguments(ARG "" "" "TESTS;SUPPORT;LIBS;DEPENDS;LABELS;PLAIN_SUPPORT" ${ARGN})
  if(NOT ARG_TESTS)
    message(FATAL_ERROR "orvik_add_test_dir in ${CMAKE_CURRENT_SOURCE_DIR} names no TESTS")
  endif()
  foreach(name IN LISTS ARG_PLAIN_SUPPORT)
    if(NOT name IN_LIST ARG_SUPPORT)
      message(FATAL_ERROR "PLAIN_SUPPORT ${name} is not in SUPPORT")
    endif()
  endforeach()
  foreach(dep IN LISTS ARG_DEPENDS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "test dependency ${dep} is not a target")
    endif()
  endforeach()
  set(support_dir ${CMAKE_CURRENT_BINARY_DIR}/support)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(support_targets)
  foreach(name IN LISTS ARG_SUPPORT)
    set(target ${dir}_support_${name})
    add_executable(${target} support/${name}.cpp)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${support_dir})
    target_link_libraries(${target} PRIVATE orvik_common orvik_platform Threads::Threads ${ARG_LIBS})
    if(ORVIK_INSTRUMENTED AND name IN_LIST ARG_PLAIN_SUPPORT)
      target_compile_options(${target} PRIVATE -fno-sanitize=all)
      target_link_options(${target} PRIVATE -fno-sanitize=all)
    endif()
    list(APPEND support_targets ${target})
  endforeach()

  foreach(name IN LISTS ARG_TESTS)
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE orvik_common orvik_platform GTest::gtest_main GTest::gmock ${CMAKE_DL_LIBS} Threads::Threads ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_definitions(${name} PRIVATE
      ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ORVIK_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ORVIK_TEST_SUPPORT_DIR="${support_dir}"
      ORVIK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
    foreach(dep IN LISTS ARG_DEPENDS)
      string(TOUPPER ${dep} def)
      string(REPLACE "-" "_" def ${def})
      target_compile_definitions(${name} PRIVATE ${def}_PATH="$<TARGET_FILE:${dep}>")
      add_dependencies(${name} ${dep})
    endforeach()
    if(support_targets)
      add_dependencies(${name} ${support_targets})
    endif()
    # The program's name is a label too, so that a run can pick whole programs
    # (scripts/tsan); it also keeps the LABELS value from ever being empty,
    # which would take the next name as its value.
    set(labels ${ARG_LABELS} ${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" ${ORVIK_TEST_PROPERTIES_${name}})
  endforeach()
endfunction()
