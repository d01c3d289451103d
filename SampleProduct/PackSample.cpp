// tarvolin-pack-sample: packs the sample product's installer data into a
// tomes folder with the archive writer.
//
//   tarvolin-pack-sample <SampleProduct folder> <tomes folder> [--bulk-mib N]
//                        [--bulk-out <folder>]
//
// It reads "Pack.txt" of the sample folder, one tab-separated instruction a
// line ('#' starts a comment):
//   archive   <archive name>  <zlib|bzip2|lzma|none>   starts a new archive
//   file      <member name>   <file>                   a member, the file as it is
//   patch     <member name>   <old file>  <new file>   a difference patch (old to new)
//   copypatch <member name>   <file>                   a patch that carries the file whole
//   copy      <file>                                   copied into the tomes folder
//   picture   <member name>   <kind> <width> <height> <colour> <colour>
//             a skin picture the packer draws (SkinPictures.h)
//   script    <member name>   <file>                   the install script: its
//             "<!--BULK-->" line becomes the bulk data's repack lines, and
//             every "@size(<file>)" the size of that sample file
// Files are named relative to the sample folder. With --bulk-mib N the last
// archive also gets N MiB of generated, partly compressible data members
// ("Bulk\partK.bin", 16 MiB each) that the script installs into "Bulk\"
// (the install benchmark's workload); --bulk-out also writes those members
// as plain files "partK.bin" into a folder (the benchmark's yardstick input).
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileWrite.h"
#include "SkinPictures.h"

namespace {

constexpr uint32_t k_bulkPiece = 16u << 20;

bool Fail(const std::string& what)
{
    std::fprintf(stderr, "tarvolin-pack-sample: %s\n", what.c_str());
    return false;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail("cannot read " + path);
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return out.good() || Fail("cannot write " + path);
}

void PutU16(std::vector<uint8_t>* out, uint16_t v)
{
    out->push_back(uint8_t(v));
    out->push_back(uint8_t(v >> 8));
}

void PutU32(std::vector<uint8_t>* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(v >> (8 * i)));
}

// A 32-bit sign-magnitude value in an 8-byte length field (high half 0).
void PutLength(std::vector<uint8_t>* out, uint32_t v)
{
    PutU32(out, v);
    PutU32(out, 0);
}

std::vector<uint8_t> PatchHeader(uint8_t flags, const std::vector<uint8_t>& source, uint32_t targetSize)
{
    std::vector<uint8_t> out;
    PutU16(&out, 24);
    out.push_back(4);
    out.push_back(flags);
    const uint32_t crc =
        source.empty() ? 0 : uint32_t(crc32(0, source.data(), static_cast<uInt>(source.size())));
    PutU32(&out, crc);
    PutU32(&out, uint32_t(source.size()));
    PutU32(&out, targetSize);
    out.resize(24, 0);
    return out;
}

// The difference patch of the simplest form: one control triple that adds
// the byte differences over the common length and takes the rest of the new
// file from the extra block.
std::vector<uint8_t> DifferencePatch(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after)
{
    const uint32_t common = uint32_t(std::min(before.size(), after.size()));
    const uint32_t extra = uint32_t(after.size()) - common;
    std::vector<uint8_t> out = PatchHeader(2, before, uint32_t(after.size()));
    const char magic[] = "BSDIFF40";
    out.insert(out.end(), magic, magic + 8);
    PutLength(&out, 12);     // control block
    PutLength(&out, common); // diff block
    PutLength(&out, uint32_t(after.size()));
    PutU32(&out, common);
    PutU32(&out, extra);
    PutU32(&out, 0);
    for (uint32_t i = 0; i < common; ++i)
        out.push_back(uint8_t(after[i] - before[i]));
    out.insert(out.end(), after.begin() + common, after.end());
    return out;
}

std::vector<uint8_t> CopyPatch(const std::vector<uint8_t>& file)
{
    std::vector<uint8_t> out = PatchHeader(1, {}, uint32_t(file.size()));
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

// Deterministic data that compresses to about half: runs of text-like bytes
// between pseudo-random stretches.
void FillBulk(std::vector<uint8_t>* data, uint64_t seed)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < data->size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        (*data)[i] = (i / 4096) % 2 == 0 ? uint8_t(state) : uint8_t("sample quest "[i % 13]);
    }
}

struct Archive {
    ArchiveHandle handle = 0;
    std::string path;
};

bool OpenArchive(Archive* archive, const std::string& path, const std::string& method)
{
    std::remove(path.c_str());
    Tarvolin::IOUnit* unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), 0x407);
    if (unit == nullptr)
        return Fail("cannot create " + path);
    const bool created = KFileCreateArchive(unit, path.c_str(), 0, 0, &archive->handle, nullptr);
    Tarvolin::IOUnit::Release(unit);
    if (!created)
        return Fail("the archive writer cannot create " + path);
    archive->path = path;
    KFileSetChecksumFlags(archive->handle, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5);
    CompressionStep step = {0, 0};
    if (method == "zlib")
        step = {k_compressionZlib, 0};
    else if (method == "bzip2")
        step = {k_compressionBzip2, 0};
    else if (method == "lzma")
        step = {k_compressionLzma, 0};
    else if (method != "none")
        return Fail("unknown compression " + method);
    KFileSetArchiveCompression(archive->handle, method == "none" ? 0 : 1, &step);
    return true;
}

bool AddMember(Archive& archive, const std::string& name, const std::vector<uint8_t>& data)
{
    if (archive.handle == 0)
        return Fail("a member before the first archive: " + name);
    Tarvolin::IOUnit* member = nullptr;
    if (!KFileCreateFile(archive.handle, name.c_str(), uint32_t(data.size()), KFILE_CREATE_COMPRESSED, &member))
        return Fail("cannot add " + name + " to " + archive.path);
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += 1u << 20) {
        const size_t count = std::min<size_t>(data.size() - at, 1u << 20);
        ok = KFileWriteFile(member, data.data() + at, uint32_t(count));
    }
    ok = KFileCloseFile(member) && ok;
    return ok || Fail("cannot write " + name + " into " + archive.path);
}

bool CloseArchive(Archive* archive)
{
    if (archive->handle == 0)
        return true;
    const bool closed = KFileCloseArchive(archive->handle);
    archive->handle = 0;
    return closed || Fail("cannot finish " + archive->path);
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        if (!field.empty())
            fields.push_back(field);
    return fields;
}

std::string BulkLines(uint32_t mebibytes)
{
    std::string lines;
    for (uint32_t part = 0; uint64_t(part) * 16 < mebibytes; ++part) {
        const uint32_t size = std::min<uint32_t>(16, mebibytes - part * 16) << 20;
        lines += "\t\t\t\t\t<repack from='Bulk\\part" + std::to_string(part) + ".bin' size='" +
                 std::to_string(size) + "'/>\n";
    }
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tarvolin-pack-sample <sample folder> <tomes folder> [--bulk-mib N]\n");
        return 2;
    }
    const std::string sample = argv[1];
    const std::string tomes = argv[2];
    uint32_t bulk = 0;
    std::string bulkOut;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bulk-mib") == 0)
            bulk = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--bulk-out") == 0)
            bulkOut = argv[i + 1];
    }

    std::ifstream manifest(sample + "/Pack.txt");
    if (!manifest)
        return Fail("cannot read " + sample + "/Pack.txt") ? 0 : 1;
    Archive archive;
    std::string line;
    bool ok = true;
    while (ok && std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = Fields(line);
        std::vector<uint8_t> a, b;
        if (f[0] == "archive" && f.size() == 3) {
            ok = CloseArchive(&archive) && OpenArchive(&archive, tomes + "/" + f[1], f[2]);
        } else if (f[0] == "file" && f.size() == 3) {
            ok = ReadFile(sample + "/" + f[2], &a) && AddMember(archive, f[1], a);
        } else if (f[0] == "patch" && f.size() == 4) {
            ok = ReadFile(sample + "/" + f[2], &a) && ReadFile(sample + "/" + f[3], &b) &&
                 AddMember(archive, f[1], DifferencePatch(a, b));
        } else if (f[0] == "copypatch" && f.size() == 3) {
            ok = ReadFile(sample + "/" + f[2], &a) && AddMember(archive, f[1], CopyPatch(a));
        } else if (f[0] == "copy" && f.size() == 2) {
            const std::string name = f[1].substr(f[1].find_last_of('/') + 1);
            ok = ReadFile(sample + "/" + f[1], &a) && WriteFile(tomes + "/" + name, a);
        } else if (f[0] == "picture" && f.size() == 7) {
            std::string why;
            ok = (DrawSkinPicture(std::vector<std::string>(f.begin() + 2, f.end()), &a, &why) || Fail(why + ": " + line)) &&
                 AddMember(archive, f[1], a);
        } else if (f[0] == "script" && f.size() == 3) {
            ok = ReadFile(sample + "/" + f[2], &a);
            std::string text(a.begin(), a.end());
            const std::string marker = "<!--BULK-->";
            const size_t at = text.find(marker);
            if (at != std::string::npos)
                text.replace(at, marker.size(), BulkLines(bulk));
            for (size_t from = text.find("@size("); ok && from != std::string::npos; from = text.find("@size(")) {
                const size_t end = text.find(')', from);
                std::vector<uint8_t> sized;
                ok = end != std::string::npos && ReadFile(sample + "/" + text.substr(from + 6, end - from - 6), &sized);
                if (ok)
                    text.replace(from, end + 1 - from, std::to_string(sized.size()));
            }
            ok = ok && AddMember(archive, f[1], std::vector<uint8_t>(text.begin(), text.end()));
        } else {
            ok = Fail("bad line in Pack.txt: " + line);
        }
    }
    if (ok && bulk != 0) {
        std::vector<uint8_t> piece;
        for (uint32_t part = 0; ok && uint64_t(part) * 16 < bulk; ++part) {
            piece.resize(std::min<uint32_t>(16, bulk - part * 16) << 20);
            FillBulk(&piece, part + 1);
            ok = AddMember(archive, "Bulk\\part" + std::to_string(part) + ".bin", piece);
            if (ok && !bulkOut.empty())
                ok = WriteFile(bulkOut + "/part" + std::to_string(part) + ".bin", piece);
        }
    }
    ok = CloseArchive(&archive) && ok;
    return ok ? 0 : 1;
}
