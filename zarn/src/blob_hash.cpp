/*
 * Computes the id git gives a blob: SHA-1 over the header with its decimal length, then over the
 * bytes passed to update. The length is hashed first, so it must be known beforehand, and finish
 * ends the digest.
 */
#include "blob_hash.hpp"

#include <openssl/evp.h>

namespace zarn {

BlobHasher::BlobHasher(uint64_t length) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  const std::string header = "blob " + std::to_string(length);
  EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx_, header.c_str(), header.size() + 1);  // with its NUL
}

BlobHasher::~BlobHasher() { EVP_MD_CTX_free(ctx_); }

void BlobHasher::update(const char* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }

git_oid BlobHasher::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  git_oid id{};
  if (length == GIT_OID_RAWSZ) std::memcpy(id.id, digest, GIT_OID_RAWSZ);
  return id;
}

}  // namespace zarn
