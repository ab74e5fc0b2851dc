# The sandbox facilities (profiles, folder grants with POSIX ACLs, jobs and
# confined children, named mutexes) link libacl and libseccomp, so they live in a library of
# their own that only the broker links.
find_library(ORVIK_ACL_LIBRARY acl REQUIRED)
find_library(ORVIK_SECCOMP_LIBRARY seccomp REQUIRED)
add_library(orvik_platform_sandbox STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/access_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/acl_entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/acl_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/app_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/child_root.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/child_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/id_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/job_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/job_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/mount_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/named_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/process_count.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/syscall_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox/tree_walk.cpp)
target_include_directories(orvik_platform_sandbox PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sandbox/include)
target_link_libraries(orvik_platform_sandbox PUBLIC orvik_platform orvik_common ${ORVIK_ACL_LIBRARY}
                      ${ORVIK_SECCOMP_LIBRARY} Threads::Threads)
