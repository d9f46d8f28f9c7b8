// SHA-256 of a stream of bytes, from the system's libcrypto. The build
// defines TESSU_HAVE_SHA256 when the library was found; without it
// sha256_available() is false and a Sha256 object never gives a digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {

bool sha256_available();

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the library failed (no memory); the digest is then empty.
    bool update(const void* bytes, std::size_t n);
    // The digest of every byte given, as 64 lower-case hexadecimal digits;
    // empty when the library is missing or failed. Ends the stream.
    std::string hex();

private:
    void* context_ = nullptr;
    bool failed_ = false;
};

}  // namespace tessel
