/*
 * An ODBC "driver" that crashes in the first function the driver manager
 * calls, as a faulty driver might while a connection is opened. It writes
 * through a null pointer read from a volatile object, so that neither the
 * compiler nor the sanitizers replace the write with a trap of their own.
 */

#include <stddef.h>

static int *volatile nowhere = NULL;

__attribute__((visibility("default"), no_sanitize("address", "undefined"))) short SQLAllocHandle(
    short handle_type, void *input_handle, void **output_handle) {
  (void)handle_type;
  (void)input_handle;
  (void)output_handle;
  *nowhere = 1;
  return -1;
}
