// zarn: a file version's id, computed over its bytes as they pass, so no version is held whole to
// be named.
#pragma once
#include "util.hpp"

#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zarn {

class BlobHasher {
 public:
  explicit BlobHasher(uint64_t length);  // the version's length, which its id covers
  ~BlobHasher();
  BlobHasher(const BlobHasher&) = delete;
  BlobHasher& operator=(const BlobHasher&) = delete;
  void update(const char* data, size_t size);
  git_oid finish();
  bool matches(const git_oid& id) {
    const git_oid got = finish();
    return git_oid_equal(&got, &id);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace zarn
