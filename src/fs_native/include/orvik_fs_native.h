/* Public C interface of the workspace file-system library.
 *
 * Text arguments are NUL-terminated UTF-8; a null pointer or invalid UTF-8
 * counts as absent. Options, requests and results are JSON texts. Every
 * export but orvik_fs_free returns 0 on success and -1 on failure; on failure
 * no result text is handed over. A result text stored through an out-pointer
 * belongs to the caller until it is passed to orvik_fs_free.
 *
 * Cancel bytes may be null (never cancelled); the caller may set the byte to
 * non-zero from another thread at any time, and the library only reads it.
 */
#ifndef ORVIK_FS_NATIVE_H
#define ORVIK_FS_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
#define ORVIK_FS_API extern "C" __attribute__((visibility("default")))
#else
#define ORVIK_FS_API __attribute__((visibility("default")))
#endif

ORVIK_FS_API int32_t orvik_fs_search(const char* root, const char* query, const char* options,
                                     const uint8_t* cancel, char** out);
ORVIK_FS_API int32_t orvik_fs_discover(const char* root, const char* options, const uint8_t* cancel,
                                       char** out);
ORVIK_FS_API int32_t orvik_fs_glob(const char* root, const char* pattern, const char* options,
                                   const uint8_t* cancel, char** out);
ORVIK_FS_API int32_t orvik_fs_prepare_batch(const char* request, const uint8_t* cancel, char** out);
ORVIK_FS_API int32_t orvik_fs_diff(const char* left, const char* right, const char* options, char** out);
ORVIK_FS_API int32_t orvik_fs_watch_start(const char* root, const char* options, uint64_t* handle);
ORVIK_FS_API int32_t orvik_fs_watch_poll(uint64_t handle, uint64_t max_wait_ms, char** out);
ORVIK_FS_API int32_t orvik_fs_watch_stop(uint64_t handle);
ORVIK_FS_API void orvik_fs_free(char* text);
/* Returns 0 for a zero byte. For a non-zero byte it raises the library's
 * internal fault "synthetic ffi panic": the message goes to standard error
 * and the process aborts (SIGABRT); the call never returns. */
ORVIK_FS_API int32_t orvik_fs_test_panic_guard(uint8_t panic);

#endif
