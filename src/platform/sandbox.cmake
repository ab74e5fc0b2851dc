# The sandbox facilities (profiles, folder grants with POSIX ACLs, jobs and
# confined children, named mutexes) link libacl, so they live in a library of
# their own that only the broker links.
file(GLOB ORVIK_PLATFORM_SANDBOX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sandbox/*.cpp)
if(ORVIK_PLATFORM_SANDBOX_SOURCES)
  find_library(ORVIK_ACL_LIBRARY acl REQUIRED)
  add_library(orvik_platform_sandbox STATIC ${ORVIK_PLATFORM_SANDBOX_SOURCES})
  target_include_directories(orvik_platform_sandbox PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sandbox/include)
  target_link_libraries(orvik_platform_sandbox PUBLIC orvik_platform orvik_common ${ORVIK_ACL_LIBRARY} Threads::Threads)

  # The broker's sandbox and ledger modules as a library of their own, so that
  # their tests and the helper programs of those tests can call them directly.
  set(ORVIK_BROKER_DIR ${PROJECT_SOURCE_DIR}/src/sandbox_broker)
  if(EXISTS ${ORVIK_BROKER_DIR}/sandbox.cpp AND EXISTS ${ORVIK_BROKER_DIR}/ledger.cpp)
    add_library(orvik_broker_sandbox_core STATIC ${ORVIK_BROKER_DIR}/sandbox.cpp ${ORVIK_BROKER_DIR}/ledger.cpp)
    target_include_directories(orvik_broker_sandbox_core PUBLIC ${ORVIK_BROKER_DIR})
    target_link_libraries(orvik_broker_sandbox_core PUBLIC orvik_platform_sandbox orvik_platform orvik_common Threads::Threads)

    # The test folder's targets exist only once the whole tree is read.
    function(orvik_link_broker_sandbox_tests)
      file(GLOB tests ${PROJECT_SOURCE_DIR}/tests/sandbox_broker/broker_sandbox*_test.cpp
                      ${PROJECT_SOURCE_DIR}/tests/sandbox_broker/broker_ledger*_test.cpp
                      ${PROJECT_SOURCE_DIR}/tests/sandbox_broker/support/sandbox_*.cpp)
      foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(name STREQUAL "sandbox_probe")
          # The probe runs under small address-space limits, where a sanitizer's
          # shadow memory cannot be reserved; it uses libc alone.
          if(TARGET sandbox_broker_support_${name})
            target_compile_options(sandbox_broker_support_${name} PRIVATE -fno-sanitize=all)
            target_link_options(sandbox_broker_support_${name} PRIVATE -fno-sanitize=all)
          endif()
          continue()
        endif()
        foreach(t IN ITEMS ${name} sandbox_broker_support_${name})
          if(TARGET ${t})
            target_link_libraries(${t} PRIVATE orvik_broker_sandbox_core)
          endif()
        endforeach()
      endforeach()
    endfunction()
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orvik_link_broker_sandbox_tests)
  endif()
endif()
