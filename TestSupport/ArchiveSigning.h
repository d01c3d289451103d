// Strong signatures of archives made by openssl for the tests: RSA keys
// made (or read) by openssl, and the signature block appended to an archive
// file the way the publisher's signing tool appends it. Only the C++ library,
// POSIX and the openssl program are used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test {

struct SigningKey {
    std::string path;              // private key (PEM), inside a private folder
    std::vector<uint8_t> modulus;  // least significant byte first
    std::vector<uint8_t> exponent; // least significant byte first
};

// Reads the public half of the private key at path into key (the exponent
// is openssl's 65537); false when openssl cannot read it.
inline bool LoadSigningKey(const std::string& path, SigningKey* key)
{
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        return false;
    const ProgramResult modulus = RunProgram({openssl, "rsa", "-in", path, "-noout", "-modulus"});
    const size_t equals = modulus.output.find('=');
    if (modulus.exitCode != 0 || equals == std::string::npos)
        return false;
    std::string hex = modulus.output.substr(equals + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    key->path = path;
    key->modulus.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key->modulus.insert(key->modulus.begin(), uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    key->exponent = {0x01, 0x00, 0x01, 0x00};
    return !key->modulus.empty();
}

// A fresh RSA key made by openssl in folder (1024 bits by default: quick to
// make, and the check takes any size from 21 bytes up); false when openssl
// cannot make it.
inline bool MakeSigningKey(const std::string& folder, const std::string& name, SigningKey* key,
                           unsigned bits = 1024)
{
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        return false;
    const std::string path = folder + "/" + name + ".pem";
    if (RunProgram({openssl, "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:" + std::to_string(bits), "-out", path})
            .exitCode != 0)
        return false;
    return LoadSigningKey(path, key) && key->modulus.size() == bits / 8;
}

// Appends the strong signature block to the archive file at path: the
// marker, then the raw RSA signature (no padding, least significant byte
// first) of the expected block over SHA-1(file bytes + extra), the digest
// and the signature made by openssl.
inline bool SignArchiveFile(const std::string& path, const SigningKey& key, const std::string& extra)
{
    const std::string openssl = FindProgram("openssl");
    std::string data;
    if (openssl.empty() || key.modulus.size() < 21 || !ReadFile(path, &data))
        return false;
    ProgramOptions digestInput;
    digestInput.input = data + extra;
    const ProgramResult digest = RunProgram({openssl, "dgst", "-sha1", "-binary"}, digestInput);
    if (digest.exitCode != 0 || digest.output.size() != 20)
        return false;
    const size_t k = key.modulus.size();
    std::string block(k, char(0xFF)); // least significant first: digest, fill, end value 1
    block.replace(0, 20, digest.output);
    block[k - 1] = 0x01;
    ProgramOptions signInput;
    signInput.input.assign(block.rbegin(), block.rend());
    const ProgramResult signature = RunProgram(
        {openssl, "pkeyutl", "-decrypt", "-inkey", key.path, "-pkeyopt", "rsa_padding_mode:none"},
        signInput);
    if (signature.exitCode != 0 || signature.output.size() != k)
        return false;
    std::string file = data + "NGIS";
    file.append(signature.output.rbegin(), signature.output.rend());
    return WriteFile(path, file);
}

} // namespace Tarvolin::Test
