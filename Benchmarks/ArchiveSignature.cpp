// The strong signature check of a large archive (the step an "archive"
// element with a "signature" attribute runs before the install uses the
// archive) against "openssl dgst -sha1" of the same file: both read the
// whole file once and hash it, so the ratio shows what the check costs
// beyond the digest itself. The archive (stored members of incompressible
// bytes) is written once with the archive writer and signed with a key
// openssl makes over openssl's own digest of it, so each check that
// authenticates it agrees with openssl. Ours and openssl run in turn, best
// of several rounds; the ratio (time ours / time theirs) is printed and
// added to the summary table. Nothing here passes or fails.
//
// TARVOLIN_SIGNATURE_BENCH_MIB sets the archive's size in MiB (default
// 1024), TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileSignatureSettings.h"
#include "Packages/Kivra/KFileWrite.h"
#include "TestSupport/TestSupport.h"

namespace {

struct Workload {
    std::string folder;
    std::string archivePath;
    std::string keyPath;
    std::vector<uint8_t> modulus;  // least significant byte first
    std::vector<uint8_t> exponent; // least significant byte first
    std::string digestHex;         // SHA-1 of the signed bytes
    uint64_t bytes = 0;
};

Workload* g_work = nullptr;

bool Fail(const char* what)
{
    std::fprintf(stderr, "archive signature benchmark: %s\n", what);
    return false;
}

// Writes the archive: members of at most 256 MiB each, stored plainly,
// filled 4 MiB at a time.
bool WriteArchive(const std::string& path, uint64_t total)
{
    Tarvolin::IOUnit* unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), 0x407);
    if (unit == nullptr)
        return false;
    ArchiveHandle archive = 0;
    const bool created = KFileCreateArchive(unit, path.c_str(), 0, 0, &archive, nullptr);
    Tarvolin::IOUnit::Release(unit);
    if (!created)
        return false;
    std::vector<uint8_t> piece(4u << 20);
    bool ok = true;
    uint64_t seed = 1;
    for (uint32_t index = 0; ok && total > 0; ++index) {
        const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(total, 256u << 20));
        total -= size;
        Tarvolin::IOUnit* member = nullptr;
        const std::string name = "Data\\part" + std::to_string(index) + ".bin";
        if (!KFileCreateFile(archive, name.c_str(), size, 0, &member)) {
            ok = false;
            break;
        }
        for (uint32_t written = 0; ok && written < size;) {
            const uint32_t count = std::min<uint32_t>(size - written, uint32_t(piece.size()));
            Tarvolin::Test::FillIncompressible(piece.data(), count, seed++);
            ok = KFileWriteFile(member, piece.data(), count);
            written += count;
        }
        ok = KFileCloseFile(member) && ok;
    }
    return KFileCloseArchive(archive) && ok;
}

bool Prepare(uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-signbench-");
    if (g_work->folder.empty())
        return Fail("no private folder");
    g_work->archivePath = g_work->folder + "/Signed.KVR";
    g_work->keyPath = g_work->folder + "/key.pem";
    if (!WriteArchive(g_work->archivePath, uint64_t(mebibytes) << 20))
        return Fail("the archive writer failed");

    using Tarvolin::Test::RunProgram;
    if (RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", g_work->keyPath})
            .exitCode != 0)
        return Fail("openssl cannot make a key");
    const Tarvolin::Test::ProgramResult modulus =
        RunProgram({"openssl", "rsa", "-in", g_work->keyPath, "-noout", "-modulus"});
    const size_t equals = modulus.output.find('=');
    if (modulus.exitCode != 0 || equals == std::string::npos)
        return Fail("openssl does not show the modulus");
    for (size_t i = equals + 1; i + 1 < modulus.output.size() && modulus.output[i] != '\n'; i += 2)
        g_work->modulus.insert(g_work->modulus.begin(),
                               uint8_t(std::stoi(modulus.output.substr(i, 2), nullptr, 16)));
    g_work->exponent = {0x01, 0x00, 0x01, 0x00};

    // The signed block over openssl's digest of the archive file.
    const Tarvolin::Test::ProgramResult digest =
        RunProgram({"openssl", "dgst", "-sha1", "-binary", g_work->archivePath});
    if (digest.exitCode != 0 || digest.output.size() != 20)
        return Fail("openssl cannot digest the archive");
    g_work->digestHex = Tarvolin::Test::Hex(reinterpret_cast<const uint8_t*>(digest.output.data()), 20);
    const size_t k = g_work->modulus.size();
    std::string block(k, char(Tarvolin::Kivra::k_signatureFillValue));
    block.replace(0, 20, digest.output);
    block[k - 1] = char(Tarvolin::Kivra::k_signatureEndValue);
    Tarvolin::Test::ProgramOptions input;
    input.input.assign(block.rbegin(), block.rend());
    const Tarvolin::Test::ProgramResult signature =
        RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", g_work->keyPath, "-pkeyopt",
                    "rsa_padding_mode:none"},
                   input);
    if (signature.exitCode != 0 || signature.output.size() != k)
        return Fail("openssl cannot sign");
    std::FILE* file = std::fopen(g_work->archivePath.c_str(), "ab");
    if (file == nullptr)
        return Fail("cannot append the signature");
    const std::string tail = "NGIS" + std::string(signature.output.rbegin(), signature.output.rend());
    const bool appended = std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
    if (std::fclose(file) != 0 || !appended)
        return Fail("cannot append the signature");
    g_work->bytes = uint64_t(mebibytes) << 20;
    return true;
}

// One strong signature check of the archive, opened for it as the install
// opens it.
bool RunSignatureCheck()
{
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(g_work->archivePath.c_str(), 0, 0, &archive))
        return Fail("the archive does not open");
    uint32_t outcome = 0;
    const bool passed = KFileAuthenticateArchiveEx(archive, &outcome, g_work->modulus.data(),
                                                   uint32_t(g_work->modulus.size()), g_work->exponent.data(),
                                                   uint32_t(g_work->exponent.size()), nullptr);
    KFileCloseArchive(archive);
    return passed || Fail("the archive did not authenticate");
}

bool RunOpensslDigest()
{
    const Tarvolin::Test::ProgramResult run =
        Tarvolin::Test::RunProgram({"openssl", "dgst", "-sha1", g_work->archivePath});
    if (run.exitCode != 0)
        return Fail("cannot run openssl");
    // openssl digests the whole file, signature block included; the
    // signature covers the archive before it, so the digests differ but the
    // work is the same within a few hundred bytes.
    if (run.output.find("= ") == std::string::npos)
        return Fail(("unexpected output from openssl: " + run.output).c_str());
    return true;
}

void Cleanup() { Tarvolin::Bench::RemoveWorkload(g_work); }

} // namespace

int main()
{
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_SIGNATURE_BENCH_MIB", 1024, 8192);
    if (!Prepare(mebibytes)) {
        Cleanup();
        return 1;
    }
    std::printf("Archive: %u MiB signed, SHA-1 %s, at %s\n", mebibytes, g_work->digestHex.c_str(),
                g_work->archivePath.c_str());
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::SecondsOf;
    Tarvolin::Bench::ReportComparison(
        "archive signature check", "openssl dgst -sha1",
        Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(5), [] { return SecondsOf(RunSignatureCheck); },
                                   [] { return SecondsOf(RunOpensslDigest); }),
        0);
    Cleanup();
    return 0;
}
