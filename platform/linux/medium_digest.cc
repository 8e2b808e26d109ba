/*
 * Computes an MD5, SHA-1 or SHA-256 hash over bytes fed in pieces and gives it as hexadecimal
 * text. The kind fixed at construction picks the one nettle context that Update feeds and Hex
 * finishes.
 */
#include "platform/linux/medium_digest.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdint>

namespace host {

struct Digest::State {
  md5_ctx md5;
  sha1_ctx sha1;
  sha256_ctx sha256;
};

const char* DigestName(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5:
      return "md5";
    case DigestKind::kSha1:
      return "sha1";
    case DigestKind::kSha256:
      return "sha256";
  }
  // Reached only by a value outside the enumerators.
  return "sha256";
}

Digest::Digest(DigestKind kind) : kind_(kind), state_(std::make_unique<State>()) {
  // All three contexts are initialised, though kind_ lets only one be used.
  md5_init(&state_->md5);
  sha1_init(&state_->sha1);
  sha256_init(&state_->sha256);
}

// Defined here because unique_ptr can delete a State only where the type is complete.
Digest::~Digest() = default;

void Digest::Update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  switch (kind_) {
    case DigestKind::kMd5:
      md5_update(&state_->md5, bytes.size(), data);
      break;
    case DigestKind::kSha1:
      sha1_update(&state_->sha1, bytes.size(), data);
      break;
    case DigestKind::kSha256:
      sha256_update(&state_->sha256, bytes.size(), data);
      break;
  }
}

std::string Digest::Hex() {
  // Sized for the longest digest, 32 bytes; MD5 fills 16 and SHA-1 20.
  std::uint8_t out[SHA256_DIGEST_SIZE];
  std::size_t size = 0;
  switch (kind_) {
    case DigestKind::kMd5:
      size = MD5_DIGEST_SIZE;
      md5_digest(&state_->md5, size, out);
      break;
    case DigestKind::kSha1:
      size = SHA1_DIGEST_SIZE;
      sha1_digest(&state_->sha1, size, out);
      break;
    case DigestKind::kSha256:
      size = SHA256_DIGEST_SIZE;
      sha256_digest(&state_->sha256, size, out);
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xa5 gives "a5".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

}  // namespace host
