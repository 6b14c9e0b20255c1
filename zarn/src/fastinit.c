/* zarn: a quiet libgit2 start-up.
 *
 * git_libgit2_init starts every transport libgit2 carries. Two of them cost most of a zarn run's
 * own work and are never reached: the TLS stream (mbedTLS, which gathers HAVEGE entropy and parses
 * the whole system CA bundle) and the SSH transport (libssh2, which starts OpenSSL's engines and
 * error tables). zarn's only transport is git:// on loopback, so neither stream is ever made: their
 * global init is replaced by one that does nothing. An https:// or ssh:// address never reaches
 * libgit2, since zarn builds every address it hands it from a grpc:// one.
 *
 * The wrappers are bound at link time (-Wl,--wrap=…) and reach only the references made from
 * the archives linked into the executable; the shared libraries keep their own.
 */

int __wrap_git_mbedtls_stream_global_init(void) { return 0; }

int __wrap_git_transport_ssh_global_init(void) { return 0; }
