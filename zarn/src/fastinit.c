/* zarn: a quiet libgit2 start-up.
 *
 * libgit2 is built with mbedTLS, whose global init parses the whole system CA bundle on every
 * git_libgit2_init(): about 50 million instructions, most of a zarn run. zarn never speaks TLS
 * (its only transport is git:// on loopback), so while zarn_init_quiet is set the certificate
 * location is reported missing to that probe.
 *
 * The wrapper is bound at link time (-Wl,--wrap=stat) and reaches only the code linked into the
 * executable from archives and zarn's own sources; the C library and every shared library keep
 * their own `stat`. The flag is set and cleared by the main thread around git_libgit2_init(),
 * before any other thread exists, and outside that window the wrapper forwards unchanged.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

int zarn_init_quiet = 0;

int __real_stat(const char* restrict path, struct stat* restrict buf);

int __wrap_stat(const char* restrict path, struct stat* restrict buf) {
  if (zarn_init_quiet && strncmp(path, "/etc/ssl/", 9) == 0) {
    errno = ENOENT;
    return -1;
  }
  return __real_stat(path, buf);
}
