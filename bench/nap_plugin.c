/*
 * A request plug-in that takes its time: it sleeps 200 ms, then replies with
 * the request it received. bench/run-all keeps one of these calls running
 * all the time while it measures the latency of file requests, to show what
 * a slow plug-in costs the requests that do not use it.
 *
 * Built by the benchmark scripts (bench_build_plugin in bench_lib.sh) as
 * the project builds plug-ins; it is no part of the normal build.
 */

#include <errno.h>
#include <time.h>

#include <orvel/plugin.h>

/* How long every call takes. */
#define NAP_NANOSECONDS 200000000L

OV_EXPORT void ovGetReponse(OvConnection connection, OvString requestJson, OvString *replyText) {
  struct timespec left = {0, NAP_NANOSECONDS};
  (void)connection;
  /* A signal cuts the sleep short; the rest is slept after it. */
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  *replyText = ovStringAlloc(requestJson, ovStringLength(requestJson));
}
