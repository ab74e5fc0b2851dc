/* Locked secret buffers: zero-filled memory for secrets, locked into physical
   memory where the system allows it, wiped, unlocked and freed on release. */
#ifndef ORVIK_SEC_NATIVE_H
#define ORVIK_SEC_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A zero-filled buffer of 1 to 1,048,576 bytes, or null. When locked_out is
   not null it receives 1 when the buffer is locked into memory, else 0. */
void* orvik_sec_alloc_locked(uint64_t size, uint8_t* locked_out);

/* Wipes, unlocks and frees a buffer; size must be the one it was allocated
   with (else -1 and nothing changes). Null gives 0. */
int32_t orvik_sec_free_locked(void* data, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif
