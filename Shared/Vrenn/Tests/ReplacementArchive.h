// Replacement-installer archives for the tests: written with the archive
// writer and signed by openssl, with the key pair the build made for the
// self-update (its public half is compiled in) or with another one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileSignatureSettings.h"
#include "TarvolinCore/Source/Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "TarvolinCore/Source/Packages/Kivra/Tests/ArchiveFixtureArchives.h"
#include "TestSupport/ArchiveSigning.h"

namespace ReplacementTest {

using Members = std::vector<std::pair<std::string, std::string>>;

// A new archive at path holding the members in order, stored as they are
// with their CRC-32 recorded; true when every step and the write-back on
// close succeeded.
inline bool WriteArchive(const std::string& path, const Members& members)
{
    return ArchiveWriteTest::WriteMembers(path, members,
                                          ArchiveWriteTest::MemberForm{.compress = false,
                                                                       .checksums = KFILE_CHECKSUM_CRC32});
}

// Whether the build made the key it trusts (and so holds its private half):
// not so when it was given the publisher's public key.
inline bool BuildMadeItsKey()
{
#if defined(TARVOLIN_SELFUPDATE_TEST_SIGNING_KEY)
    return true;
#else
    return false;
#endif
}

// The private half of the key this build trusts for replacements.
inline bool LoadBuildKey(Tarvolin::Test::SigningKey* key)
{
#if defined(TARVOLIN_SELFUPDATE_TEST_SIGNING_KEY)
    return Tarvolin::Test::LoadSigningKey(TARVOLIN_SELFUPDATE_TEST_SIGNING_KEY, key);
#else
    (void)key;
    return false;
#endif
}

// Writes the archive and signs it as the publisher of replacements does:
// with the key and the self-update's text.
inline bool WriteSignedArchive(const std::string& path, const Members& members,
                               const Tarvolin::Test::SigningKey& key)
{
    return WriteArchive(path, members) &&
           Tarvolin::Test::SignArchiveFile(path, key, Tarvolin::Kivra::k_signatureSelfUpdateExtraText);
}

// The same written by the independent fixture writer, for member names the
// archive writer refuses to make (that climb out of a folder, say).
inline bool WriteSignedFixtureArchive(const std::string& path, const Members& members,
                                      const Tarvolin::Test::SigningKey& key)
{
    return ArchiveFixture::WriteArchive(path, members, true) &&
           Tarvolin::Test::SignArchiveFile(path, key, Tarvolin::Kivra::k_signatureSelfUpdateExtraText);
}

} // namespace ReplacementTest
