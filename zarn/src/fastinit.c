/* zarn: fast process start.
 *
 * Debian's libgit2 1.5 is built with mbedTLS, whose global init parses the whole system CA bundle
 * (/etc/ssl/certs/ca-certificates.crt) on every git_libgit2_init(): about 9 ms per process. The
 * application runs zarn once per staged path, so that cost dominates a save point. zarn never
 * speaks TLS (its only transport is git:// on loopback), so while zarn_init_quiet is set, the
 * certificate location is reported missing to libgit2's probe. This `stat` definition interposes
 * libc's for the executable and its libraries; outside that window it forwards unchanged.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stddef.h>
#include <sys/stat.h>

int zarn_init_quiet = 0;

int stat(const char* restrict path, struct stat* restrict buf) {
  if (zarn_init_quiet && strncmp(path, "/etc/ssl/", 9) == 0) {
    errno = ENOENT;
    return -1;
  }
  return fstatat(AT_FDCWD, path, buf, 0);
}

/* The same reasoning for libssh2 (its init sets up OpenSSL) and mbedTLS's random generator seed:
 * zarn never opens ssh or TLS connections (remote URLs are always mapped to git://), so
 * libgit2's global init does not need them. These definitions only answer libgit2's init calls. */
struct mbedtls_ctr_drbg_context;
int libssh2_init(int flags) {
  (void)flags;
  return 0;
}
int mbedtls_ctr_drbg_seed(struct mbedtls_ctr_drbg_context* ctx, int (*f_entropy)(void*, unsigned char*, size_t),
                          void* p_entropy, const unsigned char* custom, size_t len) {
  (void)ctx; (void)f_entropy; (void)p_entropy; (void)custom; (void)len;
  return 0;
}
