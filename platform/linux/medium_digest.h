// The hashes of media for --verify: MD5, SHA-1 and SHA-256, as md5sum,
// sha1sum and sha256sum give them, from nettle (linked in from its static
// archive, nettle-dev: the few functions used cost a run that checks
// nothing no time at start).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace host {

enum class DigestKind { kMd5, kSha1, kSha256 };

// "md5", "sha1", "sha256".
const char* DigestName(DigestKind kind);

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(std::string_view bytes);
  // The digest in lower-case hexadecimal; the digest is then done.
  std::string Hex();

 private:
  struct State;
  DigestKind kind_;
  std::unique_ptr<State> state_;
};

}  // namespace host
