// Preloaded into the server by bench/callgrind: a stand-in for pidfd_open(2)
// where the system call is refused with ENOSYS, as valgrind 3.19 (Debian 12)
// refuses it for the programs it runs. The server watches its plug-in host
// through a pidfd and does not start without one.
//
// The stand-in is the read end of a pipe whose write end a thread of its own
// closes once the process has ended (waitid with WNOWAIT, so the server
// still reaps it itself): like a pidfd, it becomes readable when the process
// ends. Where the real call works, it is used unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

struct watch {
  pid_t pid;
  int write_end;
};

static void* watch_process(void* argument) {
  struct watch watch = *(struct watch*)argument;
  free(argument);
  siginfo_t info;
  while (waitid(P_PID, (id_t)watch.pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  close(watch.write_end);
  return NULL;
}

static long stand_in_pidfd_open(pid_t pid) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  struct watch* watch = malloc(sizeof *watch);
  pthread_attr_t attributes;
  pthread_t thread;
  int started = -1;
  if (watch != NULL && pthread_attr_init(&attributes) == 0) {
    watch->pid = pid;
    watch->write_end = ends[1];
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The thread takes no signal: the server's own threads handle those it
    // handles (a process-wide SIGTERM must not end the server here).
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    started = pthread_create(&thread, &attributes, watch_process, watch);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    pthread_attr_destroy(&attributes);
  }
  if (started != 0) {
    free(watch);
    close(ends[0]);
    close(ends[1]);
    errno = ENOSYS;
    return -1;
  }
  return ends[0];
}

long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (int i = 0; i < 6; ++i) arguments[i] = va_arg(list, long);
  va_end(list);

  static long (*real_syscall)(long, ...);
  if (real_syscall == NULL) real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  long result = real_syscall(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                             arguments[5]);
  if (number == SYS_pidfd_open && result < 0 && errno == ENOSYS) {
    return stand_in_pidfd_open((pid_t)arguments[0]);
  }
  return result;
}
