/* zarn: libgit2 without the GSSAPI library.
 *
 * The libgit2 archive carries HTTP Negotiate authentication, which calls GSSAPI; Debian ships
 * that only as a shared library, and loading it with the Kerberos libraries it pulls in cost
 * every zarn run about a third of its start-up. zarn speaks only git:// to its loopback server and
 * never HTTP, so no Negotiate exchange can start: these stand-ins make the archive link without
 * the library, and each answers GSS_S_FAILURE, so that a Negotiate attempt, were one ever made,
 * fails as it does on a machine without Kerberos.
 */
#include <stddef.h>
#include <stdint.h>

typedef uint32_t OM_uint32;

enum { gss_failure = 13u << 16 }; /* GSS_S_FAILURE */

static OM_uint32 refuse(OM_uint32* minor) {
  if (minor) *minor = 0;
  return gss_failure;
}

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

OM_uint32 gss_indicate_mechs(OM_uint32* minor, void** mechs) {
  if (mechs) *mechs = NULL;
  return refuse(minor);
}

OM_uint32 gss_import_name(OM_uint32* minor, const void* buffer, const void* type, void** name) {
  (void)buffer;
  (void)type;
  if (name) *name = NULL;
  return refuse(minor);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, const void* credential, void** context, const void* target,
                               const void* mech, OM_uint32 flags, OM_uint32 lifetime, const void* bindings,
                               const void* input, void** actual_mech, void* output, OM_uint32* actual_flags,
                               OM_uint32* actual_lifetime) {
  (void)credential, (void)context, (void)target, (void)mech, (void)flags, (void)lifetime, (void)bindings;
  (void)input, (void)output;
  if (actual_mech) *actual_mech = NULL;
  if (actual_flags) *actual_flags = 0;
  if (actual_lifetime) *actual_lifetime = 0;
  return refuse(minor);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, const void* mech, OM_uint32* more,
                             void* text) {
  (void)status, (void)type, (void)mech, (void)text;
  if (more) *more = 0;
  return refuse(minor);
}

/* Nothing was ever made, so there is nothing to release. */
OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** context, void* output) {
  (void)context, (void)output;
  if (minor) *minor = 0;
  return 0;
}

OM_uint32 gss_release_buffer(OM_uint32* minor, void* buffer) {
  (void)buffer;
  if (minor) *minor = 0;
  return 0;
}

OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
  (void)name;
  if (minor) *minor = 0;
  return 0;
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, void** set) {
  (void)set;
  if (minor) *minor = 0;
  return 0;
}
